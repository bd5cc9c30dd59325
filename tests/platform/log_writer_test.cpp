// The POSIX log writer and clock. The writer reads its configuration once, at
// first use, so every case that logs runs in a child forked at the moment of
// the call (a death test in the "fast" style): this process never logs itself,
// and each child starts unconfigured with the environment the case has set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qv_log.h"
#include "ts_writer.h"
#include "velt.h"

namespace {

using ::testing::AllOf;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;

// The same number is spelled out as module=0x6000002 in kPrefix and in the standard error matchers
// below, so changing it here alone makes those cases fail.
constexpr uint32_t kModuleId = 0x6000002;
// Counts the closing newline, which std::getline strips: a line cut to the limit reads back as
// 4095 characters.
constexpr size_t kMaxLineBytes = 4096;

// Date, time with milliseconds, level, code, module, thread, source and line.
const std::regex kPrefix(
    R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3} level=(\d+) code=(\d+) module=0x6000002 tid=\d+ ts_srcfilter:(\d+) )");

// Gives each test its own directory and log path and hands both settings over through the
// environment, which a forked child inherits. The child writes and exits; the parent then reads
// the file back with logLines().
class LogWriter : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The fast style forks and runs the statement right there, so the child sees the test's
        // locals and this very m_strLogPath. The threadsafe style would start the test binary
        // again and repeat the test body up to the statement.
        GTEST_FLAG_SET(death_test_style, "fast");
        unsetenv("TS_FILE_SOURCE_LOG_LEVEL");
        setenv("TS_FILE_SOURCE_LOG_FILE", m_strLogPath.c_str(), 1);
    }

    void TearDown() override
    {
        // The environment belongs to the process, so a value left here would reach the children of
        // later tests.
        unsetenv("TS_FILE_SOURCE_LOG_LEVEL");
        unsetenv("TS_FILE_SOURCE_LOG_FILE");
    }

    // A log that does not exist reads as no lines, which is what a case that expects silence
    // relies on.
    std::vector<std::string> logLines() const
    {
        std::ifstream log(m_strLogPath, std::ios::binary);
        std::stringstream text;
        text << log.rdbuf();
        const std::string strText = text.str();
        // Checked on the whole text because std::getline returns an unterminated last line just
        // like a complete one.
        EXPECT_TRUE(strText.empty() || strText.back() == '\n') << "the log ends inside a line";
        std::vector<std::string> lines;
        std::istringstream stream(strText);
        for (std::string strLine; std::getline(stream, strLine);)
            lines.push_back(strLine);
        return lines;
    }

    tsw::TempDir m_dir;
    // Initialised from m_dir, so it has to stay declared after it.
    const std::string m_strLogPath = m_dir.file("ts_file_source.log");
};

