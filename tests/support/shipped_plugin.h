// The plug-in library this build made, loaded as a host loads it.
#pragma once

#include <stdexcept>
#include <string>

#include "plugin_library.h"

namespace tsplugin {

class ShippedPlugin : public tsdriver::PluginLibrary
{
public:
    ShippedPlugin()
    {
        std::string error;
        if (!load({TS_PLUGIN_PATH}, error))
            throw std::runtime_error(error);
    }
};

}  // namespace tsplugin
