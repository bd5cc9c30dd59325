// Where the shipped library's log lines go: by default only errors reach the
// host's standard error; the environment or the host's setSourceFilterLog
// call ask for more, or send the lines elsewhere. The log's settings are the
// process's, so each case loads the library in a child forked at the call, and
// this process never loads it.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ts_file_source.h"
#include "ts_file_source_codes.h"
#include "ts_writer.h"

namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kPort = 3;

class PluginLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "fast");
        unsetenv("TS_FILE_SOURCE_LOG_LEVEL");
        unsetenv("TS_FILE_SOURCE_LOG_FILE");
        tsw::ProgrammeRecipe recipe;
        recipe.packets = 500;
        m_strRecording = m_dir.write("programme.ts", tsw::buildProgramme(recipe).bytes);
    }

    void TearDown() override
    {
        unsetenv("TS_FILE_SOURCE_LOG_LEVEL");
        unsetenv("TS_FILE_SOURCE_LOG_FILE");
    }

    // In the child: loads the library, lets the host choose its log when
    // asked, then opens a missing file (an error) and the recording (level 1
    // and 2 lines). Exits with 1 when a call did not answer as it should.
    [[noreturn]] void openTwice(bool bHostChooses, int32_t lLevel, const char* pszPath, TsLogSinkFn pfnSink,
                                void* pContext) const
    {
        void* handle = dlopen(TS_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            std::_Exit(1);
        const auto create = reinterpret_cast<CreateSourceFilterFn>(dlsym(handle, "createSourceFilter"));
        const auto destroy = reinterpret_cast<DeleteSourceFilterFn>(dlsym(handle, "deleteSourceFilter"));
        const auto setLog = reinterpret_cast<SetSourceFilterLogFn>(dlsym(handle, "setSourceFilterLog"));
        if (create == nullptr || destroy == nullptr || setLog == nullptr)
            std::_Exit(1);
        if (bHostChooses && setLog(lLevel, pszPath, pfnSink, pContext) != ts::kOk)
            std::_Exit(1);
        CISourceFilter* source = create(kPort, "log");
        source->setFilePath(m_dir.file("missing.ts"), 0);
        const bool bMissingRefused = source->openDestSource() == ts::kErrOpenFailed;
        source->setFilePath(m_strRecording, 0);
        const bool bOpened = source->openDestSource() == ts::kOk;
        destroy(kPort);
        std::exit(bMissingRefused && bOpened ? 0 : 1);
    }

    std::string logFile(const std::string& strName) const
    {
        std::ifstream log(m_dir.file(strName));
        std::stringstream text;
        text << log.rdbuf();
        return text.str();
    }

    tsw::TempDir m_dir;
    std::string m_strRecording;
};

const auto kErrorLine = HasSubstr("level=4 code=14402 ");
const auto kMilestoneLine = HasSubstr("level=2 code=0 ");
const auto kDetailLine = HasSubstr("level=1 ");

TEST_F(PluginLog, StandardErrorGetsOnlyErrorsUnlessTheEnvironmentAsks)
{
    EXPECT_EXIT(openTwice(false, 0, nullptr, nullptr, nullptr), ExitedWithCode(0),
                AllOf(kErrorLine, Not(kMilestoneLine), Not(kDetailLine)));

    setenv("TS_FILE_SOURCE_LOG_LEVEL", "2", 1);
    EXPECT_EXIT(openTwice(false, 0, nullptr, nullptr, nullptr), ExitedWithCode(0),
                AllOf(kErrorLine, kMilestoneLine, Not(kDetailLine)));

    // A file the environment names is asked for: milestones go there.
    unsetenv("TS_FILE_SOURCE_LOG_LEVEL");
    setenv("TS_FILE_SOURCE_LOG_FILE", m_dir.file("environment.log").c_str(), 1);
    EXPECT_EXIT(openTwice(false, 0, nullptr, nullptr, nullptr), ExitedWithCode(0), "");
    EXPECT_THAT(logFile("environment.log"), AllOf(kErrorLine, kMilestoneLine, Not(kDetailLine)));
}

// The host's sink: each line it gets goes to standard error behind "sink: ",
// so that a line the library wrote there itself stands out.
void echoLine(void* pContext, int32_t lLevel, uint32_t ulCode, const char* pszLine)
{
    const std::string strLine(pszLine);
    const std::string strExpected = "level=" + std::to_string(lLevel) + " code=" + std::to_string(ulCode) + " ";
    if (pContext != &kPort || strLine.find(strExpected) == std::string::npos || strLine.find('\n') != std::string::npos)
        std::fprintf(stderr, "a line that its level, code and context do not describe: ");
    std::fprintf(stderr, "sink: %s\n", pszLine);
}

TEST_F(PluginLog, TheHostsSinkGetsEachLineFromItsLevelAndTheEnvironmentIsIgnored)
{
    setenv("TS_FILE_SOURCE_LOG_LEVEL", "1", 1);
    setenv("TS_FILE_SOURCE_LOG_FILE", m_dir.file("environment.log").c_str(), 1);
    EXPECT_EXIT(openTwice(true, 2, nullptr, &echoLine, const_cast<uint32_t*>(&kPort)), ExitedWithCode(0),
                AllOf(HasSubstr("sink: "), kErrorLine, kMilestoneLine, HasSubstr("the length of the file["),
                      Not(kDetailLine), Not(HasSubstr("do not describe")),
                      Not(ContainsRegex("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2}T"))));
    EXPECT_EQ(logFile("environment.log"), "") << "the environment's file is not even opened";
}

TEST_F(PluginLog, TheHostsFileGetsTheLinesFromItsLevel)
{
    const struct
    {
        int32_t level;
        bool milestones;
    } cases[] = {{2, true}, {4, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        const std::string strName = "host" + std::to_string(c.level) + ".log";
        const std::string strPath = m_dir.file(strName);
        EXPECT_EXIT(openTwice(true, c.level, strPath.c_str(), nullptr, nullptr), ExitedWithCode(0), "");
        const std::string strLog = logFile(strName);
        EXPECT_THAT(strLog, AllOf(kErrorLine, Not(kDetailLine)));
        EXPECT_EQ(strLog.find("level=2 code=0 ") != std::string::npos, c.milestones) << strLog;
    }
}

TEST_F(PluginLog, AFileThatCannotBeOpenedIsRefusedAndTheLinesStayWhereTheyWent)
{
    const std::string strMissing = m_dir.file("missing/plugin.log");
    EXPECT_EXIT(
        {
            void* handle = dlopen(TS_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
            const auto setLog = reinterpret_cast<SetSourceFilterLogFn>(dlsym(handle, "setSourceFilterLog"));
            if (setLog == nullptr || setLog(1, strMissing.c_str(), nullptr, nullptr) != ts::kErrInvalidParam)
                std::_Exit(2);
            openTwice(false, 0, nullptr, nullptr, nullptr);
        },
        ExitedWithCode(0), AllOf(kErrorLine, Not(kMilestoneLine), Not(kDetailLine)));
}

}  // namespace
