// The plug-in as a host loads it: dlopen of the shared library and its three
// exports looked up by name. Shared by ts_play, the tests and the benchmarks.
#pragma once

#include <string>
#include <vector>

#include "channel_driver.h"

namespace tsdriver {

class PluginLibrary
{
public:
    PluginLibrary() = default;
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // Loads the first candidate that opens and exports all three entry points;
    // false with the reasons of every candidate otherwise.
    bool load(const std::vector<std::string>& candidates, std::string& error);

    // Where to look: an explicit path alone; otherwise $TS_FILE_SOURCE_PLUGIN,
    // beside the executable (the build tree), the install's library directory
    // relative to it, then the loader's search path.
    static std::vector<std::string> candidates(const std::string& explicitPath);

    // The loaded entry points; all null until load succeeds.
    const Exports& exports() const { return m_exports; }

private:
    void* m_handle = nullptr;
    Exports m_exports;
};

}  // namespace tsdriver
