// Fault injection: call counters and the failures and short reads planned on them.
#include <array>
#include <cerrno>
#include <map>
#include <mutex>

#include "fake_internal.h"
#include "velt.h"

namespace fake {
namespace {

// Numbers the platform calls of each kind and decides which of them fail. A test plans faults
// relative to the present, and these are stored as absolute call numbers; callFails then counts
// each call and looks its number up. The plans and counters are shared by all threads under
// g_mutex, while the last error belongs to each thread.
constexpr size_t kCallKinds = static_cast<size_t>(Call::LockAcquire) + 1;
// Call numbers start at 1, so 0 is free to mean that no lasting failure is planned.
constexpr int32_t kNoFailFrom = 0;

struct CallPlan
{
    int32_t lCalls = 0;                 // calls made since the last reset
    std::map<int32_t, int32_t> failAt;  // call number -> errno
    int32_t lFailFrom = kNoFailFrom;    // every call from this number on fails
    int32_t lFailFromErrno = 0;
};

std::mutex g_mutex;
std::array<CallPlan, kCallKinds> g_plans;
std::map<int32_t, uint32_t> g_shortReads;  // read call number -> most bytes returned

thread_local int32_t t_lLastError = 0;

CallPlan& plan(Call eCall)
{
    return g_plans[static_cast<size_t>(eCall)];
}

// The number of the n-th call from now; n below 1 means the next one.
int32_t callNumber(const CallPlan& callPlan, int32_t lNth)
{
    // With 4 calls already made, 2 gives call 6, while 1, 0 and negative values give call 5.
    return callPlan.lCalls + (lNth < 1 ? 1 : lNth);
}

}  // namespace

void failNth(Call eCall, int32_t lNth, int32_t lErrno)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    CallPlan& callPlan = plan(eCall);
    callPlan.failAt[callNumber(callPlan, lNth)] = lErrno;
}

void failFrom(Call eCall, int32_t lNth, int32_t lErrno)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    CallPlan& callPlan = plan(eCall);
    callPlan.lFailFrom = callNumber(callPlan, lNth);
    callPlan.lFailFromErrno = lErrno;
}

void shortReadNth(int32_t lNth, uint32_t ulBytes)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_shortReads[callNumber(plan(Call::Read), lNth)] = ulBytes;
}

int32_t callCount(Call eCall)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return plan(eCall).lCalls;
}

namespace detail {

bool callFails(Call eCall, uint32_t* pulReadCap)
{
    int32_t lErrno = 0;
    bool bFails = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        CallPlan& callPlan = plan(eCall);
        const int32_t lCall = ++callPlan.lCalls;
        // A single planned failure wins over a lasting one and is used up. With failAt holding 5
        // and lFailFrom at 5, call 5 takes the errno from failAt and call 6 takes lFailFromErrno.
        if (const auto it = callPlan.failAt.find(lCall); it != callPlan.failAt.end()) {
            bFails = true;
            lErrno = it->second;
            callPlan.failAt.erase(it);
        } else if (callPlan.lFailFrom != kNoFailFrom && lCall >= callPlan.lFailFrom) {
            bFails = true;
            lErrno = callPlan.lFailFromErrno;
        }
        // This runs for failing reads too, so a short read planned for the same call is used up
        // with it.
        if (pulReadCap != nullptr) {
            *pulReadCap = UINT32_MAX;
            if (const auto it = g_shortReads.find(lCall); it != g_shortReads.end()) {
                *pulReadCap = it->second;
                g_shortReads.erase(it);
            }
        }
    }
    if (bFails)
        setLastError(lErrno);
    return bFails;
}

void setLastError(int32_t lErrno)
{
    t_lLastError = lErrno;
    errno = lErrno;
}

void resetFaults()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_plans = {};
    g_shortReads.clear();
    // Only the thread that calls the reset has its last error cleared, as the variable is
    // thread-local.
    t_lLastError = 0;
}

}  // namespace detail
}  // namespace fake

int32_t VELT_getlasterr()
{
    return fake::t_lLastError;
}
