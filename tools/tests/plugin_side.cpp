/*
 * Runs a fresh CTsSrcFilter over bytes held in memory and hands back what it answers. serve()
 * comes before the open in both functions: it resets the fake platform, registers the bytes under
 * kPath and points the filter there. The learned PIDs are read from the filter's state only after
 * blocks have been read until the result is no longer kOk.
 */
#include "plugin_side.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CDataPacket.h"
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
    CTsSrcFilter filter(7, "probe");
    serve(bytes, filter);
    EXPECT_EQ(filter.openDestSource(), ts::kOk);
    const CTsSrcFilterTestView view(filter);
    std::vector<uint8_t> buffer(ts::kBlockSize);
    CDataPacket packet(buffer.data(), uint32_t(buffer.size()));
    uint32_t result = ts::kOk;
    // The bound ends a read that never reports the end of the file; the result is then still kOk
    // and the check for kEndOfFile fails.
    for (int block = 0; block < 100000 && result == ts::kOk; ++block) {
        packet.setDataLen(uint32_t(buffer.size()));
        result = view.readPacket(&packet);
    }
    EXPECT_EQ(result, ts::kEndOfFile);
    const CTsSrcFilterTestView::FileState learned = view.fileState();
    return {learned.m_ulPmtPid, learned.m_ulVideoPid};
}

}  // namespace probetest
