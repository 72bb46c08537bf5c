/*
 * Runs background services on Linux behind calls modelled on the Windows service API, with the key
 * store as the meeting point of starter and service. One key per service holds its configuration
 * and its last reported status. StartService marks the record as pending, launches the image
 * through two forks and polls the record until the service has written its process ID there. In
 * the launched process StartServiceCtrlDispatcher makes that first report, runs the service's main
 * function on a thread of its own and turns the signals sent by ControlService back into control
 * codes.
 */
#include "platform/ServiceManager.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/Sleep.h"

namespace {

// With a poll every 50 ms this allows 30000 / 50 = 600 looks at the store. Only the sleeps are
// counted, so slow reads lengthen the real wait.
constexpr int kConnectWaitMilliseconds = 30000;
constexpr int kConnectPollMilliseconds = 50;
// While no signal arrives, the dispatcher notices the end of the service's main function within
// about this time. It is used as nanoseconds of a timespec, so it must stay below 1000.
constexpr int kControlWaitMilliseconds = 200;
constexpr char kServicePath[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Value names of a service record.
constexpr char kDisplayName[] = "DisplayName";
constexpr char kDescription[] = "Description";
constexpr char kImagePath[] = "ImagePath";
constexpr char kObjectName[] = "ObjectName";
constexpr char kType[] = "Type";
constexpr char kStart[] = "Start";
constexpr char kErrorControl[] = "ErrorControl";
constexpr char kCurrentState[] = "CurrentState";
constexpr char kWin32ExitCode[] = "Win32ExitCode";
constexpr char kServiceSpecificExitCode[] = "ServiceSpecificExitCode";
constexpr char kCheckPoint[] = "CheckPoint";
constexpr char kWaitHint[] = "WaitHint";
constexpr char kControlsAccepted[] = "ControlsAccepted";
constexpr char kProcessId[] = "ProcessId";

std::string ServiceKey(const char* name)
{
    return std::string(kServicesKey) + "\\" + name;
}

// Maps errno values, those of the key store included, to Windows codes. It is asked only after a
// failure, so 0, which the store leaves when an update callback refused without a reason, becomes
// a general failure too.
int WindowsErrorOf(int error)
{
    switch (error) {
    case 0:
        return kErrorGenFailure;
    case ENOENT:
        return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return kErrorAccessDenied;
    case EBADMSG:
        return kErrorRegistryCorrupt;
    default:
        return kErrorGenFailure;
    }
}

// A missing value and one of the other type both give the fallback, so an incomplete record can
// still be read.
uint32_t DwordOf(const KeyStore::Tree& tree, const std::string& key, const char* name, uint32_t fallback)
{
    const KeyStore::Value* value = tree.FindValue(key.c_str(), name);
    return value && value->type == KeyStore::ValueType::Dword ? value->number : fallback;
}

std::string StringOf(const KeyStore::Tree& tree, const std::string& key, const char* name)
{
    const KeyStore::Value* value = tree.FindValue(key.c_str(), name);
    return value && value->type == KeyStore::ValueType::String ? value->text : std::string();
}

// SetDword creates a missing key, so callers that update an existing service test KeyExists first;
// otherwise a late report would bring a deleted record back.
void WriteStatus(KeyStore::Tree& tree, const std::string& key, const ServiceStatus& status)
{
    const char* k = key.c_str();
    tree.SetDword(k, kCurrentState, status.currentState);
    tree.SetDword(k, kControlsAccepted, status.controlsAccepted);
    tree.SetDword(k, kWin32ExitCode, status.win32ExitCode);
    tree.SetDword(k, kServiceSpecificExitCode, status.serviceSpecificExitCode);
    tree.SetDword(k, kCheckPoint, status.checkPoint);
    tree.SetDword(k, kWaitHint, status.waitHint);
    tree.SetDword(k, kProcessId, static_cast<uint32_t>(status.processId));
}

// A signal number for each control that a process can be sent; 0 for others.
int SignalOfControl(uint32_t control)
{
    switch (control) {
    case kServiceControlStop:
        return SIGTERM;
    case kServiceControlPause:
        return SIGUSR1;
    case kServiceControlContinue:
        return SIGUSR2;
    default:
        return 0;
    }
}

// The inverse of SignalOfControl. The default branch stands for SIGUSR2, because ServeControls
// waits for no signals but the three that the dispatcher blocked.
uint32_t ControlOfSignal(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM:
        return kServiceControlStop;
    case SIGUSR1:
        return kServiceControlPause;
    default:
        return kServiceControlContinue;
    }
}

// Through the system calls: this C library's declarations lack C linkage.
int OpenProcessDescriptor(int pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int SignalProcessDescriptor(int pidfd, int signalNumber)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0));
}

