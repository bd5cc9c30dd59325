// The millisecond clock, and the sleep that the pacing measures with it. Both
// live here, apart from the file services, so that a build can put a virtual
// clock under the shipped system layer.
#include "qv_log.h"

#include <cerrno>
#include <ctime>

#include "velt.h"

namespace {

constexpr long kNsPerMs = 1000000;
constexpr long kNsPerSecond = 1000000000;

}  // namespace

// The monotonic clock, which wall-clock changes never move.
int64_t CQVTime::getCurrentTime()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / kNsPerMs;
}

// Sleeps until the clock above has moved on by that many milliseconds: to the
// start of the n-th tick after the one it shows now. A caller that read the
// clock and waits for the reading at which its next step is due wakes as the
// clock reaches it, not a fraction of a millisecond later, as a sleep of a
// fixed length from the call would. The deadline is absolute, so signals
// neither cut the sleep short nor stretch it.
void VELT_msleep(uint32_t ulMilliseconds)
{
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ulMilliseconds / 1000);
    deadline.tv_nsec = deadline.tv_nsec / kNsPerMs * kNsPerMs + static_cast<long>(ulMilliseconds % 1000) * kNsPerMs;
    if (deadline.tv_nsec >= kNsPerSecond) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= kNsPerSecond;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}
