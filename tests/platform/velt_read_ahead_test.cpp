// The shipped system layer reads ahead of the file pointer. Every result must
// be the one the system calls themselves give: checked against a plain
// descriptor of the same file over the plug-in's own access patterns and
// random ones, and on files that grow or shrink while open (a cut shows in the
// reads from a millisecond after it on); a file rewritten in place is read
// afresh after a seek from its end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "posix/velt_read_ahead.h"
#include "ts_writer.h"
#include "velt.h"

namespace {

using velt_posix::kLengthTrustedNs;
using velt_posix::kReadAheadBytes;

constexpr uint32_t kBlock = 940;

// One step, made on the layer's handle and on a plain descriptor alike.
struct Step
{
    enum Kind
    {
        kRead,
        kSeek
    } kind;
    int64_t value;   // read count, or seek offset
    int32_t origin;  // of a seek
};

// A change of length shows in the reads that start this long after it.
void waitUntilCutShows()
{
    std::this_thread::sleep_for(std::chrono::nanoseconds(2 * kLengthTrustedNs));
}

std::string describe(const Step& step)
{
    return step.kind == Step::kRead ? "read " + std::to_string(step.value)
                                    : "seek " + std::to_string(step.value) + " from " + std::to_string(step.origin);
}

class ReadAhead : public ::testing::Test
{
protected:
    void open(const tsw::Bytes& content)
    {
        m_strPath = m_dir.write("recording.ts", content);
        m_hFile = VELT_open(m_strPath.c_str(), 0, 1);
        m_plain = ::open(m_strPath.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(m_hFile, 0);
        ASSERT_GE(m_plain, 0);
    }

    void TearDown() override
    {
        if (m_hFile >= 0)
            VELT_close(m_hFile);
        if (m_plain >= 0)
            ::close(m_plain);
    }

    // Makes the step both ways and expects the same result, errno and bytes.
    void expectSame(const Step& step)
    {
        SCOPED_TRACE(describe(step));
        if (step.kind == Step::kSeek) {
            errno = 0;
            const int64_t dlExpected = ::lseek(m_plain, step.value, step.origin);
            const int lExpectedErrno = errno;
            ASSERT_EQ(VELT_llseek(m_hFile, step.value, step.origin), dlExpected < 0 ? -1 : dlExpected);
            if (dlExpected < 0) {
                EXPECT_EQ(VELT_getlasterr(), lExpectedErrno);
            }
            return;
        }
        const auto ulCount = static_cast<uint32_t>(step.value);
        std::vector<uint8_t> expected(ulCount + 1);
        std::vector<uint8_t> actual(ulCount + 1);
        const ssize_t n = ::read(m_plain, expected.data(), ulCount);
        ASSERT_EQ(VELT_read(m_hFile, actual.data(), ulCount), n);
        EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + n, actual.begin()));
    }

    void expectPositionsAgree() { expectSame({Step::kSeek, 0, SEEK_CUR}); }

    tsw::TempDir m_dir;
    std::string m_strPath;
    int32_t m_hFile = -1;
    int m_plain = -1;
};

TEST_F(ReadAhead, ReadCycleDeliversAndMovesBackOverBlocks)
{
    open(tsw::garbage(5 * kReadAheadBytes + 1234));
    // Each block read whole, then the file pointer put back to after the part
    // delivered, as the read cycle does when a PCR ends the block early.
    int64_t dlPos = 0;
    for (int i = 0; dlPos < 5 * int64_t{kReadAheadBytes}; ++i) {
        expectSame({Step::kRead, kBlock, 0});
        const int64_t dlDelivered = (i % 3 == 0) ? 376 : kBlock;
        dlPos += dlDelivered;
        expectSame({Step::kSeek, dlPos, SEEK_SET});
    }
    for (int i = 0; i < 10; ++i)
        expectSame({Step::kRead, kBlock, 0});
}

TEST_F(ReadAhead, BackwardWalkReadsEachBlockBeforeTheLast)
{
    const tsw::Bytes content = tsw::garbage(3 * kReadAheadBytes + 500);
    open(content);
    // The backward walk: seek to the block that ends at the position, read it,
    // seek back to its start; then a region of ten blocks, as resynchronising
    // backwards reads it.
    for (int64_t dlEnd = int64_t(content.size()); dlEnd >= kBlock; dlEnd -= kBlock) {
        expectSame({Step::kSeek, dlEnd - kBlock, SEEK_SET});
        expectSame({Step::kRead, kBlock, 0});
        expectSame({Step::kSeek, dlEnd - kBlock, SEEK_SET});
    }
    expectSame({Step::kSeek, 2 * int64_t{kReadAheadBytes}, SEEK_SET});
    expectSame({Step::kRead, 10 * kBlock, 0});
    expectPositionsAgree();
}

