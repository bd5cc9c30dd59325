// The shipped library as a host sees it: loaded with dlopen, reached only
// through its exports.

#include <dlfcn.h>

#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "shipped_plugin.h"
#include "ts_file_source.h"
#include "ts_file_source_codes.h"
#include "ts_writer.h"

namespace {

using Plugin = tsplugin::ShippedPlugin;

// A small clean programme: PAT and PMT every 50 packets, a PCR every 10 packets
// 40 ms apart, so 2000 packets span 7.96 s.
std::string writeProgramme(const tsw::TempDir& dir)
{
    // 2000 packets with a PCR in every tenth give 200 PCRs, so 199 gaps of 40 ms, or 7960 ms from
    // first to last.
    tsw::ProgrammeRecipe recipe;
    recipe.packets = 2000;
    return dir.write("programme.ts", tsw::buildProgramme(recipe).bytes);
}

TEST(Exports, LibraryExportsExactlyItsEntryPoints)
{
    // The dynamic symbol table is read from the library file itself, because dlsym can only
    // confirm names it is asked for and would not reveal an extra export.
    const std::string command = std::string("nm -D --defined-only ") + TS_PLUGIN_PATH;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> symbols;
    char line[512];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        char type = 0;
        // The scan width of 399 leaves one byte of this buffer for the terminating null, so the
        // two numbers must change together.
        char name[400];
        // "<address> <type> <name>"
        if (sscanf(line, "%*s %c %399s", &type, name) == 2)
            symbols.insert(name);
    }
    // A non-zero status means the listing itself failed, which should not be mistaken for a
    // library with missing exports.
    ASSERT_EQ(pclose(pipe), 0);
    // Comparing whole sets makes an additional symbol fail the test just as a missing one does.
    EXPECT_EQ(symbols, (std::set<std::string>{"createSourceFilter", "deleteSourceFilter", "getMediaOperateInstance",
                                              "setSourceFilterLog"}));
}

TEST(Exports, RegistryKeepsOneFilterPerPort)
{
    Plugin plugin;
    ASSERT_NE(plugin.exports().createSourceFilter, nullptr);
    ASSERT_NE(plugin.exports().deleteSourceFilter, nullptr);
    ASSERT_NE(plugin.exports().getMediaOperateInstance, nullptr);

    EXPECT_EQ(plugin.exports().getMediaOperateInstance(5), nullptr) << "a port never created has no filter";

    // The port is the key and the name is only a label, so the second call below must return this
    // pointer and leave the name as it was.
    CISourceFilter* source = plugin.exports().createSourceFilter(5, "a");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(plugin.exports().createSourceFilter(5, "b"), source) << "the same port gives the same filter";
    EXPECT_EQ(source->getFilterName(), "a") << "the first name is kept";

    CIMediaOperate* media = plugin.exports().getMediaOperateInstance(5);
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->isReadEnd(), 0);
    EXPECT_EQ(media->isReadBegin(), 0);
    std::string text = "untouched";
    EXPECT_EQ(media->getTotalTime(text), ts::kErrNotOpen) << "no file is open";
    // A failed query must not write to its output argument.
    EXPECT_EQ(text, "untouched");

    // Both sides belong to one object: a file opened through the source side
    // shows its span on the control side.
    tsw::TempDir dir;
    // The path has to be set before openDestSource, which takes no arguments.
    source->setFilePath(writeProgramme(dir), 0);
    ASSERT_EQ(source->openDestSource(), 0u);
    ASSERT_EQ(media->getTotalTime(text), 0u);
    // The total is text in whole seconds, cut rather than rounded: 7.96 s gives "7", not "8".
    EXPECT_EQ(text, "7");

    EXPECT_EQ(plugin.exports().deleteSourceFilter(77), 0) << "deleting a port without a filter";
    EXPECT_EQ(plugin.exports().getMediaOperateInstance(5), media) << "other filters are left alone";

    // The filter is deleted with its file still open. The result is 0 here as it was for the
    // unused port 77, so only the lookup that follows proves the removal. From here on source and
    // media must not be used.
    EXPECT_EQ(plugin.exports().deleteSourceFilter(5), 0);
    EXPECT_EQ(plugin.exports().getMediaOperateInstance(5), nullptr);
    // The new object may land at the old address, so the test tells it from the deleted one by its
    // name and its closed state, not by comparing pointers.
    CISourceFilter* fresh = plugin.exports().createSourceFilter(5, "c");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->getFilterName(), "c");
    EXPECT_EQ(plugin.exports().getMediaOperateInstance(5)->getTotalTime(text), ts::kErrNotOpen)
        << "a fresh filter has no file open";
    plugin.exports().deleteSourceFilter(5);
}

TEST(Exports, ExtremePortIdsAreOrdinaryIndependentKeys)
{
    Plugin plugin;
    CISourceFilter* low = plugin.exports().createSourceFilter(0, "low");
    // This is the largest 32-bit unsigned value, the same bits as -1, so it would expose a port
    // treated as signed or reserved as a marker.
    CISourceFilter* high = plugin.exports().createSourceFilter(4294967295u, "high");
    ASSERT_NE(low, nullptr);
    ASSERT_NE(high, nullptr);
    EXPECT_NE(static_cast<void*>(low), static_cast<void*>(high));
    EXPECT_EQ(low->getFilterName(), "low");
    EXPECT_EQ(high->getFilterName(), "high");
    plugin.exports().deleteSourceFilter(0);
    EXPECT_EQ(plugin.exports().getMediaOperateInstance(0), nullptr);
    ASSERT_NE(plugin.exports().getMediaOperateInstance(4294967295u), nullptr);
    EXPECT_EQ(high->getFilterName(), "high");
    plugin.exports().deleteSourceFilter(4294967295u);
}

TEST(Exports, InertSlotsAnswerZeroAlsoWithAFileOpen)
{
    Plugin plugin;
    CISourceFilter* source = plugin.exports().createSourceFilter(11, "inert");
    CIMediaOperate* media = plugin.exports().getMediaOperateInstance(11);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(media, nullptr);
    tsw::TempDir dir;
    // The first pass runs with no file, the second with one open, and the same answers are
    // expected from both.
    for (bool open : {false, true}) {
        if (open) {
            source->setFilePath(writeProgramme(dir), 0);
            ASSERT_EQ(source->openDestSource(), 0u);
        }
        // The address of this variable goes to several of the calls below. Finding 42 again at the
        // end of the pass shows that none of them left another value in it.
        int anything = 42;
        EXPECT_EQ(source->initSource(&anything), 0);
        source->setMediaInfo(&anything, 4);
        source->setStartOffset(-1);
        source->setStopOffset(1 << 30);
        EXPECT_EQ(source->control(9, &anything, nullptr), 0);
        EXPECT_EQ(source->queryStatus(nullptr), 0);
        EXPECT_EQ(media->setVolume(-7), 0);
        EXPECT_EQ(media->setPlayMode(3), 0);
        EXPECT_EQ(media->jumpByFrame(100), 0);
        media->setEventSink(&anything);
        EXPECT_EQ(anything, 42);
    }
    // The file from the second pass is still open here, so a successful query shows that the
    // offsets, volume and play mode passed above did not disturb it.
    std::string total;
    EXPECT_EQ(media->getTotalTime(total), 0u) << "the inert slots left the open file alone";
    source->releaseSource();
    plugin.exports().deleteSourceFilter(11);
}

}  // namespace