// A process ID in /proc is not enough: a zombie keeps its entry until it is reaped, so the state
// letter decides.
bool IsProcessAlive(int pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[512];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    // The state letter follows the parenthesised command name.
    const char* end = strrchr(text, ')');
    // The last ')' is searched because a command name may contain one itself: "42 (a) b) S 1"
    // still yields S. Z is a zombie and X a dead process. Testing the space first keeps end[2]
    // inside the terminated text.
    return end && end[1] == ' ' && end[2] != 'Z' && end[2] != 'X';
}

// Messages from the two forked processes of a start to the starter.
struct SpawnMessage {
    char kind;  // 'P': the service's process ID; 'E': the errno of a failed step
    int value;
};

void Tell(int fd, char kind, int value)
{
    SpawnMessage message{kind, value};
    // Both forked processes write to the same pipe. A message this small is written in one piece,
    // so the two never mix.
    ssize_t ignored = write(fd, &message, sizeof message);
    (void)ignored;
}

// Runs in the service's process between fork and exec: only calls that are
// safe after fork in a threaded program.
[[noreturn]] void BecomeService(int reportFd, const char* image, char* const* argv, char* const* envp)
{
    if (chdir("/") != 0) {
        Tell(reportFd, 'E', errno);
        _exit(127);
    }
    // A blocked mask and ignored signals survive exec, so without this the service would inherit,
    // for example, the starter's ignored SIGPIPE. The calls for SIGKILL and SIGSTOP fail, which
    // does not matter, as their action cannot change.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber)
        sigaction(signalNumber, &fallback, nullptr);
    int null = open("/dev/null", O_RDWR);
    if (null < 0) {
        Tell(reportFd, 'E', errno);
        _exit(127);
    }
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    // When the starter ran with a standard descriptor closed, open may have returned 0, 1 or 2;
    // that descriptor is then in use and must stay open.
    if (null > STDERR_FILENO)
        close(null);
    // Nothing else the starter had open reaches the service; the report pipe
    // closes at a successful exec.
    close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    execve(image, argv, envp);
    // Reached only when execve failed, since a successful call does not return.
    Tell(reportFd, 'E', errno);
    _exit(127);
}

// The service does not inherit the starter's environment: only a search
// path, the time zone, the key store it is recorded in and the marker.
std::vector<std::string> ServiceEnvironment(const std::string& name, const std::string& storePath)
{
    std::vector<std::string> environment = {
        std::string(kServiceMarkerVariable) + "=" + name,
        std::string(KeyStore::kPathVariable) + "=" + storePath,
        kServicePath,
    };
    if (const char* zone = getenv("TZ"))
        environment.push_back(std::string("TZ=") + zone);
    return environment;
}

// Reads the forked processes' messages until the pipe ends (the service's
// exec succeeded or both processes ended); the errno of a failed step, or 0.
int ReadSpawnReport(int fd, int* pid)
{
    int error = 0;
    *pid = 0;
    SpawnMessage message;
    // The messages can come in either order: the service's process may report a failed exec before
    // the middle process reports its ID. Neither message therefore ends the loop; only the end of
    // the pipe does.
    for (;;) {
        ssize_t n = read(fd, &message, sizeof message);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != static_cast<ssize_t>(sizeof message))
            return error;
        if (message.kind == 'P')
            *pid = message.value;
        else
            error = message.value;
    }
}

// Dispatcher state of the service's process.
std::atomic<ServiceControlHandler> g_handler{nullptr};
// True only while StartServiceCtrlDispatcher runs; RegisterServiceCtrlHandler and SetServiceStatus
// refuse calls outside that span.
std::atomic<bool> g_dispatching{false};
// Written before g_dispatching is set, so a thread that sees the flag also sees the name. Its
// buffer serves as argv[0] of the service's main function and must not change while that runs.
std::string g_dispatchedName;

// Lives on the dispatcher's stack, so the dispatcher has to join the thread before it returns.
struct ServiceThreadArguments {
    ServiceMainFunction serviceMain;
    char* argv[2];
    std::atomic<bool> done{false};
};

void* ServiceThread(void* argument)
{
    auto* arguments = static_cast<ServiceThreadArguments*>(argument);
    arguments->serviceMain(1, arguments->argv);
    arguments->done.store(true);
    return nullptr;
}