TEST_F(ReadAhead, RandomStepsGiveTheSystemCallsResults)
{
    open(tsw::garbage(4 * kReadAheadBytes + 777));
    const int64_t dlSize = 4 * int64_t{kReadAheadBytes} + 777;
    std::mt19937 random(42);
    const int64_t counts[] = {0,
                              1,
                              187,
                              188,
                              kBlock,
                              9400,
                              kReadAheadBytes - 1,
                              kReadAheadBytes,
                              kReadAheadBytes + 1,
                              3 * int64_t{kReadAheadBytes}};
    const int64_t offsets[] = {0,
                               1,
                               -1,
                               188,
                               -940,
                               dlSize,
                               dlSize + 1,
                               -dlSize,
                               -dlSize - 1,
                               int64_t{1} << 33,
                               int64_t{1} << 62,
                               INT64_MAX,
                               INT64_MIN};
    std::uniform_int_distribution<int64_t> anywhere(0, dlSize + 100);
    for (int i = 0; i < 3000; ++i) {
        switch (random() % 4) {
        case 0:
        case 1:
            expectSame({Step::kRead, counts[random() % std::size(counts)], 0});
            break;
        case 2:
            expectSame({Step::kSeek, anywhere(random), SEEK_SET});
            break;
        default:
            expectSame({Step::kSeek, offsets[random() % std::size(offsets)], int32_t(random() % 3)});
            break;
        }
        if (HasFatalFailure())
            return;
    }
    expectPositionsAgree();
}

TEST_F(ReadAhead, GrowingFileIsReadOnAtOnce)
{
    const tsw::Bytes first = tsw::garbage(kReadAheadBytes / 2, 1);
    const tsw::Bytes more = tsw::garbage(3 * kReadAheadBytes, 2);
    open(first);
    // Read into the last partial block, then to the end.
    expectSame({Step::kSeek, int64_t(first.size()) - 100, SEEK_SET});
    expectSame({Step::kRead, kBlock, 0});
    expectSame({Step::kRead, kBlock, 0});

    const int writer = ::open(m_strPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, more.data(), more.size()), ssize_t(more.size()));
    ::close(writer);
    // The appended bytes come at once, from the very position where the end was.
    for (int64_t dlRead = 0; dlRead < int64_t(more.size()) + kBlock; dlRead += kBlock)
        expectSame({Step::kRead, kBlock, 0});
    expectSame({Step::kSeek, 0, SEEK_END});
}

TEST_F(ReadAhead, FileCutShorterEndsWhereItNowEnds)
{
    open(tsw::garbage(4 * kReadAheadBytes, 3));
    // Cut ahead of the file pointer, within the window, in the middle of a block.
    expectSame({Step::kRead, kBlock, 0});
    ASSERT_EQ(::truncate(m_strPath.c_str(), 2000), 0);
    waitUntilCutShows();
    for (int i = 0; i < 4; ++i)
        expectSame({Step::kRead, kBlock, 0});
    // Cut behind it: nothing more to read, wherever the pointer stands.
    expectSame({Step::kSeek, 1500, SEEK_SET});
    expectSame({Step::kRead, 100, 0});
    ASSERT_EQ(::truncate(m_strPath.c_str(), 1000), 0);
    waitUntilCutShows();
    expectSame({Step::kRead, kBlock, 0});
    expectSame({Step::kSeek, 900, SEEK_SET});
    expectSame({Step::kRead, kBlock, 0});
    expectSame({Step::kRead, kBlock, 0});
    expectPositionsAgree();
}

