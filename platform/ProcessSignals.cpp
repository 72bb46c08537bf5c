/*
 * Turns termination signals into console control events for one process-wide handler, and sets the
 * signal and file limits of the process.
 */
#include "platform/ProcessSignals.h"

#include <atomic>
#include <csignal>
#include <sys/resource.h>

namespace {

std::atomic<ConsoleControlHandler> g_handler{nullptr};

void OnSignal(int signalNumber)
{
    ConsoleControlHandler handler = g_handler.load();
    if (!handler)
        return;
    switch (signalNumber) {
    case SIGINT:
        handler(kControlEventCtrlC);
        break;
    case SIGHUP:
        handler(kControlEventClose);
        break;
    case SIGTERM:
        handler(kControlEventShutdown);
        break;
    default:
        break;
    }
}

}  // namespace

void InstallConsoleControlHandler(ConsoleControlHandler handler)
{
    // Stored before the signals are routed, so the first one delivered already finds the handler.
    g_handler.store(handler);
    struct sigaction action = {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : {SIGINT, SIGHUP, SIGTERM})
        sigaction(signalNumber, &action, nullptr);
}

bool PrepareProcess()
{
    signal(SIGPIPE, SIG_IGN);
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        // Raising the soft limit up to the hard one needs no privilege; a failure is ignored and
        // the old limit stays.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    return true;
}