void ServeControls(const sigset_t& controls, const ServiceThreadArguments& arguments)
{
    struct timespec wait = {0, kControlWaitMilliseconds * 1000000L};
    while (!arguments.done.load()) {
        siginfo_t info;
        // Takes a blocked signal off the queue without running a signal handler, so the control
        // handler runs as ordinary code on the dispatcher's thread. A timeout returns -1 and leads
        // back to the test of done.
        int signalNumber = sigtimedwait(&controls, &info, &wait);
        if (signalNumber <= 0)
            continue;
        // A control that arrives before a handler is registered is consumed and dropped.
        ServiceControlHandler handler = g_handler.load();
        if (handler)
            handler(ControlOfSignal(signalNumber));
    }
}

}  // namespace

ServiceManager::ServiceManager() = default;

ServiceManager::ServiceManager(KeyStore store) : m_store(std::move(store)) {}

// Returns false so that callers can write "return ok || Fail(...)"; a success leaves the previous
// error code in place.
bool ServiceManager::Fail(int error)
{
    m_error = error;
    return false;
}

std::string ServiceManager::OwnProgramPath()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return std::string();
    // readlink adds no terminator, so its result gives the length.
    return std::string(path, static_cast<size_t>(n));
}

bool ServiceManager::CreateService(const ServiceConfig& config)
{
    // A backslash would make the name address a nested key. The image path must be absolute
    // because the service changes to / before exec.
    if (config.name.empty() || config.name.find('\\') != std::string::npos || config.imagePath.empty() ||
        config.imagePath[0] != '/')
        return Fail(kErrorInvalidParameter);
    std::string key = ServiceKey(config.name.c_str());
    bool exists = false;
    bool ok = m_store.Update([&](KeyStore::Tree& tree, int* error) {
        // Tested inside the locked update, so of two processes creating the same name only one
        // succeeds. The flag carries the reason out, since the store's error number cannot express
        // it.
        if (tree.KeyExists(key.c_str())) {
            exists = true;
            return false;
        }
        const char* k = key.c_str();
        *error = EINVAL;
        ServiceStatus stopped;
        WriteStatus(tree, key, stopped);
        // If one setter refuses its text, the callback returns false and nothing is written, so no
        // half-filled record reaches the file.
        return tree.SetDword(k, kType, config.serviceType) && tree.SetDword(k, kStart, config.startType) &&
               tree.SetDword(k, kErrorControl, config.errorControl) &&
               tree.SetString(k, kImagePath, config.imagePath.c_str()) &&
               tree.SetString(k, kDisplayName, config.displayName.c_str()) &&
               tree.SetString(k, kObjectName, "LocalSystem");
    });
    if (exists)
        return Fail(kErrorServiceExists);
    return ok || Fail(WindowsErrorOf(m_store.LastError()));
}

bool ServiceManager::ChangeServiceDescription(const char* name, const char* description)
{
    std::string key = ServiceKey(name);
    bool missing = false;
    bool ok = m_store.Update([&](KeyStore::Tree& tree, int* error) {
        // Without this test SetString would create a service key that holds nothing but a
        // description.
        if (!tree.KeyExists(key.c_str())) {
            missing = true;
            return false;
        }
        *error = EINVAL;
        return tree.SetString(key.c_str(), kDescription, description);
    });
    if (missing)
        return Fail(kErrorServiceDoesNotExist);
    return ok || Fail(WindowsErrorOf(m_store.LastError()));
}

// False means either that the service is missing or that the store could not be read; only the
// error code tells them apart.
bool ServiceManager::ServiceExists(const char* name)
{
    KeyStore::Tree tree;
    if (!m_store.Read(&tree))
        return Fail(WindowsErrorOf(m_store.LastError()));
    return tree.KeyExists(ServiceKey(name).c_str()) || Fail(kErrorServiceDoesNotExist);
}

// Removes the record only. A running service is not signalled, and SetServiceStatus quietly drops
// its later reports.
bool ServiceManager::DeleteService(const char* name)
{
    std::string key = ServiceKey(name);
    bool missing = false;
    bool ok = m_store.Update([&](KeyStore::Tree& tree, int*) {
        missing = !tree.DeleteKey(key.c_str());
        return !missing;
    });
    if (missing)
        return Fail(kErrorServiceDoesNotExist);
    return ok || Fail(WindowsErrorOf(m_store.LastError()));
}

