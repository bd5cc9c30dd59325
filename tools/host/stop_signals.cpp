/*
 * Takes SIGINT and SIGTERM with sigwait on a thread of its own, which needs both blocked
 * beforehand, and stores the number before waking the control loop.
 */
#include "stop_signals.h"

#include <pthread.h>

#include <csignal>
#include <cstdlib>

namespace host {
namespace {

std::atomic<int> g_signal{0};

sigset_t stopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void StopSignals::block()
{
    const sigset_t set = stopSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(ChangeSignal& changes)
    : m_thread([this, &changes] {
          waitForSignals(changes);
      })
{}

StopSignals::~StopSignals()
{
    // Set before the SIGTERM that ends sigwait, so that the loop exits without recording it as a
    // stop request.
    m_closing = true;
    ::pthread_kill(m_thread.native_handle(), SIGTERM);
    m_thread.join();
}

int StopSignals::taken()
{
    return g_signal.load();
}

void StopSignals::waitForSignals(ChangeSignal& changes)
{
    const sigset_t set = stopSignalSet();
    int signo = 0;
    while (::sigwait(&set, &signo) == 0 && !m_closing) {
        // A second SIGINT exits with 128 + 2 = 130.
        if (g_signal != 0)
            std::_Exit(128 + signo);
        g_signal = signo;
        changes.notify();
    }
}

}  // namespace host
