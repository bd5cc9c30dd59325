// The millisecond clock: the monotonic clock, which wall-clock changes never move.
#include "qv_log.h"

#include <ctime>

int64_t CQVTime::getCurrentTime()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
