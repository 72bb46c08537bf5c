/*
 * Runs the driver as a service and gives the command line its calls to install, start, stop and
 * remove that service. ServiceMain registers the control handler, reports its progress, starts the
 * application threads and then polls the running flag until the driver ends. Controls arrive in
 * ServiceCtrlHandler, which changes the pause flag or asks for the exit. The two sides meet in
 * process-wide atomics: the status handle, the pause flag, the exit request and the state last
 * reported. A failed operation leaves its error code behind, and ServiceFailureText turns that
 * into a line for the user.
 */
#include "app/ServiceControl.h"

#include <cerrno>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <unistd.h>

#include "app/ProcessGlobals.h"
#include "app/ServiceBuildMain.h"
#include "platform/ServiceManager.h"
#include "platform/Sleep.h"

namespace {

// ServiceMain polls at the longer interval, so it may notice the driver's end up to a second late;
// the waits that callers block on use the shorter one.
constexpr int kDriverPollMilliseconds = 100;
constexpr int kServicePollMilliseconds = 1000;

std::atomic<ServiceStatusHandle> g_statusHandle{0};
std::atomic<int> pausedFlag{0};
// Starts as stopped, so ReportedServiceState gives that until a first report succeeds.
std::atomic<uint32_t> g_reportedState{kServiceStopped};
// The last failure of a service operation and the process it concerned.
std::atomic<int> g_lastError{0};
// 0 means that no particular process was concerned.
std::atomic<int> g_lastProcessId{0};

// The default of 0 wipes the process id of an earlier failure, so a later message cannot name a
// stale process. Success clears nothing, so the stored error has a meaning only after an operation
// has failed.
void NoteFailure(int error, int processId = 0)
{
    g_lastError.store(error);
    g_lastProcessId.store(processId);
}

// Has no time limit and requests nothing itself: callers store exitRequest first, or the wait
// lasts until the driver ends of its own accord. Returns at once in a process where no driver
// runs.
void WaitForDriverEnd()
{
    while (applicationRunning.load())
        SleepMilliseconds(kDriverPollMilliseconds);
}

}  // namespace

int RegisterServiceControlHandler()
{
    int error = 0;
    ServiceStatusHandle handle = RegisterServiceCtrlHandler(kServiceName, &ServiceCtrlHandler, &error);
    // Stored even when it is 0, which later keeps ReportServiceStopped from reporting without a
    // handle.
    g_statusHandle.store(handle);
    if (!handle)
        NoteFailure(error);
    return handle != 0;
}

void ServiceMain(int, char**)
{
    if (!RegisterServiceControlHandler()) {
        ReportServiceStopped(static_cast<uint32_t>(g_lastError.load()), 0);
        return;
    }
    // The check point rises from 1 to 2 to show progress; the second report is not tried when the
    // first one fails.
    if (!ReportServiceStatus(kServiceStartPending, 0, 0, 1, 5000) ||
        !ReportServiceStatus(kServiceStartPending, 0, 0, 2, 1000)) {
        ReportServiceStopped(static_cast<uint32_t>(g_lastError.load()), 0);
        return;
    }
    // A service starts in "/"; the working files that go by their bare names
    // (the random seed) belong in the registered home directory instead.
    if (ReadWorkingDirectory() && HomeDirectory()[0] != '\0' && chdir(HomeDirectory()) != 0) {
        // Not fatal: the seed file then stays in "/".
    }
    // The running flag is set before the driver starts, so the polling loop below cannot mistake a
    // driver that is still starting for one that has ended.
    StartApplicationThreads();
    if (!ReportServiceStatus(kServiceRunning, 0, 0, 0, 0)) {
        ReportServiceStopped(static_cast<uint32_t>(g_lastError.load()), 0);
        return;
    }
    while (applicationRunning.load())
        SleepMilliseconds(kServicePollMilliseconds);
    // A driver that failed ends the service with its code as the service's own.
    ReportServiceStopped(0, static_cast<uint32_t>(DriverExitCode()));
}

void ServiceCtrlHandler(uint32_t control)
{
    switch (control) {
    case kServiceControlStop:
        // Reported before StopService, which blocks until the driver has ended. ServiceMain sends
        // the final stopped report once its loop sees the running flag drop.
        ReportServiceStatus(kServiceStopPending, 0, 0, 1, 5000);
        StopService();
        return;
    case kServiceControlPause:
        // A pause that arrives when already paused, or with no driver running, breaks out and
        // repeats the state last reported.
        if (applicationRunning.load() && !IsPaused()) {
            ReportServiceStatus(kServicePausePending, 0, 0, 1, 1000);
            SetPausedFlag();
            ReportServiceStatus(kServicePaused, 0, 0, 0, 0);
            return;
        }
        break;
    case kServiceControlContinue:
        if (applicationRunning.load() && IsPaused()) {
            ReportServiceStatus(kServiceContinuePending, 0, 0, 1, 1000);
            ClearPausedFlag();
            ReportServiceStatus(kServiceRunning, 0, 0, 0, 0);
            return;
        }
        break;
    case kServiceControlInterrogate:
        ReportServiceStatus(kServiceRunning, 0, 0, 0, 0);
        return;
    case kServiceControlShutdown:
        return;
    default:
        break;
    }
    // A control that does not apply now leaves the service as it is.
    ReportServiceStatus(g_reportedState.load(), 0, 0, 0, 0);
}

