// Wakes the control thread when a channel has news for it: the channel
// finished, reached the beginning, or carried out a jump or a step. The idle
// control loop then sleeps until news or its next status line instead of
// waking every few milliseconds to look.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace host {

class ChangeSignal
{
public:
    void notify()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pending = true;
        }
        m_changed.notify_one();
    }

    // Returns at the deadline, or at once when notified since the last return.
    void waitUntil(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_until(lock, deadline, [this] {
            return m_pending;
        });
        m_pending = false;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_pending = false;
};

}  // namespace host
