// The test platform itself: every injected fault really fails its call with the
// errno asked for, memory and generated files answer exactly as the real file
// system does, the virtual clock and the sleeps, the log recorder, reset, and
// concurrent use from several threads.
#include <gtest/gtest.h>

#include <ace/Guard_T.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "qv_log.h"
#include "ts_mutex.h"
#include "ts_writer.h"
#include "velt.h"

namespace {

using fake::Call;

constexpr uint32_t kModuleId = 0x6000002;
// This path exists only while it is registered: after fake::reset() an open of it fails with
// ENOENT until addMemoryFile runs again.
const char* const kMemoryPath = "/memory/recording.ts";

// Each test starts from a freshly reset platform with one memory file registered, and resets again
// at the end so that no planned fault, clock setting or path reaches the next test.
class FakePlatform : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fake::reset();
        // This has to follow the reset, which forgets every registered path.
        fake::addMemoryFile(kMemoryPath, m_content);
    }

    void TearDown() override { fake::reset(); }

    int32_t open(const std::string& strPath)
    {
        const int32_t hFile = VELT_open(strPath.c_str(), 0, 1);
        // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
        // that returns a value. After a failure the caller therefore goes on with a negative
        // handle.
        EXPECT_GE(hFile, 0) << strPath << ": errno " << VELT_getlasterr();
        return hFile;
    }

    // The same bytes in memory and on the real file system.
    const tsw::Bytes m_content = tsw::garbage(3000, 7);
    tsw::TempDir m_dir;
    // The initialiser writes the file, so m_content and m_dir must stay declared above it: members
    // are initialised in declaration order.
    const std::string m_strRealPath = m_dir.write("recording.ts", m_content);
};

// One call of the kind; true when it succeeded. hFile serves reads and seeks.
bool attempt(Call eCall, const std::string& strPath, int32_t hFile)
{
    uint8_t buffer[16];
    switch (eCall) {
    case Call::Open: {
        const int32_t hOpened = VELT_open(strPath.c_str(), 0, 1);
        // Closing the handle again keeps the count of open handles unchanged, which the callers
        // compare before and after a failed call.
        if (hOpened >= 0)
            VELT_close(hOpened);
        return hOpened >= 0;
    }
    case Call::Read:
        // A short read counts as a failure too. Each success moves hFile on by 16 bytes, so the
        // few calls a test makes stay well inside the 3000 bytes.
        return VELT_read(hFile, buffer, sizeof buffer) == int32_t{sizeof buffer};
    case Call::Seek:
        return VELT_llseek(hFile, 0, 0) == 0;
    // Closes a handle of its own, so that hFile stays usable for the caller. The open made here
    // counts as an Open call, not as a Close.
    case Call::Close: {
        const int32_t hOpened = VELT_open(strPath.c_str(), 0, 1);
        return hOpened >= 0 && VELT_close(hOpened) == 0;
    }
    case Call::Malloc: {
        void* pMem = VELT_malloc(kModuleId, 9400);
        VELT_free(&pMem);
        return pMem != nullptr;
    }
    // The mutex is new and local, so nobody else can hold it: an unlocked guard can only mean that
    // the acquire itself was refused.
    case Call::LockAcquire: {
        CTsMutex mutex;
        ACE_Guard<CTsMutex> guard(mutex);
        return guard.locked();
    }
    }
    return false;
}

const struct
{
    const char* name;
    Call call;
} kCallKinds[] = {
    {"open", Call::Open},   {"read", Call::Read},     {"seek", Call::Seek},
    {"close", Call::Close}, {"malloc", Call::Malloc}, {"lock", Call::LockAcquire},
};

