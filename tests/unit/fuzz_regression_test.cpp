// Cases the fuzz targets found, each as the smallest stream and call sequence
// that shows it. The input the fuzzer found is kept beside the seeds of its
// target, in fuzz/corpus/<target>/, so the fuzzer replays it as well.

#include <gtest/gtest.h>

#include "playback_fixture.h"

using namespace ts;
using tsfix::filePointer;
using tsfix::slice;

namespace {

class FuzzRegressionTest : public tsplay::OpenFilterTest
{
};

// channel_fuzz (fuzz/corpus/channel_fuzz/regression-resync-seek-failure): the
// synchronizer drops a damaged block, finds the next sync triple and fails to
// seek there. That call returns kErrSeekFailed with the position on the triple
// and the file pointer after the region it searched; the next read call must
// start at the position, so that it delivers the file's bytes just before its
// new position and leaves the file pointer there.
TEST_F(FuzzRegressionTest, AReadAfterAFailedSeekToASyncTripleStartsAtThePosition)
{
    tsplay::Stream first;
    first.pat().pmt().pcr(0).filler(7);
    tsplay::Stream second;
    second.pat().pmt().pcr(1000).filler(30).pcr(2000).filler(4);
    tsw::Bytes bytes = first.bytes();
    tsw::append(bytes, tsw::garbage(100));  // breaks the packet grid between the two
    tsw::append(bytes, second.bytes());
    ASSERT_NO_FATAL_FAILURE(open(bytes));

    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);  // up to the first PCR
    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);  // the fillers before the damage
    fake::failNth(fake::Call::Seek, 1);
    ASSERT_EQ(tsplay::readPaced(m_driver), kErrSeekFailed);
    const int64_t dlTriple = testView(m_filter).state().curPos;
    const int64_t dlSecondStart = first.size() + 100;
    ASSERT_GT(dlTriple, dlSecondStart);
    ASSERT_EQ((dlTriple - dlSecondStart) % kPacketSize, 0) << "the position is on a packet of the second part";

    ASSERT_EQ(tsplay::readPaced(m_driver), kOk);
    EXPECT_EQ(testView(m_filter).state().curPos - m_driver.lastLength(), dlTriple);
    EXPECT_EQ(m_driver.lastBlock(), slice(bytes, dlTriple, m_driver.lastLength()));
    EXPECT_EQ(filePointer(m_filter), testView(m_filter).state().curPos);
}

}  // namespace
