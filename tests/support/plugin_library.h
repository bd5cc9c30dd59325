// The shipped plug-in as a host loads it: dlopen of the library the build made,
// and its three exports looked up by name.
#pragma once

#include <dlfcn.h>

#include <stdexcept>

#include "ts_file_source.h"

namespace tsplugin {

class PluginLibrary
{
public:
    PluginLibrary()
    {
        m_handle = dlopen(TS_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (m_handle == nullptr)
            throw std::runtime_error(dlerror());
        create = reinterpret_cast<CreateSourceFilterFn>(dlsym(m_handle, "createSourceFilter"));
        destroy = reinterpret_cast<DeleteSourceFilterFn>(dlsym(m_handle, "deleteSourceFilter"));
        control = reinterpret_cast<GetMediaOperateInstanceFn>(dlsym(m_handle, "getMediaOperateInstance"));
    }
    ~PluginLibrary() { dlclose(m_handle); }
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    CreateSourceFilterFn create = nullptr;
    DeleteSourceFilterFn destroy = nullptr;
    GetMediaOperateInstanceFn control = nullptr;

private:
    void* m_handle = nullptr;
};

}  // namespace tsplugin
