// Injected faults at the platform seam: for each kind of call the scripted
// session makes, the session is run once for every call of that kind, with that
// one call failing. Every result must stay a documented one, the failure must
// reach the host, nothing may stay open, and the filter must afterwards open
// the file again and play it from the start.
//
// The short variant runs a shortened script; TS_LONG_TESTS=1 runs the whole one.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fake_platform.h"
#include "media_fixtures.h"
#include "session_script.h"
#include "ts_writer.h"

namespace {

constexpr const char* kPath = "memory/faults.ts";

struct FaultKind
{
    const char* name;
    fake::Call call;
    int32_t errnoValue;   // 0: a short read instead of a failure
    uint32_t shortBytes;  // what a short read returns at most
};

// The file the sessions play: exact synthetic bytes, or an ffmpeg recording.
enum class Fixture
{
    Programme,
    Recording
};

struct FaultCase
{
    FaultKind kind;
    Fixture fixture;
};

std::string caseName(const ::testing::TestParamInfo<FaultCase>& info)
{
    return std::string(info.param.kind.name) + (info.param.fixture == Fixture::Recording ? "_recording" : "");
}

// A clean programme with audio, PSI every 50 packets and a PCR every 10.
const tssession::Bytes& programme()
{
    static const tssession::Bytes bytes = [] {
        tsw::ProgrammeRecipe recipe;
        recipe.packets = 1000;
        recipe.audioPid = 0x0101;
        return tsw::buildProgramme(recipe).bytes;
    }();
    return bytes;
}

tssession::Script scriptFor(const FaultKind& kind)
{
    tssession::Script script = tssession::longTests() ? tssession::Script{} : tssession::quickScript();
    script.lockFaults = kind.call == fake::Call::LockAcquire;
    // A short read below a packet is taken for the end of the file, and the
    // rest of that packet is then skipped: the blocks are no longer back to back.
    script.cleanFile = kind.errnoValue != 0;
    return script;
}

class FaultInjection : public ::testing::TestWithParam<FaultCase>
{
protected:
    void SetUp() override
    {
        fake::reset();
        if (GetParam().fixture == Fixture::Programme) {
            m_file = programme();
            return;
        }
        // Small frames and short key-frame intervals keep the frame searches short.
        tsmedia::RecordingRecipe recipe;
        recipe.seconds = 2.0;
        recipe.gop = 10;
        recipe.videoKbps = 100;
        recipe.size = "160x90";
        std::string strPath;
        ASSERT_FFMPEG_RECORDING(strPath, recipe);
        m_file = tsw::readWholeFile(strPath);
    }

    const FaultKind& kind() const { return GetParam().kind; }

    // The calls of the kind that the session makes when nothing fails.
    int32_t callsInACleanRun()
    {
        fake::reset();
        fake::addMemoryFile(kPath, m_file);
        tsdriver::ChannelDriver driver(tsdriver::linkedExports(), 20, "faults");
        const tssession::Report report = tssession::Session(driver, kPath, m_file, scriptFor(kind())).run();
        EXPECT_TRUE(report.violations.empty()) << "without faults: " << report.summary();
        return fake::callCount(kind().call);
    }

    void inject(int32_t lNth)
    {
        const FaultKind& kind = this->kind();
        if (kind.errnoValue == 0)
            fake::shortReadNth(lNth, kind.shortBytes);
        else
            fake::failNth(kind.call, lNth, kind.errnoValue);
    }

    // What the host must have been told of the one failure.
    void expectFailureReported(const tssession::Report& report, const std::string& strWhat)
    {
        const FaultKind& kind = this->kind();
        switch (kind.call) {
        case fake::Call::Open:
            EXPECT_EQ(report.openResult, ts::kErrOpenFailed) << strWhat;
            EXPECT_EQ(fake::logLinesContaining("system error is " + std::to_string(kind.errnoValue)).size(), 1u)
                << strWhat;
            break;
        case fake::Call::Malloc:
            EXPECT_EQ(report.openResult, ts::kErrNoMemory) << strWhat;
            break;
        case fake::Call::Close:
            EXPECT_EQ(fake::logLinesContaining("Failed to close file").size(), 1u) << strWhat;
            break;
        case fake::Call::Read:
        case fake::Call::Seek:
            if (kind.errnoValue == 0)
                break;
            EXPECT_TRUE(report.sawFailure()) << strWhat << ": the failure never reached the host; " << report.summary();
            EXPECT_FALSE(fake::logLinesContaining("system error is " + std::to_string(kind.errnoValue)).empty())
                << strWhat << ": no line names the system error";
            break;
        case fake::Call::LockAcquire:
            break;
        }
    }

