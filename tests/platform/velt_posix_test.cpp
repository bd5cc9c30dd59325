// The POSIX system layer against the real file system and real signals: number
// conversion at its limits, which paths the open refuses and with which errno,
// exact file-pointer semantics, per-thread last errors, sleeps that signals
// cannot shorten and that end on the clock's ticks, and the lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <ace/Guard_T.h>

#include "qv_log.h"
#include "ts_mutex.h"
#include "ts_writer.h"
#include "velt.h"

namespace {

using namespace std::chrono_literals;

// Parsing skips leading white space, takes at most one sign, then digits up to the first character
// that is not one. So "5-3" gives 5, while "- 5" and "--5" give 0 because no digit follows the
// sign directly. "0x1A" stops at the x, and values outside the int32 range stick at its nearer
// limit.
TEST(VeltAtol, LeadingDecimalNumberSaturatedToInt32)
{
    const struct
    {
        const char* text;
        int32_t value;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"12.7", 12},
        {"-5", -5},
        {"+42", 42},
        {" \t\n\v\f\r17 seconds", 17},
        {"007", 7},
        {"0x1A", 0},
        {"-", 0},
        {"+", 0},
        {"- 5", 0},
        {"--5", 0},
        {"5-3", 5},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"99999999999999999999999999999", INT32_MAX},
        {"-99999999999999999999999999999", INT32_MIN},
        {"00000000000000000000000000012", 12},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VELT_atol(c.text), c.value) << '"' << c.text << '"';
    // A null pointer counts as text without a number rather than as an error.
    EXPECT_EQ(VELT_atol(nullptr), 0);
}

// Radices 2 to 36 are valid. Outside them the result is an empty string, and the buffer is still
// returned, so a caller can print the result unchecked.
TEST(VeltLtoa, EveryRadixBothSigns)
{
    const struct
    {
        int64_t value;
        int32_t radix;
        const char* text;
    } cases[] = {
        {0, 10, "0"},
        {-5, 10, "-5"},
        {1234567890123, 10, "1234567890123"},
        {INT64_MAX, 10, "9223372036854775807"},
        {INT64_MIN, 10, "-9223372036854775808"},
        {255, 16, "ff"},
        {-255, 2, "-11111111"},
        {35, 36, "z"},
        {36, 36, "10"},
        {8, 8, "10"},
        {INT64_MIN, 2, "-1000000000000000000000000000000000000000000000000000000000000000"},
        {7, 1, ""},
        {7, 37, ""},
    };
    for (const auto& c : cases) {
        // The longest text is INT64_MIN in radix 2: a sign, 64 digits and the terminator, 66 bytes
        // in all.
        char szText[70];
        // The filler makes a missing terminator visible. For the refused radices it also shows
        // that the empty string was really written.
        std::memset(szText, '#', sizeof szText);
        EXPECT_EQ(VELT_ltoa(c.value, szText, c.radix), szText);
        EXPECT_STREQ(szText, c.text) << c.value << " in radix " << c.radix;
    }
}

TEST(VeltMemory, FormattingAndZeroingStayInBounds)
{
    char szText[12];
    std::memset(szText, '#', sizeof szText);
    // Eight bytes offered out of twelve: seven characters, the 0, and the rest untouched.
    EXPECT_EQ(VELT_snprintf(szText, 8, "[PortID: %u]", 12345u), 15);
    // The 15 returned above is the length of the whole text, "[PortID: 12345]", not of the seven
    // characters that fitted. A caller detects truncation by a result not below the size it
    // offered.
    EXPECT_STREQ(szText, "[PortID");
    EXPECT_EQ(std::string(szText + 8, 4), "####");

    auto* pBlock = static_cast<uint8_t*>(VELT_malloc(0x6000002, 9400));
    ASSERT_NE(pBlock, nullptr);
    std::memset(pBlock, 0xAB, 9400);
    // Zeroing 9398 bytes from index 1 ends at index 9398, so the first and last bytes of the block
    // act as guards on either side.
    VELT_memzero(pBlock + 1, 9398);
    EXPECT_EQ(pBlock[0], 0xAB);
    EXPECT_EQ(pBlock[9399], 0xAB);
    EXPECT_EQ(std::count(pBlock + 1, pBlock + 9399, 0), 9398);
    // VELT_free takes the address of a void pointer, and a uint8_t** does not convert to void**,
    // hence the copy.
    void* pMem = pBlock;
    VELT_free(&pMem);
}

