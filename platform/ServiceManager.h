#pragma once
#include <cstdint>
#include <string>

#include "platform/KeyStore.h"

// The Linux stand-in for the service control manager. Service records live in
// the key store under kServicesKey\<name>: the registration (DisplayName,
// Description, ImagePath, Type, Start, ErrorControl) and the status that the
// running service last reported (CurrentState, Win32ExitCode,
// ServiceSpecificExitCode, CheckPoint, WaitHint, ControlsAccepted,
// ProcessId). A start runs the program detached, with a minimal environment
// that carries a marker naming the service; controls are signals to the
// process recorded for the service (SIGTERM stop, SIGUSR1 pause, SIGUSR2
// continue), sent only after /proc/PID/exe was found to be the ImagePath.
// Failures carry the Windows error numbers below.

constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";
// Names the service that the started process is to run.
constexpr char kServiceMarkerVariable[] = "QUILLARCH_SERVICE_NAME";

constexpr uint32_t kServiceWin32OwnProcess = 0x10;
constexpr uint32_t kServiceAutoStart = 2;
constexpr uint32_t kServiceDemandStart = 3;
constexpr uint32_t kServiceErrorNormal = 1;

// Service states.
constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;
constexpr uint32_t kServiceContinuePending = 5;
constexpr uint32_t kServicePausePending = 6;
constexpr uint32_t kServicePaused = 7;

// Controls.
constexpr uint32_t kServiceControlStop = 1;
constexpr uint32_t kServiceControlPause = 2;
constexpr uint32_t kServiceControlContinue = 3;
constexpr uint32_t kServiceControlInterrogate = 4;
constexpr uint32_t kServiceControlShutdown = 5;

// Controls accepted.
constexpr uint32_t kServiceAcceptStop = 0x1;
constexpr uint32_t kServiceAcceptPauseContinue = 0x2;
constexpr uint32_t kServiceAcceptShutdown = 0x4;

// Error numbers.
constexpr int kErrorFileNotFound = 2;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorInvalidHandle = 6;
constexpr int kErrorGenFailure = 31;
constexpr int kErrorInvalidParameter = 87;
constexpr int kErrorRegistryCorrupt = 1015;
constexpr int kErrorInvalidServiceControl = 1052;
constexpr int kErrorServiceRequestTimeout = 1053;
constexpr int kErrorServiceNoThread = 1054;
constexpr int kErrorServiceAlreadyRunning = 1056;
constexpr int kErrorServiceDoesNotExist = 1060;
constexpr int kErrorServiceCannotAcceptControl = 1061;
constexpr int kErrorServiceNotActive = 1062;
constexpr int kErrorFailedServiceControllerConnect = 1063;
constexpr int kErrorServiceSpecificError = 1066;
// The process recorded for the service has ended, or its number now belongs
// to another program.
constexpr int kErrorProcessAborted = 1067;
constexpr int kErrorServiceExists = 1073;
constexpr int kErrorServiceNotInExe = 1083;

struct ServiceConfig {
    std::string name;
    std::string displayName;
    std::string imagePath;  // absolute path of the program
    uint32_t serviceType = kServiceWin32OwnProcess;
    uint32_t startType = kServiceDemandStart;
    uint32_t errorControl = kServiceErrorNormal;
};

struct ServiceStatus {
    uint32_t serviceType = kServiceWin32OwnProcess;
    uint32_t currentState = kServiceStopped;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
    int processId = 0;
};

// Operations on the service records. An object stands for an open handle of
// the manager; it holds no system resource.
class ServiceManager {
public:
    ServiceManager();
    explicit ServiceManager(KeyStore store);

    // The error number of the last failed operation.
    int LastError() const { return m_error; }

    bool CreateService(const ServiceConfig& config);
    // Sets the description of an existing service under the store's lock.
    bool ChangeServiceDescription(const char* name, const char* description);
    // True when the service's record exists.
    bool ServiceExists(const char* name);
    bool DeleteService(const char* name);
    // Starts the program detached and waits (at most 30 s) until it has
    // connected its dispatcher. Fails when the service runs already.
    bool StartService(const char* name);
    // Sends the control to the running service. The status as recorded (and
    // its process ID) is given back also on failure.
    bool ControlService(const char* name, uint32_t control, ServiceStatus* status);
    // The recorded status; a service whose recorded process has ended (or
    // whose process ID now belongs to another program) counts as stopped
    // with kErrorProcessAborted.
    bool QueryServiceStatus(const char* name, ServiceStatus* status);

    // The program file of the calling process.
    static std::string OwnProgramPath();

private:
    bool Fail(int error);
    bool ReadRecord(const char* name, ServiceConfig* config, ServiceStatus* status);
    bool ProcessRunsImage(int pid, const std::string& imagePath, bool* runs);
    bool Spawn(const ServiceConfig& config, int* pid);
    bool AwaitConnection(const char* name, int pid);

    KeyStore m_store;
    int m_error = 0;
};

// The service's side, used by the program that runs the service.
using ServiceMainFunction = void (*)(int argc, char** argv);
using ServiceControlHandler = void (*)(uint32_t control);
// 0 means no handle.
using ServiceStatusHandle = uintptr_t;

// When the marker names the service, runs `serviceMain` in a thread of its own
// and serves controls in the calling thread until it returns; true then.
// Otherwise (the program was started by hand) fails at once with
// kErrorFailedServiceControllerConnect. Call it before any other thread is
// started: the control signals are blocked in every thread.
bool StartServiceCtrlDispatcher(const char* name, ServiceMainFunction serviceMain, int* error);
// Registers the handler that the dispatcher calls for each control; 0 when no
// dispatcher runs the named service (kErrorServiceNotInExe).
ServiceStatusHandle RegisterServiceCtrlHandler(const char* name, ServiceControlHandler handler, int* error);
// Records the status in the service's record, with the calling process's ID.
// A state outside 1..7 is refused (kErrorInvalidParameter). A record that was
// deleted meanwhile (an uninstall during the run) takes no status and the
// report succeeds.
bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status, int* error);