    tssession::Bytes m_file;
};

TEST_P(FaultInjection, EveryCallOfTheKindFailsOnce)
{
    const int32_t lCalls = callsInACleanRun();
    ASSERT_GT(lCalls, 0) << "the session makes no call of this kind";
    tssession::Watchdog watchdog(std::chrono::seconds(600), std::string("the sessions with a failing ") + kind().name);
    const int64_t dlFirstPat = tssession::firstPatOffset(m_file);
    ASSERT_GE(dlFirstPat, 0);

    tsdriver::ChannelDriver driver(tsdriver::linkedExports(), 21, "faults");

    for (int32_t lNth = 1; lNth <= lCalls; ++lNth) {
        const std::string strWhat =
            std::string(kind().name) + " at call " + std::to_string(lNth) + " of " + std::to_string(lCalls);
        fake::reset();
        fake::addMemoryFile(kPath, m_file);
        inject(lNth);
        const tssession::Report report = tssession::Session(driver, kPath, m_file, scriptFor(kind())).run();
        ASSERT_TRUE(report.violations.empty()) << strWhat << ": " << report.summary();
        expectFailureReported(report, strWhat);
        ASSERT_EQ(fake::openHandles(), 0) << strWhat;

        // The same filter, without faults, plays the file again from its first PAT.
        fake::reset();
        fake::addMemoryFile(kPath, m_file);
        ASSERT_EQ(tssession::playsFromStart(driver, kPath, m_file, dlFirstPat), "") << strWhat;
        ASSERT_EQ(fake::openHandles(), 0) << strWhat;
    }
    RecordProperty("faults_injected", lCalls);
}

const FaultKind kReadEio{"read_EIO", fake::Call::Read, EIO, 0};
const FaultKind kShortReadInBlock{"short_read_inside_a_block", fake::Call::Read, 0, 500};
const FaultKind kSeekEio{"seek_EIO", fake::Call::Seek, EIO, 0};

INSTANTIATE_TEST_SUITE_P(
    Calls, FaultInjection,
    ::testing::Values(FaultCase{kReadEio, Fixture::Programme},
                      FaultCase{{"read_EINTR", fake::Call::Read, EINTR, 0}, Fixture::Programme},
                      FaultCase{{"short_read_below_a_packet", fake::Call::Read, 0, 100}, Fixture::Programme},
                      FaultCase{kShortReadInBlock, Fixture::Programme}, FaultCase{kSeekEio, Fixture::Programme},
                      FaultCase{{"seek_EINTR", fake::Call::Seek, EINTR, 0}, Fixture::Programme},
                      FaultCase{{"close_EIO", fake::Call::Close, EIO, 0}, Fixture::Programme},
                      FaultCase{{"close_EINTR", fake::Call::Close, EINTR, 0}, Fixture::Programme},
                      FaultCase{{"malloc_ENOMEM", fake::Call::Malloc, ENOMEM, 0}, Fixture::Programme},
                      FaultCase{{"open_EIO", fake::Call::Open, EIO, 0}, Fixture::Programme},
                      FaultCase{{"open_EINTR", fake::Call::Open, EINTR, 0}, Fixture::Programme},
                      FaultCase{{"lock_acquisition", fake::Call::LockAcquire, EINVAL, 0}, Fixture::Programme},
                      // The file accesses again, on a real recording's layout.
                      FaultCase{kReadEio, Fixture::Recording}, FaultCase{kShortReadInBlock, Fixture::Recording},
                      FaultCase{kSeekEio, Fixture::Recording}),
    caseName);

}  // namespace