// Takes configuration and status from a single read, so they belong to the same write of the
// store. Missing values get defaults, such as demand start and stopped. The status is as recorded;
// whether the process still exists is for the callers to check.
bool ServiceManager::ReadRecord(const char* name, ServiceConfig* config, ServiceStatus* status)
{
    KeyStore::Tree tree;
    if (!m_store.Read(&tree))
        return Fail(WindowsErrorOf(m_store.LastError()));
    std::string key = ServiceKey(name);
    if (!tree.KeyExists(key.c_str()))
        return Fail(kErrorServiceDoesNotExist);
    config->name = name;
    config->displayName = StringOf(tree, key, kDisplayName);
    config->imagePath = StringOf(tree, key, kImagePath);
    config->serviceType = DwordOf(tree, key, kType, kServiceWin32OwnProcess);
    config->startType = DwordOf(tree, key, kStart, kServiceDemandStart);
    config->errorControl = DwordOf(tree, key, kErrorControl, kServiceErrorNormal);
    status->serviceType = config->serviceType;
    status->currentState = DwordOf(tree, key, kCurrentState, kServiceStopped);
    status->controlsAccepted = DwordOf(tree, key, kControlsAccepted, 0);
    status->win32ExitCode = DwordOf(tree, key, kWin32ExitCode, 0);
    status->serviceSpecificExitCode = DwordOf(tree, key, kServiceSpecificExitCode, 0);
    status->checkPoint = DwordOf(tree, key, kCheckPoint, 0);
    status->waitHint = DwordOf(tree, key, kWaitHint, 0);
    status->processId = static_cast<int>(DwordOf(tree, key, kProcessId, 0));
    return true;
}

// The return value says whether the question could be answered, and *runs holds the answer.
// Comparing the image guards against a process ID that now belongs to another program. The kernel
// reports the resolved path, so the recorded one must not lead through a symbolic link.
bool ServiceManager::ProcessRunsImage(int pid, const std::string& imagePath, bool* runs)
{
    *runs = false;
    if (pid <= 0 || imagePath.empty())
        return true;
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/exe", pid);
    char target[PATH_MAX];
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) {
        // A process that has ended, zombies included, is a plain "no". Only a living process whose
        // link cannot be read, for instance for lack of permission, is an error.
        if (errno == ENOENT || errno == ESRCH || !IsProcessAlive(pid))
            return true;
        return Fail(WindowsErrorOf(errno));
    }
    *runs = imagePath.size() == static_cast<size_t>(n) && memcmp(imagePath.data(), target, imagePath.size()) == 0;
    return true;
}

bool ServiceManager::QueryServiceStatus(const char* name, ServiceStatus* status)
{
    ServiceConfig config;
    if (!ReadRecord(name, &config, status))
        return false;
    // A start-pending record without a process ID belongs to a service that has not connected yet;
    // there is no process to check, so it is returned as it stands.
    if (status->currentState == kServiceStopped || status->processId <= 0)
        return true;
    bool runs = false;
    // A service that crashed leaves its last status behind. Only the caller's copy is corrected,
    // not the record, and when the process cannot be inspected the recorded status stands.
    if (ProcessRunsImage(status->processId, config.imagePath, &runs) && !runs) {
        status->currentState = kServiceStopped;
        status->controlsAccepted = 0;
        status->win32ExitCode = kErrorProcessAborted;
    }
    return true;
}

// Sends the signal and returns without waiting for its effect. *status is the record as read
// before the control, so a caller that wants the new state has to query again.
bool ServiceManager::ControlService(const char* name, uint32_t control, ServiceStatus* status)
{
    ServiceConfig config;
    if (!ReadRecord(name, &config, status))
        return false;
    int signalNumber = SignalOfControl(control);
    if (signalNumber == 0)
        return Fail(kErrorInvalidServiceControl);
    if (status->currentState == kServiceStopped || status->processId <= 0)
        return Fail(kErrorServiceNotActive);
    if (status->currentState == kServiceStartPending || status->currentState == kServiceStopPending)
        return Fail(kErrorServiceCannotAcceptControl);
    // Pause and continue share one acceptance bit; stop has its own. Both come from the service's
    // last report.
    uint32_t needed = control == kServiceControlStop ? kServiceAcceptStop : kServiceAcceptPauseContinue;
    if (!(status->controlsAccepted & needed))
        return Fail(kErrorInvalidServiceControl);

    // The descriptor pins the process: when its number is reused after the
    // check below, the signal fails instead of reaching another program.
    int pidfd = OpenProcessDescriptor(status->processId);
    if (pidfd < 0)
        return Fail(errno == ESRCH ? kErrorServiceNotActive : WindowsErrorOf(errno));
    bool runs = false;
    bool checked = ProcessRunsImage(status->processId, config.imagePath, &runs);
    bool sent = false;
    if (checked && runs) {
        sent = SignalProcessDescriptor(pidfd, signalNumber) == 0;
        if (!sent)
            m_error = errno == ESRCH ? kErrorServiceNotActive : WindowsErrorOf(errno);
    } else if (checked) {
        // A living process with another image means that the service died and its number was
        // reused.
        m_error = IsProcessAlive(status->processId) ? kErrorProcessAborted : kErrorServiceNotActive;
    }
    close(pidfd);
    return sent;
}