TEST_F(FakePlatform, InjectedFaultFailsExactlyTheChosenCall)
{
    // The memory file and the real file go through the same plan, so a fault has to act alike on
    // both. For malloc and lock the path plays no part.
    for (const std::string& strPath : {std::string(kMemoryPath), m_strRealPath}) {
        for (const auto& kind : kCallKinds) {
            SCOPED_TRACE(std::string(kind.name) + " on " + strPath);
            // Opened before the fault is planned and the calls are counted, or this open would use
            // up the first of the two calls when the kind is Open.
            const int32_t hFile = open(strPath);
            // A different number for each kind, far above the errno values Linux uses itself, so a
            // match can only come from the planned fault.
            const int32_t lErrno = 1000 + static_cast<int32_t>(kind.call);
            const int32_t lCallsBefore = fake::callCount(kind.call);
            // The 2 counts from this moment, not from the last reset: on the second path earlier
            // calls of the kind have already been made, and still the second attempt below is the
            // one to fail.
            fake::failNth(kind.call, 2, lErrno);

            EXPECT_TRUE(attempt(kind.call, strPath, hFile));
            // Taken between the two attempts, with hFile still open and included in the number.
            const int32_t lHandlesBefore = fake::openHandles();
            EXPECT_FALSE(attempt(kind.call, strPath, hFile));
            EXPECT_EQ(VELT_getlasterr(), lErrno);
            // Like Linux, a failed close has released the handle all the same.
            EXPECT_EQ(fake::openHandles(), lHandlesBefore);
            // The fault is spent after one call, so the third attempt succeeds again.
            EXPECT_TRUE(attempt(kind.call, strPath, hFile));
            // The failed call is counted like the others, hence three.
            EXPECT_EQ(fake::callCount(kind.call), lCallsBefore + 3);
            // Comes after the count is compared, because for the Close kind it would be a fourth
            // call.
            EXPECT_EQ(VELT_close(hFile), 0);
        }
    }
}

TEST_F(FakePlatform, FailFromFailsEveryLaterCallUntilReset)
{
    for (const auto& kind : kCallKinds) {
        SCOPED_TRACE(kind.name);
        fake::reset();
        fake::addMemoryFile(kMemoryPath, m_content);
        const int32_t hFile = open(kMemoryPath);
        fake::failFrom(kind.call, 2, ENOSPC);
        EXPECT_TRUE(attempt(kind.call, kMemoryPath, hFile));
        // Several failures in a row tell failFrom apart from failNth, whose fault would be gone
        // after the first.
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(attempt(kind.call, kMemoryPath, hFile));
            EXPECT_EQ(VELT_getlasterr(), ENOSPC);
        }
        // Reset happens while the fault is still active. hFile stays open across it and serves the
        // read and seek attempts, but the path must be registered again for the kinds that open a
        // file.
        fake::reset();
        fake::addMemoryFile(kMemoryPath, m_content);
        EXPECT_TRUE(attempt(kind.call, kMemoryPath, hFile));
        // The counters start again from zero at the reset, and hFile was opened before it, so only
        // the one attempt shows.
        EXPECT_EQ(fake::callCount(kind.call), 1);
        VELT_close(hFile);
    }
}

TEST_F(FakePlatform, FailedReadAndSeekLeaveThePositionAlone)
{
    for (const std::string& strPath : {std::string(kMemoryPath), m_strRealPath}) {
        SCOPED_TRACE(strPath);
        const int32_t hFile = open(strPath);
        // A position other than 0 makes a wrong move visible: a read that moved would leave 101, a
        // seek that moved would leave 500.
        ASSERT_EQ(VELT_llseek(hFile, 100, 0), 100);
        fake::failNth(Call::Read, 1);
        fake::failNth(Call::Seek, 1);
        uint8_t byte = 0;
        EXPECT_EQ(VELT_read(hFile, &byte, 1), -1);
        EXPECT_EQ(VELT_llseek(hFile, 500, 0), -1);
        // No errno was given to failNth, so its default, EIO, is expected.
        EXPECT_EQ(VELT_getlasterr(), EIO);
        // Seeking by 0 from the current position only reports it. The call works because the
        // single seek fault was used up just above.
        EXPECT_EQ(VELT_llseek(hFile, 0, 1), 100);
        EXPECT_EQ(VELT_close(hFile), 0);
    }
}

