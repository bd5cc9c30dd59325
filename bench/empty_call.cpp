/*
 * Takes a log call's arguments and returns without formatting them.
 */
#include "empty_call.h"

namespace bench {

void emptyLogCall(tagQvLogLevel, uint32_t, uint32_t, const char*, uint32_t, const char*, ...)
{}

}  // namespace bench
