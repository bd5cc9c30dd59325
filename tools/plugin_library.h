// The plug-in as a host loads it: dlopen and its three exports.
#pragma once

#include <string>
#include <vector>

#include "ts_file_source.h"

namespace host {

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

    CreateSourceFilterFn createSourceFilter = nullptr;
    DeleteSourceFilterFn deleteSourceFilter = nullptr;
    GetMediaOperateInstanceFn getMediaOperateInstance = nullptr;

private:
    void* m_handle = nullptr;
};

}  // namespace host
