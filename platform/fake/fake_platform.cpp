// The test platform's memory, text and lock services, and its reset.
// Memory and text behave exactly as on the shipped platform; only allocation
// and lock acquisition can be made to fail.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fake_internal.h"
#include "posix/velt_posix_ops.h"
#include "ts_mutex.h"
#include "velt.h"

namespace fake {

void reset()
{
    detail::resetClock();
    detail::resetFaults();
    detail::resetFiles();
    detail::resetLog();
}

}  // namespace fake

void* VELT_malloc(uint32_t /*ulModuleID*/, uint32_t ulSize)
{
    if (fake::detail::callFails(fake::Call::Malloc))
        return nullptr;
    void* pMem = std::malloc(ulSize);
    if (pMem == nullptr)
        fake::detail::setLastError(ENOMEM);
    return pMem;
}

// Both ways of acquiring count as LockAcquire calls and fail as planned.
int CTsMutex::acquire()
{
    return fake::detail::callFails(fake::Call::LockAcquire) ? -1 : m_mutex.acquire();
}

int CTsMutex::tryacquire()
{
    return fake::detail::callFails(fake::Call::LockAcquire) ? -1 : m_mutex.tryacquire();
}

int CTsMutex::release()
{
    return m_mutex.release();
}

int CTsMutex::remove()
{
    return m_mutex.remove();
}