int ReportServiceStatus(uint32_t state, uint32_t win32ExitCode, uint32_t serviceSpecificCode, uint32_t checkPoint,
                        uint32_t waitHint)
{
    ServiceStatus status;
    status.serviceType = kServiceWin32OwnProcess;
    status.currentState = state;
    // No control is accepted while the start is pending; every other state offers all three.
    status.controlsAccepted =
        state == kServiceStartPending ? 0 : kServiceAcceptStop | kServiceAcceptPauseContinue | kServiceAcceptShutdown;
    // A service-specific code of 3 sends kErrorServiceSpecificError together with 3; a code of 0
    // sends win32ExitCode unchanged.
    status.win32ExitCode = serviceSpecificCode != 0 ? kErrorServiceSpecificError : win32ExitCode;
    status.serviceSpecificExitCode = serviceSpecificCode;
    status.checkPoint = checkPoint;
    status.waitHint = waitHint;
    int error = 0;
    if (SetServiceStatus(g_statusHandle.load(), status, &error)) {
        // Changed after success only, so a refused report leaves the earlier state in place.
        g_reportedState.store(state);
        return 1;
    }
    NoteFailure(error);
    StopService();
    return 0;
}

void ReportServiceStopped(uint32_t win32ExitCode, uint32_t serviceSpecificCode)
{
    // Request, wait, report, in this order: stopped must not be announced while the driver still
    // runs.
    exitRequest.store(1);
    WaitForDriverEnd();
    if (g_statusHandle.load()) {
        ReportServiceStatus(kServiceStopped, win32ExitCode, serviceSpecificCode, 0, 0);
        SleepMilliseconds(100);
    }
}

uint32_t ReportedServiceState()
{
    return g_reportedState.load();
}

// In a command-line process no driver runs, so the wait ends at once and just the control is sent.
// Accepting the control is not the same as having stopped; WaitForServiceStopped checks for that.
int StopService()
{
    exitRequest.store(99);
    WaitForDriverEnd();
    ServiceManager manager;
    ServiceStatus status;
    if (manager.ControlService(kServiceName, kServiceControlStop, &status))
        return 1;
    NoteFailure(manager.LastError(), status.processId);
    return 0;
}

// The state is queried before the limit is tested, so a limit of 0 still makes one query. With 250
// the queries come after 0, 100, 200 and 300 ms of sleep, and the last one gives up. Time spent in
// the queries is not counted.
int WaitForServiceStopped(int milliseconds)
{
    ServiceManager manager;
    for (int waited = 0;; waited += kDriverPollMilliseconds) {
        ServiceStatus status;
        if (!manager.QueryServiceStatus(kServiceName, &status)) {
            NoteFailure(manager.LastError());
            return 0;
        }
        if (status.currentState == kServiceStopped)
            return 1;
        if (waited >= milliseconds) {
            NoteFailure(kErrorServiceRequestTimeout, status.processId);
            return 0;
        }
        SleepMilliseconds(kDriverPollMilliseconds);
    }
}

void SetPausedFlag()
{
    pausedFlag.store(1);
}

void ClearPausedFlag()
{
    pausedFlag.store(0);
}

int IsPaused()
{
    return pausedFlag.load();
}

int IsServiceInstalled()
{
    ServiceManager manager;
    if (manager.ServiceExists(kServiceName))
        return 1;
    NoteFailure(manager.LastError());
    return 0;
}

int InstallService(uint32_t startType)
{
    ServiceConfig config;
    config.name = kServiceName;
    config.displayName = kServiceDisplayName;
    // The service is registered to run this same program.
    config.imagePath = ServiceManager::OwnProgramPath();
    config.serviceType = kServiceWin32OwnProcess;
    config.startType = startType;
    config.errorControl = kServiceErrorNormal;
    ServiceManager manager;
    if (!manager.CreateService(config)) {
        NoteFailure(manager.LastError());
        return 0;
    }
    // The service is installed even when its description cannot be set.
    manager.ChangeServiceDescription(kServiceName, kServiceDescription);
    return 1;
}

int UninstallService(const char* name)
{
    ServiceManager manager;
    if (!manager.ServiceExists(name)) {
        NoteFailure(manager.LastError());
        return 0;
    }
    ServiceStatus status;
    // The result is ignored because the service may not be running; deletion is tried either way.
    manager.ControlService(name, kServiceControlStop, &status);
    if (manager.DeleteService(name))
        return 1;
    NoteFailure(manager.LastError());
    return 0;
}

int StartServiceByName(const char* name)
{
    ServiceManager manager;
    if (manager.StartService(name))
        return 1;
    NoteFailure(manager.LastError());
    return 0;
}

std::string ServiceFailureText()
{
    char text[256];
    int error = g_lastError.load();
    switch (error) {
    case kErrorFileNotFound:
        return "The service's program file was not found";
    case kErrorAccessDenied:
        return "Access to the service records or to the service's process was denied";
    case kErrorRegistryCorrupt:
        return "The key store file cannot be read";
    case kErrorServiceRequestTimeout:
        return "The service did not answer in time";
    case kErrorServiceAlreadyRunning:
        return "The service is already running";
    case kErrorServiceDoesNotExist:
        return "The service is not installed";
    case kErrorServiceCannotAcceptControl:
        return "The service is starting or stopping and cannot take the request now";
    case kErrorServiceNotActive:
        return "The service is not running";
    case kErrorProcessAborted:
        // One error code covers two cases, told apart by the process id: an id above 0 is a
        // recorded process that turned out to be another program.
        if (g_lastProcessId.load() > 0) {
            snprintf(text, sizeof text,
                     "Process %d recorded for the service is another program; it was not signalled",
                     g_lastProcessId.load());
            return text;
        }
        return "The service's process ended unexpectedly";
    case kErrorServiceExists:
        return "The service is already installed";
    default:
        snprintf(text, sizeof text, "Service manager error %d", error);
        return text;
    }
}