TEST_F(LogWriter, ConcurrentLinesStayWholeAndNoneIsLost)
{
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 400;
    // Payloads up to about 1500 bytes, far beyond what a pipe writes atomically.
    auto payload = [](int lThread, int lLine) {
        return std::string(static_cast<size_t>(lLine * 37 % 1500), static_cast<char>('a' + lThread));
    };
    {
        // A line already in the file shows that the writer appends rather than truncates. The
        // inner scope closes the stream, and so flushes it, before the child is forked.
        std::ofstream earlier(m_strLogPath);
        earlier << "a line of an earlier run\n";
    }
    // With the level unset, detail lines are filtered out, as the threshold cases below expect.
    setenv("TS_FILE_SOURCE_LOG_LEVEL", "1", 1);

    EXPECT_EXIT(
        {
            std::vector<std::thread> writers;
            for (int t = 0; t < kThreads; ++t) {
                // t is copied because the loop goes on changing it; payload may be a reference
                // since the threads are joined before it goes out of scope.
                writers.emplace_back([t, &payload] {
                    for (int i = 0; i < kLinesPerThread; ++i)
                        CQVWriteLog::writeLog(QV_LOG_DETAIL, static_cast<uint32_t>(t * 1000 + i), kModuleId,
                                              "ts_srcfilter", static_cast<uint32_t>(i), "[%s]thread %d line %d %s",
                                              "LogWriter::concurrent", t, i, payload(t, i).c_str());
                });
            }
            for (std::thread& writer : writers)
                writer.join();
            std::exit(0);
        },
        ExitedWithCode(0), "");

    const std::vector<std::string> lines = logLines();
    // 3201 lines: the earlier one and 8 * 400 written by the child.
    ASSERT_EQ(lines.size(), 1u + kThreads * kLinesPerThread);
    EXPECT_EQ(lines[0], "a line of an earlier run");
    std::set<std::pair<int, int>> seen;
    for (size_t n = 1; n < lines.size(); ++n) {
        const std::string& strLine = lines[n];
        std::smatch prefix;
        ASSERT_TRUE(std::regex_search(strLine, prefix, kPrefix)) << strLine.substr(0, 200);
        int lThread = -1;
        int lLine = -1;
        int lConsumed = 0;
        const std::string strMessage = prefix.suffix();
        // %n stores the number of characters read so far and is not counted in the result, hence 2
        // and not 3. The payload starts at lConsumed.
        ASSERT_EQ(std::sscanf(strMessage.c_str(), "[LogWriter::concurrent]thread %d line %d %n", &lThread, &lLine,
                              &lConsumed),
                  2)
            << strLine.substr(0, 200);
        // A piece of another thread's line mixed in would show here as a foreign letter or a wrong
        // length.
        EXPECT_EQ(strMessage.substr(static_cast<size_t>(lConsumed)), payload(lThread, lLine)) << "line " << n;
        EXPECT_EQ(prefix[1], "1");
        EXPECT_EQ(std::stoi(prefix[2]), lThread * 1000 + lLine);
        EXPECT_EQ(std::stoi(prefix[3]), lLine);
        EXPECT_TRUE(seen.emplace(lThread, lLine).second) << "written twice: " << lThread << "/" << lLine;
    }
    // Together with the duplicate check, 3200 distinct pairs mean that no call's line is missing.
    EXPECT_EQ(seen.size(), size_t{kThreads * kLinesPerThread});
}

