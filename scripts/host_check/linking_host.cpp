// A host linked with the plug-in: no channel exists before one is created.
#include <ts_file_source.h>

int main()
{
    return getMediaOperateInstance(1) == nullptr ? 0 : 1;
}