TEST_F(FakePlatform, ShortReadReturnsLessAndMovesByWhatItReturned)
{
    for (const std::string& strPath : {std::string(kMemoryPath), m_strRealPath}) {
        SCOPED_TRACE(strPath);
        const int32_t hFile = open(strPath);
        fake::shortReadNth(2, 7);
        std::vector<uint8_t> buffer(100);
        tsw::Bytes delivered;
        // The second read is cut to 7 bytes and the third must carry on at offset 107, so 100 + 7
        // + 100 gives the first 207 bytes without a gap. Skipping the 93 bytes not returned would
        // break the comparison below.
        for (int32_t lExpected : {100, 7, 100}) {
            ASSERT_EQ(VELT_read(hFile, buffer.data(), 100), lExpected);
            delivered.insert(delivered.end(), buffer.begin(), buffer.begin() + lExpected);
        }
        EXPECT_EQ(delivered, tsw::Bytes(m_content.begin(), m_content.begin() + 207));
        EXPECT_EQ(VELT_llseek(hFile, 0, 1), 207);
        EXPECT_EQ(VELT_close(hFile), 0);
    }
}

TEST_F(FakePlatform, RefusedLockIsNotHeld)
{
    CTsMutex mutex;
    fake::failNth(Call::LockAcquire, 1, EDEADLK);
    {
        ACE_Guard<CTsMutex> guard(mutex);
        EXPECT_FALSE(guard.locked());
        EXPECT_EQ(VELT_getlasterr(), EDEADLK);
        // Not taken behind the refusal: another thread gets it at once.
        int lOther = -1;
        // Trying from a separate thread gives a valid answer even for a mutex that its own holder
        // could take again.
        std::thread([&] {
            lOther = mutex.tryacquire();
            if (lOther == 0)
                mutex.release();
        }).join();
        EXPECT_EQ(lOther, 0);
    }
    ACE_Guard<CTsMutex> guard(mutex);
    EXPECT_TRUE(guard.locked());
    // The refused acquire, the other thread's tryacquire and the last guard all count, which makes
    // three.
    EXPECT_EQ(fake::callCount(Call::LockAcquire), 3);
}

TEST_F(FakePlatform, VirtualClockMovesOnlyBySleepsAndTests)
{
    EXPECT_EQ(fake::now(), fake::kClockStart);
    EXPECT_EQ(CQVTime::getCurrentTime(), fake::kClockStart);

    const auto realStart = std::chrono::steady_clock::now();
    VELT_msleep(30);
    VELT_msleep(0);
    VELT_msleep(60000);
    // A minute of virtual sleep has to pass in far less real time. The bound is generous so that a
    // busy machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(10));
    EXPECT_EQ(CQVTime::getCurrentTime(), fake::kClockStart + 60030);
    // A sleep of 0 ms is recorded as well, although it leaves the clock where it was.
    EXPECT_EQ(fake::sleeps(), (std::vector<uint32_t>{30, 0, 60000}));

    fake::advance(-30);
    EXPECT_EQ(CQVTime::getCurrentTime(), fake::kClockStart + 60000);
    fake::setNow(5);
    EXPECT_EQ(CQVTime::getCurrentTime(), 5);

    fake::setRealSleep(true);
    const auto realSleepStart = std::chrono::steady_clock::now();
    VELT_msleep(40);
    EXPECT_GE(std::chrono::steady_clock::now() - realSleepStart, std::chrono::milliseconds(40));
    // Real sleeping still moves the virtual clock by the time asked for: 5 + 40 = 45, however long
    // the sleep really took.
    EXPECT_EQ(fake::now(), 45);

    fake::reset();
    EXPECT_EQ(fake::now(), fake::kClockStart);
    EXPECT_TRUE(fake::sleeps().empty());
    // Checks that reset also switched real sleeping off: 5000 ms slept for real would go past the
    // 2 s bound.
    const auto afterReset = std::chrono::steady_clock::now();
    VELT_msleep(5000);
    EXPECT_LT(std::chrono::steady_clock::now() - afterReset, std::chrono::seconds(2)) << "still sleeping for real";
}

