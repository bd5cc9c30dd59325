/*
 * Turns a list of possible library paths into one open dlopen handle and three function pointers.
 * candidates() builds the list without checking that anything exists; load() tries it in order, so
 * position in the list is priority. The object owns the handle from a successful load until its
 * destructor.
 */
#include "plugin_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace tsdriver {
namespace {

constexpr const char* kLibraryName = "libts_file_source.so.1";
// Where an installed plug-in lies, seen from the installed ts_play.
constexpr const char* kLibDirFromBinDir = TS_DRIVER_LIBDIR_FROM_BINDIR;

std::string executableDirectory()
{
    char path[PATH_MAX];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return "";
    const std::string exe(path, static_cast<size_t>(length));
    // Cuts from the last slash on: /opt/x/bin/ts_play gives /opt/x/bin.
    return exe.substr(0, exe.rfind('/'));
}

// dlsym returns an object pointer; a function pointer is what the export is.
template <typename Fn>
Fn exported(void* handle, const char* name)
{
    return reinterpret_cast<Fn>(::dlsym(handle, name));
}

}  // namespace

PluginLibrary::~PluginLibrary()
{
    // The library may be unmapped here, so filters and copied entry points must not be used
    // afterwards.
    if (m_handle)
        ::dlclose(m_handle);
}

std::vector<std::string> PluginLibrary::candidates(const std::string& explicitPath)
{
    if (!explicitPath.empty())
        return {explicitPath};
    std::vector<std::string> result;
    // A variable that is set but empty counts as unset.
    if (const char* fromEnvironment = std::getenv("TS_FILE_SOURCE_PLUGIN"); fromEnvironment && *fromEnvironment)
        result.emplace_back(fromEnvironment);
    const std::string dir = executableDirectory();
    if (!dir.empty()) {
        result.push_back(dir + "/" + kLibraryName);
        result.push_back(dir + "/" + kLibDirFromBinDir + "/" + kLibraryName);
    }
    result.emplace_back(kLibraryName);
    return result;
}

bool PluginLibrary::load(const std::vector<std::string>& candidatePaths, std::string& error)
{
    error.clear();
    for (const auto& candidate : candidatePaths) {
        // RTLD_NOW makes unresolved symbols fail here, where the next candidate can still be
        // tried, instead of at a later call.
        void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            error += "\n  " + std::string(::dlerror());
            continue;
        }
        const Exports found{exported<CreateSourceFilterFn>(handle, "createSourceFilter"),
                            exported<DeleteSourceFilterFn>(handle, "deleteSourceFilter"),
                            exported<GetMediaOperateInstanceFn>(handle, "getMediaOperateInstance")};
        if (found.createSourceFilter && found.deleteSourceFilter && found.getMediaOperateInstance) {
            m_exports = found;
            m_handle = handle;
            return true;
        }
        // Reasons accumulate, so error can be non-empty even when a later candidate loads; only
        // the return value tells success.
        error += "\n  " + candidate +
                 ": does not export createSourceFilter, deleteSourceFilter and "
                 "getMediaOperateInstance";
        ::dlclose(handle);
    }
    m_exports = Exports{};
    return false;
}

}  // namespace tsdriver