bool ServiceManager::StartService(const char* name)
{
    ServiceConfig config;
    ServiceStatus status;
    if (!ReadRecord(name, &config, &status))
        return false;
    bool runs = false;
    // A record that is not stopped but whose process is gone or runs another image is left over
    // from a crash, and the service may be started again.
    if (status.currentState != kServiceStopped && !ProcessRunsImage(status.processId, config.imagePath, &runs))
        return false;
    if (runs)
        return Fail(kErrorServiceAlreadyRunning);
    if (config.imagePath.empty() || config.imagePath[0] != '/')
        return Fail(kErrorFileNotFound);

    std::string key = ServiceKey(name);
    ServiceStatus pending;
    pending.currentState = kServiceStartPending;
    // Recorded before the launch, because the new process writes its own status into the same key
    // and a later write here would overwrite it.
    if (!m_store.Update([&](KeyStore::Tree& tree, int* error) {
            *error = ENOENT;
            // The service may have been deleted since ReadRecord looked.
            if (!tree.KeyExists(key.c_str()))
                return false;
            WriteStatus(tree, key, pending);
            return true;
        }))
        return Fail(WindowsErrorOf(m_store.LastError()));

    int pid = 0;
    bool started = Spawn(config, &pid) && AwaitConnection(name, pid);
    if (!started) {
        ServiceStatus stopped;
        // m_error still holds the code from Spawn or AwaitConnection. The result of the update
        // below is ignored, so the caller sees the original cause.
        stopped.win32ExitCode = static_cast<uint32_t>(m_error);
        m_store.Update([&](KeyStore::Tree& tree, int*) {
            // A service that connected late keeps what it reported.
            if (!tree.KeyExists(key.c_str()) || DwordOf(tree, key, kProcessId, 0) != 0)
                return false;
            WriteStatus(tree, key, stopped);
            return true;
        });
    }
    return started;
}

// Forks twice. The middle process opens a new session and exits at once, so the service is no
// child of the starter, which need not reap it, and as it does not lead the session it cannot pick
// up a controlling terminal. The starter learns the outcome from the pipe: an ID and no errno by
// its end means that exec succeeded.
bool ServiceManager::Spawn(const ServiceConfig& config, int* pid)
{
    // Everything the forked processes need is prepared before the fork.
    std::string storePath = m_store.Path();
    // The service runs in /, where a relative path would name another file: "data/reg" used from
    // /srv is passed on as "/srv/data/reg".
    if (!storePath.empty() && storePath[0] != '/') {
        char folder[PATH_MAX];
        if (!getcwd(folder, sizeof folder))
            return Fail(WindowsErrorOf(errno));
        storePath = std::string(folder) + "/" + storePath;
    }
    std::vector<std::string> environment = ServiceEnvironment(config.name, storePath);
    std::vector<char*> envp;
    // envp points into these strings, so the vector must stay unchanged until the fork.
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string image = config.imagePath;
    char* argv[] = {image.data(), nullptr};

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return Fail(WindowsErrorOf(errno));
    pid_t first = fork();
    if (first == 0) {
        close(report[0]);
        setsid();
        pid_t second = fork();
        if (second == 0)
            BecomeService(report[1], image.c_str(), argv, envp.data());
        Tell(report[1], second > 0 ? 'P' : 'E', second > 0 ? second : errno);
        _exit(second > 0 ? 0 : 1);
    }
    // Saved first, since close may overwrite errno.
    int forkError = errno;
    // While the starter kept its own write end open, ReadSpawnReport would never see the end of
    // the pipe.
    close(report[1]);
    if (first < 0) {
        close(report[0]);
        return Fail(WindowsErrorOf(forkError));
    }
    // Reaps the middle process. Waiting before reading cannot block it, because its small message
    // fits in the pipe's buffer.
    while (waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
    }
    int error = ReadSpawnReport(report[0], pid);
    close(report[0]);
    if (error != 0)
        return Fail(WindowsErrorOf(error));
    return *pid > 0 || Fail(kErrorGenFailure);
}

