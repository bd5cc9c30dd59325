// The layout of the headers this build installs.
#include "ts_file_source.h"

#include "layout_of_headers.h"

tsabi::Layout tsabi::currentLayout()
{
    return layoutOfTheseHeaders();
}