// The same script on the real file (through the test platform, which hands it to
// the real file system), on the memory file and on a generated file of the
// same bytes: every result, errno and byte must agree.
TEST_F(FakePlatform, FilesAnswerLikeTheRealFileSystem)
{
    const std::string strGenerated = "/generated/recording.ts";
    fake::addGeneratedFile(strGenerated, static_cast<int64_t>(m_content.size()),
                           [this](int64_t dlOffset, uint8_t* pOut, uint32_t ulCount) {
                               // Copies without a range check, so it relies on being asked only
                               // for bytes inside the registered size, even when a read wants 4000
                               // of the 3000.
                               std::memcpy(pOut, m_content.data() + dlOffset, ulCount);
                           });
    enum Op
    {
        Read,
        Seek
    };
    // The steps walk the edges of a 3000-byte file. For example, a seek to 10 before the end gives
    // 2990, the next read of 100 returns 10 and the one after it 0. No expected values are listed,
    // because the real file supplies them. Later steps depend on the position left by earlier
    // ones, including the refused seeks, so their order matters.
    const struct
    {
        Op op;
        int64_t offset;
        int32_t argument;  // read count or seek origin
    } script[] = {
        {Read, 0, 100}, {Seek, 0, 1},         {Seek, -10, 2},     {Read, 0, 100},   {Read, 0, 100},    {Seek, 10000, 0},
        {Read, 0, 5},   {Seek, -1, 0},        {Seek, 0, 1},       {Seek, -9990, 1}, {Seek, -20000, 1}, {Seek, 0, 3},
        {Seek, 0, -1},  {Read, 0, 0},         {Seek, 1 << 30, 2}, {Seek, 0, 0},     {Read, 0, 4000},   {Seek, 2999, 0},
        {Read, 0, 2},   {Seek, INT64_MIN, 0}, {Seek, 0, 1},
    };
    const int32_t hReal = open(m_strRealPath);
    const int32_t hMemory = open(kMemoryPath);
    const int32_t hGenerated = open(strGenerated);
    ASSERT_EQ(fake::openHandles(), 3);
    int step = 0;
    for (const auto& s : script) {
        SCOPED_TRACE("step " + std::to_string(step++));
        std::vector<int64_t> results;
        std::vector<int32_t> errors;
        std::vector<tsw::Bytes> data;
        for (int32_t hFile : {hReal, hMemory, hGenerated}) {
            // 4000 bytes is the largest count in the script, so every read fits.
            tsw::Bytes buffer(4000);
            int64_t result = 0;
            if (s.op == Read)
                result = VELT_read(hFile, buffer.data(), static_cast<uint32_t>(s.argument));
            else
                result = VELT_llseek(hFile, s.offset, s.argument);
            results.push_back(result);
            // The error is fetched before the next handle's call can replace it, and only after a
            // failure, since a success need not clear an older one.
            errors.push_back(result < 0 ? VELT_getlasterr() : 0);
            // Only a read's result is a byte count. For a seek it is a position, so the buffer is
            // emptied instead of being resized to it.
            buffer.resize(result > 0 && s.op == Read ? static_cast<size_t>(result) : 0);
            data.push_back(buffer);
        }
        // Index 0 is the real file, the reference for the memory file and the generated file.
        for (size_t n : {1, 2}) {
            EXPECT_EQ(results[n], results[0]);
            EXPECT_EQ(errors[n], errors[0]);
            EXPECT_EQ(data[n], data[0]);
        }
    }
    // A closed handle must be refused by reads and by a second close alike. Nothing is opened in
    // this loop, so a handle's number cannot be given out again in between.
    for (int32_t hFile : {hReal, hMemory, hGenerated}) {
        EXPECT_EQ(VELT_close(hFile), 0);
        uint8_t byte = 0;
        EXPECT_EQ(VELT_read(hFile, &byte, 1), -1);
        EXPECT_EQ(VELT_getlasterr(), EBADF);
        EXPECT_EQ(VELT_close(hFile), -1);
        EXPECT_EQ(VELT_getlasterr(), EBADF);
    }
    EXPECT_EQ(fake::openHandles(), 0);
}

