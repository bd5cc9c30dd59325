// The filter object and the registry on the test platform: defaults, the port
// prefix, destruction, and what the registry does when its lock or the heap
// fails.

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "ts_file_source.h"
#include "ts_log.h"
#include "ts_srcfilter_test_view.h"
#include "ts_writer.h"

namespace {

// Lets a test make the next allocation of at least a filter's size fail.
std::atomic<bool> g_failNextLargeAllocation{false};

}  // namespace

// Every form of the global allocation functions, so that memory always comes
// from and goes back to malloc whichever form a library uses.
void* operator new(std::size_t size)
{
    // The size test comes first, so the short circuit leaves the flag armed while smaller requests
    // pass through. The exchange clears it in the same step that reads it, so one arming fails
    // exactly one allocation.
    if (size >= sizeof(CTsSrcFilter) && g_failNextLargeAllocation.exchange(false))
        throw std::bad_alloc();
    // malloc(0) may return null, which would look like exhausted memory here, while operator new
    // must return a non-null pointer even for size 0. Such a request therefore asks for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    // Going through the single-object form lets an armed failure hit array allocations too.
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // The throwing form does the work, so an armed failure reaches nothrow callers as a null
    // pointer. The exception has to be caught here, because leaving a noexcept function would end
    // the process.
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    // free needs no size, so the sized forms drop it and release the block like the plain ones.
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    // The language calls this form when a constructor throws inside a new (std::nothrow)
    // expression.
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

namespace {

class Spine : public ::testing::Test
{
protected:
    // The tests count log lines, platform calls and open handles from zero, so each one starts
    // from a reset platform.
    void SetUp() override { fake::reset(); }
};

TEST_F(Spine, ConstructorGivesTheDocumentedDefaults)
{
    CTsSrcFilter filter(3, "name");
    EXPECT_EQ(testView(filter).portId(), 3u);
    EXPECT_EQ(filter.getFilterName(), "name");
    // -1 marks the absence of an open file.
    EXPECT_EQ(testView(filter).state().fileHandle, -1);
    EXPECT_EQ(testView(filter).state().filePath, "");
    EXPECT_EQ(testView(filter).state().pmtPid, 0u);
    EXPECT_EQ(testView(filter).state().videoPid, 0u);
    EXPECT_EQ(testView(filter).state().beginTime, 0);
    EXPECT_EQ(testView(filter).state().curTime, 0);
    EXPECT_EQ(testView(filter).state().pcrBase, 0);
    EXPECT_EQ(testView(filter).playMode().oneFrameTime, -1);
    EXPECT_EQ(testView(filter).state().endTime, 0);
    EXPECT_EQ(testView(filter).state().pacingAnchor, 0);
    EXPECT_EQ(testView(filter).state().pendingJumpTime, -1);
    EXPECT_EQ(testView(filter).playMode().outputOneFrame, 0);
    EXPECT_EQ(testView(filter).state().fileLength, 0);
    EXPECT_EQ(testView(filter).state().workBuffer, nullptr);
    EXPECT_EQ(testView(filter).state().curPos, 0);
    EXPECT_EQ(testView(filter).state().beginPos, 0);
    EXPECT_EQ(testView(filter).playMode().speed, 1000u);
    EXPECT_EQ(testView(filter).playMode().forward, 1);
    EXPECT_EQ(filter.isReadEnd(), 0);
    EXPECT_EQ(filter.isReadBegin(), 0);
    EXPECT_EQ(testView(filter).playMode().stepRequested, 0);
    EXPECT_EQ(testView(filter).state().lastFrameTime, -1);
    EXPECT_EQ(testView(filter).playMode().keyPositionDue, 0);
    EXPECT_EQ(testView(filter).state().stepEndPos, 0);
    EXPECT_EQ(testView(filter).playMode().stepNotifyDue, 0);
    EXPECT_EQ(testView(filter).state().stepCallback, nullptr);
    EXPECT_EQ(testView(filter).state().backwardPacingOrigin, 0);
    EXPECT_TRUE(fake::logLines().empty()) << "construction logs nothing";
    EXPECT_EQ(fake::callCount(fake::Call::Malloc), 0) << "construction allocates no buffer";
}

TEST_F(Spine, PortPrefixFitsEveryPortId)
{
    EXPECT_STREQ(ts::PortPrefix(7).text, "[PortID: 7]");
    EXPECT_STREQ(ts::PortPrefix(0).text, "[PortID: 0]");
    // The largest 32-bit value gives the longest text: 9 characters before the number, 10 digits
    // and the bracket, 20 in all plus the terminator.
    EXPECT_STREQ(ts::PortPrefix(4294967295u).text, "[PortID: 4294967295]");
}

TEST_F(Spine, DestroyingAFilterThatNeverOpenedLogsNothing)
{
    {
        // The inner scope runs the destructor before the log is checked.
        CTsSrcFilter filter(1, "quiet");
    }
    EXPECT_TRUE(fake::logLines().empty());
}

TEST_F(Spine, TheLastPathSetIsTheOneOpened)
{
    tsw::TempDir dir;
    tsw::ProgrammeRecipe recipe;
    const std::string good = dir.write("good.ts", tsw::buildProgramme(recipe).bytes);
    // Declared after dir, the filter is destroyed before it, so its file is closed while dir still
    // exists.
    CTsSrcFilter filter(2, "paths");
    // This path names a file that was never written, so the open below can succeed only if the
    // second call replaced it.
    filter.setFilePath(dir.file("missing.ts"), 0);
    filter.setFilePath(good, 0);
    EXPECT_EQ(filter.openDestSource(), 0u);
    EXPECT_EQ(testView(filter).state().filePath, good);
}

TEST_F(Spine, DeletingAPortClosesItsFileWithoutTheReleaseLine)
{
    tsw::TempDir dir;
    tsw::ProgrammeRecipe recipe;
    const std::string path = dir.write("open.ts", tsw::buildProgramme(recipe).bytes);
    CISourceFilter* source = createSourceFilter(40, "open");
    ASSERT_NE(source, nullptr);
    source->setFilePath(path, 0);
    ASSERT_EQ(source->openDestSource(), 0u);
    ASSERT_EQ(fake::openHandles(), 1);
    // Drops whatever opening logged, so that the check at the end sees only lines from the
    // deletion.
    fake::clearLog();

    // This destroys the filter, so source dangles from here on and the checks below go through the
    // port number.
    EXPECT_EQ(deleteSourceFilter(40), 0);
    EXPECT_EQ(fake::openHandles(), 0) << "the destructor closed the file";
    EXPECT_EQ(getMediaOperateInstance(40), nullptr);
    EXPECT_TRUE(fake::logLinesContaining("have released ts source filter").empty());
}

TEST_F(Spine, ARefusedRegistryLockCreatesFindsAndDeletesNothing)
{
    CISourceFilter* source = createSourceFilter(50, "kept");
    ASSERT_NE(source, nullptr);

    // Each planned fault refuses one acquisition, so it is planned anew before every call that
    // should be refused.
    fake::failNth(fake::Call::LockAcquire, 1);
    EXPECT_EQ(createSourceFilter(51, "refused"), nullptr);
    fake::failNth(fake::Call::LockAcquire, 1);
    EXPECT_EQ(getMediaOperateInstance(50), nullptr);
    fake::failNth(fake::Call::LockAcquire, 1);
    // A refused delete returns 0 just like a successful one, so only the lookup of port 50 below
    // shows that the filter is still there.
    EXPECT_EQ(deleteSourceFilter(50), 0);

    // No fault is pending any more, so these lookups get the lock and show the registry's real
    // content.
    EXPECT_EQ(getMediaOperateInstance(51), nullptr) << "nothing was created for 51";
    EXPECT_NE(getMediaOperateInstance(50), nullptr) << "50 survived the refused delete";
    EXPECT_TRUE(fake::logLines().empty()) << "the registry never logs";
    deleteSourceFilter(50);
}

TEST_F(Spine, AFailedFilterAllocationLeavesTheRegistryUnchanged)
{
    // Armed directly before the call, so that no other large allocation can use up the failure.
    g_failNextLargeAllocation = true;
    EXPECT_EQ(createSourceFilter(60, "no memory"), nullptr);
    // A cleared flag proves that the null result came from the planned failure, and that the
    // second attempt below will not meet it.
    EXPECT_FALSE(g_failNextLargeAllocation) << "the allocation was attempted";
    EXPECT_EQ(getMediaOperateInstance(60), nullptr);

    CISourceFilter* source = createSourceFilter(60, "second try");
    ASSERT_NE(source, nullptr) << "the lock was released after the failure";
    EXPECT_EQ(source->getFilterName(), "second try");
    deleteSourceFilter(60);
}

}  // namespace