// The service connects by writing its process ID into its record, so a match with the forked ID
// ends the wait. A failed read counts as not connected yet and is tried again.
bool ServiceManager::AwaitConnection(const char* name, int pid)
{
    std::string key = ServiceKey(name);
    for (int waited = 0; waited < kConnectWaitMilliseconds; waited += kConnectPollMilliseconds) {
        KeyStore::Tree tree;
        if (m_store.Read(&tree) && DwordOf(tree, key, kProcessId, 0) == static_cast<uint32_t>(pid))
            return true;
        // Checked after the record, so a service already seen as connected counts as started even
        // if it has ended since.
        if (!IsProcessAlive(pid))
            return Fail(kErrorProcessAborted);
        SleepMilliseconds(kConnectPollMilliseconds);
    }
    return Fail(kErrorServiceRequestTimeout);
}

// Blocks until the service's main function returns. It fails at once when the marker variable does
// not name this service, ignoring case, or when a dispatcher is already running.
bool StartServiceCtrlDispatcher(const char* name, ServiceMainFunction serviceMain, int* error)
{
    const char* marker = getenv(kServiceMarkerVariable);
    if (!name || !marker || strcasecmp(marker, name) != 0 || g_dispatching.load()) {
        *error = kErrorFailedServiceControllerConnect;
        return false;
    }
    // Programs that the service starts are not services themselves.
    unsetenv(kServiceMarkerVariable);

    sigset_t controls;
    sigemptyset(&controls);
    sigaddset(&controls, SIGTERM);
    sigaddset(&controls, SIGUSR1);
    sigaddset(&controls, SIGUSR2);
    sigset_t previous;
    // Must come before the connection and before the thread is created: from then on a control may
    // arrive, and the thread inherits this mask. An unblocked SIGTERM would end the process
    // instead of waiting for sigtimedwait. Threads created earlier keep their own mask.
    pthread_sigmask(SIG_BLOCK, &controls, &previous);

    g_dispatchedName = name;
    g_dispatching.store(true);
    // Connecting tells the starter which process runs the service.
    ServiceStatus connected;
    connected.currentState = kServiceStartPending;
    int ignored = 0;
    // A failed write does not stop the service; each later report carries the process ID as well.
    SetServiceStatus(1, connected, &ignored);

    ServiceThreadArguments arguments;
    arguments.serviceMain = serviceMain;
    arguments.argv[0] = g_dispatchedName.data();
    arguments.argv[1] = nullptr;
    pthread_t thread;
    bool ok = pthread_create(&thread, nullptr, &ServiceThread, &arguments) == 0;
    if (ok) {
        ServeControls(controls, arguments);
        pthread_join(thread, nullptr);
    } else {
        *error = kErrorServiceNoThread;
    }
    // Cleared only once the thread has ended, so the service's last status report is still
    // accepted.
    g_handler.store(nullptr);
    g_dispatching.store(false);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

ServiceStatusHandle RegisterServiceCtrlHandler(const char* name, ServiceControlHandler handler, int* error)
{
    if (!name || !g_dispatching.load() || strcasecmp(name, g_dispatchedName.c_str()) != 0) {
        *error = kErrorServiceNotInExe;
        return 0;
    }
    g_handler.store(handler);
    // The process runs one service at a time, so the handle is always 1, and 0 marks a failure.
    return 1;
}

bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status, int* error)
{
    if (handle != 1 || !g_dispatching.load()) {
        *error = kErrorInvalidHandle;
        return false;
    }
    if (status.currentState < kServiceStopped || status.currentState > kServicePaused) {
        *error = kErrorInvalidParameter;
        return false;
    }
    std::string key = ServiceKey(g_dispatchedName.c_str());
    ServiceStatus recorded = status;
    // Replaces whatever the caller filled in, because AwaitConnection and ControlService rely on
    // this being the reporting process.
    recorded.processId = getpid();
    bool deleted = false;
    KeyStore store;
    bool ok = store.Update([&](KeyStore::Tree& tree, int*) {
        deleted = !tree.KeyExists(key.c_str());
        if (deleted)
            return false;
        WriteStatus(tree, key, recorded);
        return true;
    });
    // A service deleted while it runs gets success, since there is no record left to update.
    if (ok || deleted)
        return true;
    *error = WindowsErrorOf(store.LastError());
    return false;
}