TEST_F(FakePlatform, GeneratedFileLargerThanMemory)
{
    constexpr int64_t kSize = int64_t{1} << 40;
    auto byteAt = [](int64_t dlOffset) {
        // The high half of the offset is mixed in so that an offset cut to 32 bits shows up: at
        // 2^35 the byte is 8, while offset 0 gives 0.
        return static_cast<uint8_t>((dlOffset * 31) ^ (dlOffset >> 32));
    };
    fake::addGeneratedFile("/generated/huge.ts", kSize, [byteAt](int64_t dlOffset, uint8_t* pOut, uint32_t ulCount) {
        for (uint32_t i = 0; i < ulCount; ++i)
            pOut[i] = byteAt(dlOffset + i);
    });
    const int32_t hFile = open("/generated/huge.ts");
    EXPECT_EQ(VELT_llseek(hFile, 0, 2), kSize);
    uint8_t buffer[100];
    for (int64_t dlAt : {int64_t{1} << 35, kSize - 5}) {
        SCOPED_TRACE(dlAt);
        ASSERT_EQ(VELT_llseek(hFile, dlAt, 0), dlAt);
        const int32_t n = VELT_read(hFile, buffer, sizeof buffer);
        // At 2^35 the full 100 bytes come back, at 5 bytes before the end only 5.
        ASSERT_EQ(n, std::min<int64_t>(100, kSize - dlAt));
        for (int32_t i = 0; i < n; ++i)
            ASSERT_EQ(buffer[i], byteAt(dlAt + i)) << i;
    }
    EXPECT_EQ(VELT_close(hFile), 0);
}

TEST_F(FakePlatform, RealPathsAreRefusedLikeTheShippedPlatform)
{
    // For reading alone Linux would open a directory or /dev/null without complaint, yet both must
    // be refused here. The last path lies beside the registered memory file, which shows that a
    // memory file answers only to its exact path.
    const struct
    {
        std::string path;
        int32_t err;
    } cases[] = {
        {m_dir.file("missing.ts"), ENOENT},
        {m_dir.path(), EISDIR},
        {"/dev/null", ENXIO},
        {"/memory/other.ts", ENOENT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VELT_open(c.path.c_str(), 0, 1), -1) << c.path;
        EXPECT_EQ(VELT_getlasterr(), c.err) << c.path;
    }
    EXPECT_EQ(fake::openHandles(), 0);
}

TEST_F(FakePlatform, ResetDropsPathsButNotOpenHandles)
{
    const int32_t hFile = open(kMemoryPath);
    // Both faults are aimed at the next read. Had either survived the reset, the read below would
    // return -1 or 3 instead of 10.
    fake::failNth(Call::Read, 1);
    fake::shortReadNth(1, 3);
    fake::reset();
    EXPECT_EQ(VELT_open(kMemoryPath, 0, 1), -1);
    EXPECT_EQ(VELT_getlasterr(), ENOENT);
    uint8_t buffer[10];
    ASSERT_EQ(VELT_read(hFile, buffer, sizeof buffer), 10);
    // The handle still delivers the right bytes although its path is no longer registered.
    EXPECT_EQ(tsw::Bytes(buffer, buffer + 10), tsw::Bytes(m_content.begin(), m_content.begin() + 10));
    EXPECT_EQ(fake::openHandles(), 1);
    EXPECT_EQ(VELT_close(hFile), 0);
}

