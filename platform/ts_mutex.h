// The lock of the filter registry and of each filter.
#pragma once

#include <ace/Thread_Mutex.h>

// ACE's thread mutex with its operations kept out of line in the platform
// library, so that the test platform can refuse an acquisition. ACE_Guard
// drives it like any ACE lock.
class CTsMutex
{
public:
    CTsMutex() = default;
    CTsMutex(const CTsMutex&) = delete;
    CTsMutex& operator=(const CTsMutex&) = delete;

    // 0 when the lock is held, -1 when it was not acquired.
    int acquire();
    int tryacquire();
    int release();
    int remove();

private:
    ACE_Thread_Mutex m_mutex;
};
