// Ctrl-C and SIGTERM for ts_play: blocked in every thread and taken by a
// thread of their own, which wakes the control loop at once rather than at
// its next look; a second one ends ts_play without waiting for anything.
#pragma once

#include <atomic>
#include <thread>

#include "change_signal.h"

namespace host {

class StopSignals
{
public:
    // Before any other thread starts, so that all of them inherit the mask.
    static void block();

    explicit StopSignals(ChangeSignal& changes);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The signal taken, 0 while none came.
    static int taken();

private:
    void waitForSignals(ChangeSignal& changes);

    std::atomic<bool> m_closing{false};
    std::thread m_thread;
};

}  // namespace host