// Descriptors the process has open, to show that a refused open keeps none.
size_t openDescriptors()
{
    // The iterator holds a descriptor of its own on the directory while it counts. Counts taken
    // before and after both include it, so they remain comparable.
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

class VeltFile : public ::testing::Test
{
protected:
    // The path is opened once and must yield -1 with the given error. That error is checked
    // straight after the open, ahead of the second descriptor count, which makes file calls
    // itself.
    void expectOpenFails(const std::string& strPath, int32_t lErrno)
    {
        const size_t before = openDescriptors();
        EXPECT_EQ(VELT_open(strPath.c_str(), 0, 1), -1) << strPath;
        EXPECT_EQ(VELT_getlasterr(), lErrno) << strPath << ": " << std::strerror(VELT_getlasterr());
        EXPECT_EQ(openDescriptors(), before) << strPath;
    }

    tsw::TempDir m_dir;
};

TEST_F(VeltFile, OpenRefusesWhatIsNotARegularFile)
{
    const std::string strFifo = m_dir.file("fifo");
    ASSERT_EQ(mkfifo(strFifo.c_str(), 0644), 0);

    const std::string strSocket = m_dir.file("socket");
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly smaller, so that the terminator copied by strcpy fits into the fixed array too.
    ASSERT_LT(strSocket.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, strSocket.c_str());
    // Binding is what creates the socket's entry in the directory. Nothing needs to listen on it.
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    expectOpenFails(m_dir.file("missing.ts"), ENOENT);
    // The system's own read-only open of a directory succeeds, so EISDIR has to come from a check
    // in the layer.
    expectOpenFails(m_dir.path(), EISDIR);
    // The FIFO has no writer: an open that waited for one would hang, so the alarm
    // ends the process instead.
    alarm(10);
    expectOpenFails(strFifo, ENXIO);
    // Cancels the pending alarm, which would otherwise end the process during a later test.
    alarm(0);
    expectOpenFails(strSocket, ENXIO);
    // A plain open of this device succeeds, so the ENXIO is the layer's own answer to a file that
    // is not regular.
    expectOpenFails("/dev/null", ENXIO);
    close(sock);
}

TEST_F(VeltFile, OpenRefusesAnUnreadableFile)
{
    const std::string strPath = m_dir.write("secret.ts", tsw::Bytes(188, 0x47));
    ASSERT_EQ(chmod(strPath.c_str(), 0), 0);
    if (geteuid() != 0) {
        expectOpenFails(strPath, EACCES);
        return;
    }
    // Root reads any file, so the open is tried by a child that has given root up.
    ASSERT_EQ(chmod(m_dir.path().c_str(), 0711), 0);
    // Distinct from the child's results 0 (refused as expected) and 1 (not refused), so that the
    // parent can skip instead of fail.
    constexpr int kCannotDropRoot = 2;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user is no longer root, the process may not change its
        // group.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(kCannotDropRoot);
        // Mode 0711 on the directory lets the child pass through it. Without that, the directory
        // itself could cause EACCES and the file's mode would go untested.
        const bool bRefused = VELT_open(strPath.c_str(), 0, 1) == -1 && VELT_getlasterr() == EACCES;
        // _exit skips the exit handlers and the flushing of stdio buffers that the child inherited
        // from the test process.
        _exit(bRefused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotDropRoot)
        GTEST_SKIP() << "running as root and unable to drop to an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged open was not refused with EACCES";
}

TEST_F(VeltFile, HandleIsReadOnlyBlockingAndNotInherited)
{
    const std::string strPath = m_dir.write("a.ts", tsw::garbage(1000));
    const int32_t hFile = VELT_open(strPath.c_str(), 0, 1);
    ASSERT_GE(hFile, 0);
    const int lStatusFlags = fcntl(hFile, F_GETFL);
    EXPECT_EQ(lStatusFlags & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(lStatusFlags & O_NONBLOCK, 0);
    // Close-on-exec belongs to the descriptor and not to the open file, so it is read with
    // F_GETFD, unlike the status flags above.
    EXPECT_NE(fcntl(hFile, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(VELT_close(hFile), 0);
}

// The steps form one sequence, each starting where the one before left the pointer. After reads of
// 100 and 50 it stands at 150; the seek to 10 before the end gives 990, so a read of 100 returns
// only 10.
TEST_F(VeltFile, ReadAndSeekFollowTheFilePointer)
{
    const tsw::Bytes content = tsw::garbage(1000);
    const std::string strPath = m_dir.write("a.ts", content);
    const int32_t hFile = VELT_open(strPath.c_str(), 0, 1);
    ASSERT_GE(hFile, 0);

    enum Op
    {
        Read,
        Seek
    };
    // 2^33 needs more than 32 bits: an offset cut to 32 bits would become 0.
    constexpr int64_t kBeyond4GiB = int64_t{1} << 33;
    // A read expects `result` bytes equal to the file's from `dataAt`.
    const struct
    {
        const char* what;
        Op op;
        int64_t offset;    // seek offset
        int32_t argument;  // read count or seek origin
        int64_t result;
        int32_t err;
        int64_t dataAt;
    } steps[] = {
        {"read from the start", Read, 0, 100, 100, 0, 0},
        {"position after a read", Seek, 0, 1, 100, 0, 0},
        {"read on", Read, 0, 50, 50, 0, 100},
        {"seek from the end", Seek, -10, 2, 990, 0, 0},
        {"read across the end is short", Read, 0, 100, 10, 0, 990},
        {"read at the end", Read, 0, 100, 0, 0, 0},
        {"seek beyond the end", Seek, 5000, 0, 5000, 0, 0},
        {"read beyond the end", Read, 0, 100, 0, 0, 0},
        {"seek before the start", Seek, -1, 0, -1, EINVAL, 0},
        {"a failed seek keeps the position", Seek, 0, 1, 5000, 0, 0},
        {"relative seek backwards", Seek, -4990, 1, 10, 0, 0},
        {"unknown origin", Seek, 0, 3, -1, EINVAL, 0},
        {"read after the failures", Read, 0, 5, 5, 0, 10},
        {"seek past 4 GiB", Seek, kBeyond4GiB, 0, kBeyond4GiB, 0, 0},
        {"read past 4 GiB", Read, 0, 100, 0, 0, 0},
        {"back to the start", Seek, 0, 0, 0, 0, 0},
        {"read more than the file", Read, 0, 2000, 1000, 0, 0},
        {"read nothing", Read, 0, 0, 0, 0, 0},
    };
    std::vector<uint8_t> buffer(2000);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        int64_t result = 0;
        if (step.op == Read)
            result = VELT_read(hFile, buffer.data(), static_cast<uint32_t>(step.argument));
        else
            result = VELT_llseek(hFile, step.offset, step.argument);
        // Fatal on a mismatch, because every later step relies on the position this one leaves.
        ASSERT_EQ(result, step.result);
        if (result < 0) {
            EXPECT_EQ(VELT_getlasterr(), step.err);
        }
        if (step.op == Read && result > 0) {
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + result, content.begin() + step.dataAt));
        }
    }

    EXPECT_EQ(VELT_close(hFile), 0);
    uint8_t byte = 0;
    EXPECT_LT(VELT_read(hFile, &byte, 1), 0);
    EXPECT_EQ(VELT_getlasterr(), EBADF);
    EXPECT_LT(VELT_llseek(hFile, 0, 0), 0);
    EXPECT_EQ(VELT_getlasterr(), EBADF);
    // No file is opened after the first close, so the number is still unused here and the second
    // close must fail.
    EXPECT_NE(VELT_close(hFile), 0);
    EXPECT_EQ(VELT_getlasterr(), EBADF);
}

// The two threads fail with different errors on purpose. With one shared value, the main thread
// would find EISDIR at the end instead of its own ENOENT.
TEST_F(VeltFile, LastErrorBelongsToTheFailingThread)
{
    ASSERT_EQ(VELT_open(m_dir.file("missing.ts").c_str(), 0, 1), -1);
    int32_t lOtherThreadError = 0;
    std::thread other([&] {
        EXPECT_EQ(VELT_open(m_dir.path().c_str(), 0, 1), -1);
        lOtherThreadError = VELT_getlasterr();
    });
    other.join();
    EXPECT_EQ(lOtherThreadError, EISDIR);
    EXPECT_EQ(VELT_getlasterr(), ENOENT);
}

// A signal handler gets no context argument, so the count is global, and atomic so that the
// handler may update it.
std::atomic<int> g_signalsCaught{0};

void countSignal(int)
{
    g_signalsCaught.fetch_add(1);
}

TEST(VeltSleep, SignalsDoNotShortenTheSleep)
{
    // No SA_RESTART: every signal interrupts the sleep with EINTR.
    struct sigaction action
    {
    };
    struct sigaction previous
    {
    };
    action.sa_handler = countSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    // The interrupter stops after a time limit, so that a sleep restarted from
    // its full length after every signal ends too, and fails the upper bound.
    const pthread_t sleeper = pthread_self();
    std::atomic<bool> bAwake{false};
    std::thread interrupter([&] {
        // The limit must stay above the 2000 ms bound checked below: a sleep that restarts in full
        // cannot finish before the signals stop at about 3 s.
        const auto giveUp = std::chrono::steady_clock::now() + 3s;
        while (!bAwake.load() && std::chrono::steady_clock::now() < giveUp) {
            // Aimed at the sleeping thread; a signal sent to the process could be delivered to
            // this thread instead. At one every 5 ms, a sleep of 200 ms meets about 40.
            pthread_kill(sleeper, SIGUSR1);
            std::this_thread::sleep_for(5ms);
        }
    });
    const int64_t dlStartMs = CQVTime::getCurrentTime();
    VELT_msleep(200);
    const int64_t dlSleptMs = CQVTime::getCurrentTime() - dlStartMs;
    bAwake.store(true);
    // Joined before the old action is restored, since a late SIGUSR1 under the default action
    // would end the process.
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GT(g_signalsCaught.load(), 0);
    EXPECT_GE(dlSleptMs, 200);
    EXPECT_LT(dlSleptMs, 2000);
}

// A sleep of n ms lasts until the millisecond clock has moved on by n: to the
// start of its n-th tick after the call, not n ms after the call. Started late
// in a tick, a sleep of 1 ms is over by that tick's end.
TEST(VeltSleep, EndsOnATickOfTheClock)
{
    // The scheduler can delay any single wake-up, so one early end among the attempts is enough to
    // prove the behaviour.
    constexpr int kAttempts = 20;
    constexpr auto kLateInTick = 800us;
    int lEndedWithTheTick = 0;
    for (int i = 0; i < kAttempts; ++i) {
        // Spins until the clock is at least 800 µs into a millisecond, which leaves at most about
        // 200 µs of that tick.
        timespec now{};
        do
            clock_gettime(CLOCK_MONOTONIC, &now);
        while (now.tv_nsec % 1000000 < std::chrono::nanoseconds(kLateInTick).count());
        // Read before the sleep, so that a tick passing in between cannot make the lower bound
        // below too strict.
        const int64_t dlTickMs = CQVTime::getCurrentTime();
        const auto start = std::chrono::steady_clock::now();
        VELT_msleep(1);
        const auto slept = std::chrono::steady_clock::now() - start;
        EXPECT_GE(CQVTime::getCurrentTime(), dlTickMs + 1);
        // A sleep measured from its call would last at least 1000 µs, so anything under 900 µs
        // must have ended with the tick.
        if (slept < 900us)
            ++lEndedWithTheTick;
    }
    EXPECT_GT(lEndedWithTheTick, 0) << "every sleep of 1 ms lasted a millisecond or more from its call";
}

TEST(TsMutex, HeldLockRefusesOtherThreads)
{
    CTsMutex mutex;
    // Tries the lock from a new thread, which cannot already own it, and releases it there if it
    // was obtained. The join comes before the return, so the result is complete when it is read.
    auto tryFromOtherThread = [&mutex] {
        int result = 0;
        std::thread([&] {
            result = mutex.tryacquire();
            if (result == 0)
                mutex.release();
        }).join();
        return result;
    };
    {
        ACE_Guard<CTsMutex> guard(mutex);
        // The guard's constructor reports a failed acquire only through locked(). Without this
        // check, the refusal below would not be tied to a held lock.
        ASSERT_TRUE(guard.locked());
        EXPECT_EQ(tryFromOtherThread(), -1);
    }
    // The guard released the mutex at the end of its scope, so the same attempt now succeeds.
    EXPECT_EQ(tryFromOtherThread(), 0);
}

}  // namespace
