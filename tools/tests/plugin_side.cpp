/*
 * Plays bytes held in memory through a CTsSrcFilter on a freshly reset fake platform: one function
 * only opens them and hands back the open's code, the other reads to the end through a
 * ChannelDriver and returns the PIDs learned.
 */
#include "plugin_side.h"

#include <gtest/gtest.h>

#include <string>

#include "channel_driver.h"
#include "fake_platform.h"
#include "ts_constants.h"
#include "ts_srcfilter.h"
#include "ts_srcfilter_test_view.h"

namespace probetest {
namespace {

const char* const kPath = "memory/probe.ts";

void serve(const tsw::Bytes& bytes, CTsSrcFilter& filter)
{
    fake::reset();
    fake::addMemoryFile(kPath, bytes);
    filter.setFilePath(kPath, 0);
}

}  // namespace

uint32_t pluginOpenResult(const tsw::Bytes& bytes)
{
    CTsSrcFilter filter(7, "probe");
    serve(bytes, filter);
    return filter.openDestSource();
}

LearnedPids pluginLearnedPids(const tsw::Bytes& bytes)
{
    fake::reset();
    tsdriver::ChannelDriver driver(tsdriver::linkedExports(), 7, "probe");
    fake::addMemoryFile(kPath, bytes);
    EXPECT_EQ(driver.open(kPath), ts::kOk);
    // The virtual clock moves by the pacing's sleeps: a whole file plays at once.
    EXPECT_EQ(driver.readWhileDelivering(1000000).code, ts::kEndOfFile);
    // The state counts only once the read has returned kEndOfFile: before that the tables may
    // still be unread.
    const CTsSrcFilterState learned = testView(static_cast<CTsSrcFilter&>(driver.source())).state();
    return {learned.pmtPid, learned.videoPid};
}

}  // namespace probetest