// The child reports isEnabled of levels 1 to 4 as bits 0 to 3 of its exit code.
TEST_F(LogWriter, ThresholdFiltersLinesAndAnswersIsEnabled)
{
    // Numbers below 1 act like 1, and numbers above 4 silence everything, even one too large for
    // 64 bits. Text that is not wholly a number, such as "3x", counts as not set, which gives
    // level 2 and up.
    const struct
    {
        const char* level;  // null: not set
        std::set<int> written;
    } cases[] = {
        {nullptr, {2, 3, 4}},       {"1", {1, 2, 3, 4}},  {"3", {3, 4}}, {"4", {4}},
        {"0", {1, 2, 3, 4}},        {"-7", {1, 2, 3, 4}}, {"9", {}},     {"99999999999999999999", {}},
        {"not a level", {2, 3, 4}}, {"3x", {2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level != nullptr ? c.level : "(unset)");
        // The writer appends, so lines of the previous case would otherwise be counted in this
        // one.
        std::filesystem::remove(m_strLogPath);
        if (c.level != nullptr)
            setenv("TS_FILE_SOURCE_LOG_LEVEL", c.level, 1);
        else
            unsetenv("TS_FILE_SOURCE_LOG_LEVEL");
        int lEnabledBits = 0;
        // For threshold 3 the levels 3 and 4 set bits 2 and 3: 4 + 8 = 12.
        for (int lLevel : c.written)
            lEnabledBits |= 1 << (lLevel - 1);

        // A fresh fork for each case is what lets the writer read the new level, since it reads
        // its configuration once per process.
        EXPECT_EXIT(
            {
                int lBits = 0;
                for (int lLevel = QV_LOG_DETAIL; lLevel <= QV_LOG_ERROR; ++lLevel) {
                    const auto eLevel = static_cast<tagQvLogLevel>(lLevel);
                    const bool bEnabled = CQVWriteLog::isEnabled(eLevel);
                    // Four levels give at most 15, which fits the eight bits an exit status
                    // carries.
                    lBits |= bEnabled ? 1 << (lLevel - 1) : 0;
                    // A filtered line must not even be formatted: this argument
                    // would crash the formatting.
                    const char* pszText = bEnabled ? "text" : reinterpret_cast<const char*>(uintptr_t{8});
                    CQVWriteLog::writeLog(eLevel, 0, kModuleId, "ts_srcfilter", 1, "[%s]level %d", pszText, lLevel);
                }
                std::exit(lBits);
            },
            ExitedWithCode(lEnabledBits), "");

        std::set<int> written;
        for (const std::string& strLine : logLines()) {
            std::smatch prefix;
            ASSERT_TRUE(std::regex_search(strLine, prefix, kPrefix)) << strLine;
            // The message repeats the level passed to the call, so this ties the level in the
            // prefix to the one requested.
            EXPECT_EQ(prefix.suffix().str(), "[text]level " + prefix[1].str());
            written.insert(std::stoi(prefix[1]));
        }
        EXPECT_EQ(written, c.written);
    }
}

// Standard error is the host's: it gets errors only, unless a log file was
// asked for and cannot be opened.
TEST_F(LogWriter, StandardErrorWithoutAUsableLogFile)
{
    // An empty name counts as no file asked for. "/" is a directory and cannot be opened for
    // writing, so there the milestone goes to standard error as well. The level stays unset, which
    // hides the detail line in all three cases.
    const struct
    {
        const char* file;  // null: not set
        bool milestones;
    } cases[] = {{nullptr, false}, {"", false}, {"/", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file != nullptr ? std::string("\"") + c.file + "\"" : "(unset)");
        if (c.file != nullptr)
            setenv("TS_FILE_SOURCE_LOG_FILE", c.file, 1);
        else
            unsetenv("TS_FILE_SOURCE_LOG_FILE");
        // The plain and the negated matcher have different types, so both are wrapped in
        // Matcher<const std::string&> below to serve as branches of one conditional.
        const auto milestone = HasSubstr("level=2 code=0 module=0x6000002");
        // The last argument is matched against what the child wrote to standard error.
        EXPECT_EXIT(
            {
                CQVWriteLog::writeLog(QV_LOG_ERROR, 14402, kModuleId, "ts_srcfilter", 7, "[%s]shown", "f");
                CQVWriteLog::writeLog(QV_LOG_MILESTONE, 0, kModuleId, "ts_srcfilter", 8, "[%s]milestone", "f");
                CQVWriteLog::writeLog(QV_LOG_DETAIL, 0, kModuleId, "ts_srcfilter", 9, "[%s]hidden", "f");
                std::exit(0);
            },
            ExitedWithCode(0),
            AllOf(HasSubstr("level=4 code=14402 module=0x6000002"), HasSubstr("ts_srcfilter:7 [f]shown\n"),
                  c.milestones ? ::testing::Matcher<const std::string&>(milestone)
                               : ::testing::Matcher<const std::string&>(Not(milestone)),
                  Not(HasSubstr("hidden"))));
    }
}

// A host that moves the log while lines are being written loses none and
// splits none: each line lands whole in the old file or the new one.
TEST_F(LogWriter, TheHostMovesTheLogWhileLinesAreWritten)
{
    constexpr int kThreads = 4;
    constexpr int kLinesPerThread = 300;
    const std::string strMoved = m_dir.file("moved.log");
    EXPECT_EXIT(
        {
            std::atomic<int> lWritten{0};
            std::vector<std::thread> writers;
            for (int t = 0; t < kThreads; ++t) {
                writers.emplace_back([t, &lWritten] {
                    for (int i = 0; i < kLinesPerThread; ++i) {
                        CQVWriteLog::writeLog(QV_LOG_ERROR, 0, kModuleId, "ts_srcfilter", 1, "[%s]%d/%d", "moving", t,
                                              i);
                        // Counted after writeLog has returned, so when the main thread sees 600 of
                        // the 1200, at least that many lines were logged before it moves the
                        // target.
                        ++lWritten;
                    }
                });
            }
            while (lWritten < kThreads * kLinesPerThread / 2)
                std::this_thread::yield();
            const bool bMoved = CQVWriteLog::setTarget(QV_LOG_ERROR, strMoved.c_str(), nullptr, nullptr);
            for (std::thread& writer : writers)
                writer.join();
            std::exit(bMoved ? 0 : 1);
        },
        ExitedWithCode(0), "");

    // Lines of both files are pooled, since which file a given line lands in depends on timing.
    std::vector<std::string> lines = logLines();
    std::ifstream moved(strMoved);
    for (std::string strLine; std::getline(moved, strLine);)
        lines.push_back(strLine);
    std::set<std::string> seen;
    for (const std::string& strLine : lines) {
        std::smatch prefix;
        ASSERT_TRUE(std::regex_search(strLine, prefix, kPrefix)) << strLine;
        // Compares the message alone, such as "[moving]2/17", which is unique to a call; time and
        // thread id in the prefix are left out.
        EXPECT_TRUE(seen.insert(prefix.suffix()).second) << "written twice: " << strLine;
    }
    EXPECT_EQ(seen.size(), size_t{kThreads * kLinesPerThread});
    EXPECT_FALSE(logLines().empty()) << "the move came after the first lines";
}

TEST_F(LogWriter, OneLinePerCallHoweverLongTheMessage)
{
    const std::string strHuge(100000, 'x');
    EXPECT_EXIT(
        {
            CQVWriteLog::writeLog(QV_LOG_ERROR, 1, kModuleId, "ts_srcfilter", 1, "[%s]%s", "huge", strHuge.c_str());
            CQVWriteLog::writeLog(QV_LOG_ERROR, 2, kModuleId, "ts_srcfilter", 2, "[%s]%s", "path",
                                  "/recordings/odd\nname\r.ts");
            std::exit(0);
        },
        ExitedWithCode(0), "");

    const std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    std::smatch prefix;
    ASSERT_TRUE(std::regex_search(lines[0], prefix, kPrefix));
    // The added 1 is the newline that logLines() removed.
    EXPECT_EQ(lines[0].size() + 1, kMaxLineBytes);
    const std::string strCut = prefix.suffix();
    // The 9 is six characters of "[huge]" plus three dots. The number of x's is taken from the
    // line itself because the prefix varies in length, for instance with the thread id.
    EXPECT_EQ(strCut, "[huge]" + std::string(strCut.size() - 9, 'x') + "...");
    ASSERT_TRUE(std::regex_search(lines[1], prefix, kPrefix));
    // The newline and the carriage return each become one space, so a file name cannot break the
    // log into extra lines.
    EXPECT_EQ(prefix.suffix().str(), "[path]/recordings/odd name .ts");
}

TEST_F(LogWriter, LogFileIsNotInheritedByChildPrograms)
{
    EXPECT_EXIT(
        {
            CQVWriteLog::writeLog(QV_LOG_ERROR, 0, kModuleId, "ts_srcfilter", 1, "[%s]", "open the log");
            for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
                std::error_code error;
                // With an error code, read_symlink returns an empty path on failure instead of
                // throwing, and the entry is skipped.
                if (std::filesystem::read_symlink(entry.path(), error) != m_strLogPath)
                    continue;
                const int fd = std::stoi(entry.path().filename().string());
                // FD_CLOEXEC makes exec close the descriptor. Exit code 1 means the log is open
                // without it, as opposed to 2 below.
                std::exit((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? 0 : 1);
            }
            std::exit(2);  // the log file is not open at all
        },
        ExitedWithCode(0), "");
}

TEST(MillisecondClock, MonotonicMilliseconds)
{
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    // The clock is the monotonic clock in milliseconds, as steady_clock is here.
    const int64_t dlSteadyBefore = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    // Read between two steady_clock readings, all in whole milliseconds, so the value must lie
    // between them, ends included.
    const int64_t dlStart = CQVTime::getCurrentTime();
    const int64_t dlSteadyAfter = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    EXPECT_GE(dlStart, dlSteadyBefore);
    EXPECT_LE(dlStart, dlSteadyAfter);

    int64_t dlPrevious = dlStart;
    for (int i = 0; i < 100000; ++i) {
        const int64_t dlNow = CQVTime::getCurrentTime();
        // Equal values are fine, as many calls fall into the same millisecond; a step back is not.
        ASSERT_GE(dlNow, dlPrevious);
        dlPrevious = dlNow;
    }
    VELT_msleep(30);
    // No upper limit, since a sleep may last longer than asked. dlStart was taken before the loop,
    // so the loop's time counts too.
    EXPECT_GE(CQVTime::getCurrentTime() - dlStart, 30);
}

}  // namespace
