// The lock's operations, out of line so that the test platform can replace them.
#include "ts_mutex.h"

int CTsMutex::acquire()
{
    return m_mutex.acquire();
}

int CTsMutex::tryacquire()
{
    return m_mutex.tryacquire();
}

int CTsMutex::release()
{
    return m_mutex.release();
}

int CTsMutex::remove()
{
    return m_mutex.remove();
}
