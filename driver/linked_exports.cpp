// The entry points of the plug-in's code linked into the same program.
#include "channel_driver.h"

namespace tsdriver {

Exports linkedExports()
{
    return {&createSourceFilter, &deleteSourceFilter, &getMediaOperateInstance};
}

}  // namespace tsdriver
