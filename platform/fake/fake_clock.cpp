// The virtual clock, moved by VELT_msleep and by the tests.
#include <atomic>
#include <mutex>

#include "fake_internal.h"
#include "posix/velt_posix_ops.h"
#include "qv_log.h"
#include "velt.h"

namespace fake {
namespace {

std::atomic<int64_t> g_dlNow{kClockStart};
std::atomic<bool> g_bRealSleep{false};
std::mutex g_sleepsMutex;
std::vector<uint32_t> g_sleeps;

}  // namespace

int64_t now()
{
    return g_dlNow.load();
}

void setNow(int64_t dlMs)
{
    g_dlNow.store(dlMs);
}

void advance(int64_t dlMs)
{
    g_dlNow.fetch_add(dlMs);
}

std::vector<uint32_t> sleeps()
{
    std::lock_guard<std::mutex> lock(g_sleepsMutex);
    return g_sleeps;
}

void setRealSleep(bool bReal)
{
    g_bRealSleep.store(bReal);
}

namespace detail {

void resetClock()
{
    g_dlNow.store(kClockStart);
    g_bRealSleep.store(false);
    std::lock_guard<std::mutex> lock(g_sleepsMutex);
    g_sleeps.clear();
}

}  // namespace detail
}  // namespace fake

int64_t CQVTime::getCurrentTime()
{
    return fake::now();
}

// The clock moves before any real sleep, so that the time the sleeper wakes to
// is already visible to other threads while it sleeps.
void VELT_msleep(uint32_t ulMilliseconds)
{
    {
        std::lock_guard<std::mutex> lock(fake::g_sleepsMutex);
        fake::g_sleeps.push_back(ulMilliseconds);
    }
    fake::advance(ulMilliseconds);
    if (fake::g_bRealSleep.load())
        velt_posix::sleepWholeMs(ulMilliseconds);
}
