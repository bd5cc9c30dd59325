// A host that loads the plug-in with dlopen, as a playback framework does, and
// creates and deletes one channel through the exports.
#include <dlfcn.h>
#include <ts_file_source.h>

#include <cstdio>

int main()
{
    void* plugin = dlopen(TS_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    // dlsym answers with an object pointer; the exports are functions.
    const auto create = reinterpret_cast<CreateSourceFilterFn>(dlsym(plugin, "createSourceFilter"));
    const auto media = reinterpret_cast<GetMediaOperateInstanceFn>(dlsym(plugin, "getMediaOperateInstance"));
    const auto destroy = reinterpret_cast<DeleteSourceFilterFn>(dlsym(plugin, "deleteSourceFilter"));
    if (create == nullptr || media == nullptr || destroy == nullptr) {
        std::fprintf(stderr, "the plug-in lacks one of its exports\n");
        return 1;
    }
    const bool created = create(3, "host check") != nullptr && media(3) != nullptr;
    const bool deleted = destroy(3) == 0 && media(3) == nullptr;
    dlclose(plugin);
    return created && deleted ? 0 : 1;
}