TEST_F(FakePlatform, LogRecorderKeepsEveryLineWithItsFunction)
{
    // The loop runs one past QV_LOG_ERROR, so even a level beyond it must be reported as enabled.
    for (int lLevel = 0; lLevel <= QV_LOG_ERROR + 1; ++lLevel)
        EXPECT_TRUE(CQVWriteLog::isEnabled(static_cast<tagQvLogLevel>(lLevel)));

    const std::string strLong(10000, 'y');
    // The five lines cover how the function name is found: it is the text of the first complete
    // pair of brackets, wherever that stands, and empty when there is no pair or it is never
    // closed. The arguments also check 64-bit formatting, signed and unsigned.
    CQVWriteLog::writeLog(QV_LOG_DETAIL, 14402, kModuleId, "ts_srcfilter", 118, "[%s]%s open failed, %lld %llu",
                          "CTsSrcFilter::openDestSource", "[PortID: 3]", -5LL, 18446744073709551615ULL);
    CQVWriteLog::writeLog(QV_LOG_ERROR, 0, kModuleId, "ts_srcfilter", 1, "no function here");
    CQVWriteLog::writeLog(QV_LOG_MILESTONE, 0, kModuleId, "ts_srcfilter", 2, "x [first] [second]");
    CQVWriteLog::writeLog(QV_LOG_MILESTONE, 0, kModuleId, "ts_srcfilter", 3, "[unclosed");
    CQVWriteLog::writeLog(QV_LOG_MILESTONE, 0, kModuleId, "ts_srcfilter", 4, "[long]%s", strLong.c_str());

    const std::vector<fake::LogLine> lines = fake::logLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].level, QV_LOG_DETAIL);
    EXPECT_EQ(lines[0].code, 14402u);
    EXPECT_EQ(lines[0].moduleId, kModuleId);
    EXPECT_EQ(lines[0].sourceFile, "ts_srcfilter");
    EXPECT_EQ(lines[0].line, 118u);
    EXPECT_EQ(lines[0].function, "CTsSrcFilter::openDestSource");
    EXPECT_EQ(lines[0].message, "[CTsSrcFilter::openDestSource][PortID: 3] open failed, -5 18446744073709551615");
    EXPECT_EQ(lines[1].function, "");
    EXPECT_EQ(lines[2].function, "first");
    EXPECT_EQ(lines[3].function, "");
    // All 10000 characters must be there, so the recorder may not format into a shorter fixed
    // buffer.
    EXPECT_EQ(lines[4].message, "[long]" + strLong);

    const std::vector<fake::LogLine> matching = fake::logLinesContaining("[PortID: 3]");
    ASSERT_EQ(matching.size(), 1u);
    EXPECT_EQ(matching[0].line, 118u);
    fake::clearLog();
    EXPECT_TRUE(fake::logLines().empty());
}

// Readers, sleepers and loggers on several threads while the test's own thread
// plans faults and reads the counters: nothing may be lost (and TSan stays quiet).
TEST_F(FakePlatform, ConcurrentUseLosesNothing)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([t] {
            // Each worker has its own handle and buffer; what the threads share is the state of
            // the test platform.
            const int32_t hFile = VELT_open(kMemoryPath, 0, 1);
            uint8_t buffer[188];
            for (int i = 0; i < kRounds; ++i) {
                VELT_read(hFile, buffer, sizeof buffer);
                VELT_llseek(hFile, 0, 0);
                VELT_msleep(1);
                CQVWriteLog::writeLog(QV_LOG_DETAIL, 0, kModuleId, "ts_srcfilter", 1, "[worker]%d %d", t, i);
            }
            VELT_close(hFile);
        });
    }
    for (int i = 0; i < kRounds; ++i) {
        // No worker allocates through VELT_malloc, so these faults put load on the planning
        // without changing any result counted below.
        fake::failNth(Call::Malloc, 1);
        (void)fake::callCount(Call::Read);
        (void)fake::now();
        (void)fake::logLinesContaining("[worker]");
        (void)fake::openHandles();
    }
    // The totals are exact only once every worker has finished, so the joins must come before the
    // checks.
    for (std::thread& worker : workers)
        worker.join();

    EXPECT_EQ(fake::callCount(Call::Read), kThreads * kRounds);
    EXPECT_EQ(fake::callCount(Call::Seek), kThreads * kRounds);
    EXPECT_EQ(fake::callCount(Call::Open), kThreads);
    EXPECT_EQ(fake::sleeps().size(), size_t{kThreads * kRounds});
    // Each of the 4 * 300 sleeps adds 1 ms, so the clock must stand exactly 1200 ms later; a lost
    // update would leave it short.
    EXPECT_EQ(fake::now(), fake::kClockStart + kThreads * kRounds);
    EXPECT_EQ(fake::logLinesContaining("[worker]").size(), size_t{kThreads * kRounds});
    EXPECT_EQ(fake::openHandles(), 0);
}

}  // namespace