TEST_F(ReadAhead, SeekFromTheEndSeesTheFileAsItIsNow)
{
    open(tsw::garbage(4 * kReadAheadBytes, 3));
    std::vector<uint8_t> buffer(kBlock);
    ASSERT_EQ(VELT_read(m_hFile, buffer.data(), kBlock), int32_t(kBlock));
    // Cut shorter and rewritten in place while the window holds its start.
    const tsw::Bytes rewritten = tsw::garbage(2000, 4);
    m_dir.write("recording.ts", rewritten);

    ASSERT_EQ(VELT_llseek(m_hFile, 0, SEEK_END), int64_t(rewritten.size()));
    ASSERT_EQ(VELT_llseek(m_hFile, 0, SEEK_SET), 0);
    std::vector<uint8_t> all(rewritten.size() + 1);
    ASSERT_EQ(VELT_read(m_hFile, all.data(), uint32_t(all.size())), int32_t(rewritten.size()));
    EXPECT_TRUE(std::equal(rewritten.begin(), rewritten.end(), all.begin()));
}

TEST_F(ReadAhead, HandlesKeepTheirOwnWindowsAndCloseDropsThem)
{
    const tsw::Bytes a = tsw::garbage(2 * kReadAheadBytes, 5);
    const tsw::Bytes b = tsw::garbage(2 * kReadAheadBytes, 6);
    const std::string strA = m_dir.write("a.ts", a);
    const std::string strB = m_dir.write("b.ts", b);
    const int32_t hA = VELT_open(strA.c_str(), 0, 1);
    const int32_t hB = VELT_open(strB.c_str(), 0, 1);
    ASSERT_GE(hA, 0);
    ASSERT_GE(hB, 0);
    std::vector<uint8_t> buffer(kBlock);
    for (int64_t dlPos = 0; dlPos < 4 * kBlock; dlPos += kBlock) {
        ASSERT_EQ(VELT_read(hA, buffer.data(), kBlock), int32_t(kBlock));
        EXPECT_EQ(std::memcmp(buffer.data(), a.data() + dlPos, kBlock), 0);
        ASSERT_EQ(VELT_read(hB, buffer.data(), kBlock), int32_t(kBlock));
        EXPECT_EQ(std::memcmp(buffer.data(), b.data() + dlPos, kBlock), 0);
    }
    EXPECT_EQ(VELT_close(hA), 0);
    EXPECT_EQ(VELT_read(hA, buffer.data(), kBlock), -1);
    EXPECT_EQ(VELT_getlasterr(), EBADF);
    EXPECT_EQ(VELT_llseek(hA, 0, SEEK_SET), -1);
    EXPECT_EQ(VELT_getlasterr(), EBADF);

    // The descriptor is given out again: the new file is read, not what the
    // old one left in its window.
    const int32_t hB2 = VELT_open(strB.c_str(), 0, 1);
    ASSERT_EQ(hB2, hA);
    ASSERT_EQ(VELT_read(hB2, buffer.data(), kBlock), int32_t(kBlock));
    EXPECT_EQ(std::memcmp(buffer.data(), b.data(), kBlock), 0);
    EXPECT_EQ(VELT_close(hB2), 0);
    EXPECT_EQ(VELT_close(hB), 0);
}

// Threads open, read and close their own files at once: each reads its own
// bytes, whatever descriptors the others are given and give back meanwhile.
TEST(ReadAheadThreads, HandlesOfManyThreadsStayApart)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    tsw::TempDir dir;
    std::vector<tsw::Bytes> contents;
    std::vector<std::string> paths;
    for (int t = 0; t < kThreads; ++t) {
        contents.push_back(tsw::garbage(2 * kReadAheadBytes, uint32_t(100 + t)));
        paths.push_back(dir.write("file" + std::to_string(t) + ".ts", contents.back()));
    }
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t> buffer(kBlock);
            for (int round = 0; round < kRounds; ++round) {
                const int32_t hFile = VELT_open(paths[size_t(t)].c_str(), 0, 1);
                const int64_t dlStart = int64_t(round) * 188;
                if (hFile < 0 || VELT_llseek(hFile, dlStart, SEEK_SET) != dlStart) {
                    ++mismatches[size_t(t)];
                    continue;
                }
                for (int64_t dlPos = dlStart; dlPos < dlStart + 3 * kBlock; dlPos += kBlock) {
                    if (VELT_read(hFile, buffer.data(), kBlock) != int32_t(kBlock) ||
                        std::memcmp(buffer.data(), contents[size_t(t)].data() + dlPos, kBlock) != 0)
                        ++mismatches[size_t(t)];
                }
                VELT_close(hFile);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t;
}

}  // namespace
