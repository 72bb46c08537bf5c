/*
 * Tests service records, the controls sent to service processes and the dispatcher that runs a
 * service's main function. The fixture points the key store's environment variable at a temporary
 * file, so managers built without a store, as the service main functions do, work on the same
 * records as the test. Child processes stand in for services where only a process id and program
 * path matter. For the dispatcher tests the test process itself is the service, and its main
 * function and control handler report back through one global record.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "TestSupport.h"
#include "platform/ServiceManager.h"
#include "platform/Sleep.h"

extern char** environ;

namespace {

constexpr char kName[] = "QuillarchTestService";

// A child process that is killed and reaped at the end of the test.
class Child {
public:
    // The argument makes sleep last 30 seconds, which bounds its life even if the test dies; true
    // ignores it. A failed spawn leaves the id 0, which Alive and End treat as no child.
    explicit Child(const char* program)
    {
        char* argv[] = {const_cast<char*>(program), const_cast<char*>("30"), nullptr};
        if (posix_spawn(&m_pid, program, nullptr, nullptr, argv, environ) != 0)
            m_pid = 0;
    }
    ~Child() { End(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int Pid() const { return m_pid; }
    // True while the child has neither ended nor been signalled to death.
    bool Alive() const { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }
    // Waiting after the kill reaps the child, so on return its id no longer names a process.
    // Clearing the id makes a second call, such as the destructor's, do nothing.
    void End()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = 0;
        }
    }

private:
    pid_t m_pid = 0;
};

// The registry path of the test service's record, for looking at it behind the manager's back.
std::string Key()
{
    return std::string(kServicesKey) + "\\" + kName;
}

class ServiceManagerTest : public ::testing::Test {
protected:
    // The marker is cleared too, since the dispatcher takes its presence as a sign of having been
    // started as a service.
    void SetUp() override
    {
        setenv(KeyStore::kPathVariable, m_store.Path().c_str(), 1);
        unsetenv(kServiceMarkerVariable);
    }
    void TearDown() override
    {
        unsetenv(KeyStore::kPathVariable);
        unsetenv(kServiceMarkerVariable);
    }

    bool Install(const std::string& imagePath)
    {
        ServiceConfig config;
        config.name = kName;
        config.displayName = "Test service";
        config.imagePath = imagePath;
        return m_manager.CreateService(config);
    }
    // Writes a status as a running service would have recorded it.
    void Record(uint32_t state, int pid, uint32_t accepted = kServiceAcceptStop | kServiceAcceptPauseContinue)
    {
        // The assertions need a function returning void, and a failure leaves only this helper,
        // not the calling test.
        ASSERT_TRUE(m_store.SetDword(Key().c_str(), "CurrentState", state));
        ASSERT_TRUE(m_store.SetDword(Key().c_str(), "ProcessId", static_cast<uint32_t>(pid)));
        ASSERT_TRUE(m_store.SetDword(Key().c_str(), "ControlsAccepted", accepted));
    }
    uint32_t Recorded(const char* name)
    {
        // Starts with all bits set rather than 0, because the result of the read is not checked.
        uint32_t value = 0xFFFFFFFF;
        m_store.GetDword(Key().c_str(), name, &value);
        return value;
    }

    // The directory must come first: the store's path lies in it, and the manager is built from
    // the store.
    test_support::TempDir m_dir;
    KeyStore m_store{m_dir.Path("registry")};
    ServiceManager m_manager{m_store};
};

TEST_F(ServiceManagerTest, RecordsAreCreatedOnceDescribedAndDeleted)
{
    EXPECT_FALSE(m_manager.ServiceExists(kName));
    EXPECT_EQ(m_manager.LastError(), kErrorServiceDoesNotExist);
    ASSERT_TRUE(Install("/usr/bin/true"));
    // Service names are found without regard to case, like the keys they are stored under.
    EXPECT_TRUE(m_manager.ServiceExists("quillarchtestservice"));
    EXPECT_FALSE(Install("/usr/bin/true"));
    EXPECT_EQ(m_manager.LastError(), kErrorServiceExists);
    EXPECT_TRUE(m_manager.ChangeServiceDescription(kName, "Describes"));

    std::string text;
    EXPECT_TRUE(m_store.GetString(Key().c_str(), "ImagePath", &text));
    EXPECT_EQ(text, "/usr/bin/true");
    EXPECT_TRUE(m_store.GetString(Key().c_str(), "Description", &text));
    EXPECT_EQ(text, "Describes");
    EXPECT_EQ(Recorded("Type"), kServiceWin32OwnProcess);
    EXPECT_EQ(Recorded("CurrentState"), kServiceStopped);

    EXPECT_TRUE(m_manager.DeleteService(kName));
    EXPECT_FALSE(m_manager.DeleteService(kName));
    EXPECT_EQ(m_manager.LastError(), kErrorServiceDoesNotExist);
    EXPECT_FALSE(m_manager.ChangeServiceDescription(kName, "x"));
    EXPECT_EQ(m_manager.LastError(), kErrorServiceDoesNotExist);
    // A program path must be absolute: it is run without a shell or search.
    EXPECT_FALSE(Install("true"));
    EXPECT_EQ(m_manager.LastError(), kErrorInvalidParameter);
}

TEST_F(ServiceManagerTest, ControlsReachOnlyARunningServiceOfTheRecordedProgram)
{
    ServiceStatus status;
    EXPECT_FALSE(m_manager.ControlService(kName, kServiceControlStop, &status));
    EXPECT_EQ(m_manager.LastError(), kErrorServiceDoesNotExist);

    Child sleeper("/usr/bin/sleep");
    ASSERT_GT(sleeper.Pid(), 0);
    Child finished("/usr/bin/true");
    int deadPid = finished.Pid();
    // Ended and reaped here, so deadPid is a number that was a real process but is one no longer.
    finished.End();
    // None of the children runs this path, so a live process id alone must not be enough for a
    // control to be delivered.
    ASSERT_TRUE(Install("/usr/bin/QuillarchNotThisProgram"));

    // The state, pid and accepted fields go into the record, control is what is sent, and error is
    // the refusal expected.
    struct Case {
        const char* what;
        uint32_t state;
        int pid;
        uint32_t control;
        uint32_t accepted;
        int error;
    };
    // Most rows use the live sleeper, which is the wrong program, yet only the last two expect
    // kErrorProcessAborted. The state and the accepted controls are therefore judged before the
    // program: pausing a running service that accepts only stop gives kErrorInvalidServiceControl.
    const Case cases[] = {
        {"stopped", kServiceStopped, sleeper.Pid(), kServiceControlStop, kServiceAcceptStop, kErrorServiceNotActive},
        {"no process", kServiceRunning, 0, kServiceControlStop, kServiceAcceptStop, kErrorServiceNotActive},
        {"starting", kServiceStartPending, sleeper.Pid(), kServiceControlStop, 0, kErrorServiceCannotAcceptControl},
        {"stopping", kServiceStopPending, sleeper.Pid(), kServiceControlStop, kServiceAcceptStop,
         kErrorServiceCannotAcceptControl},
        {"pause not accepted", kServiceRunning, sleeper.Pid(), kServiceControlPause, kServiceAcceptStop,
         kErrorInvalidServiceControl},
        {"not a control", kServiceRunning, sleeper.Pid(), 200, kServiceAcceptStop, kErrorInvalidServiceControl},
        {"process ended", kServiceRunning, deadPid, kServiceControlStop, kServiceAcceptStop, kErrorServiceNotActive},
        {"another program", kServiceRunning, sleeper.Pid(), kServiceControlStop, kServiceAcceptStop,
         kErrorProcessAborted},
        {"another program, paused", kServicePaused, sleeper.Pid(), kServiceControlContinue,
         kServiceAcceptPauseContinue, kErrorProcessAborted},
    };
    for (const Case& c : cases) {
        Record(c.state, c.pid, c.accepted);
        EXPECT_FALSE(m_manager.ControlService(kName, c.control, &status)) << c.what;
        EXPECT_EQ(m_manager.LastError(), c.error) << c.what;
        // The status is filled in even when the control is refused.
        EXPECT_EQ(status.processId, c.pid) << c.what;
    }
    // The other program was never signalled.
    SleepMilliseconds(100);
    // The pause above gives a wrongly sent signal time to take effect before this check.
    EXPECT_TRUE(sleeper.Alive());
}

TEST_F(ServiceManagerTest, StatusOfAServiceWhoseProcessIsGoneIsStopped)
{
    Child sleeper("/usr/bin/sleep");
    ASSERT_TRUE(Install("/usr/bin/QuillarchNotThisProgram"));
    // The recorded id belongs to a live process, but of another program, as when a system reuses
    // the id of a service that died. The query must report stopped, not trust the recorded state.
    Record(kServiceRunning, sleeper.Pid());
    ServiceStatus status;
    ASSERT_TRUE(m_manager.QueryServiceStatus(kName, &status));
    EXPECT_EQ(status.currentState, kServiceStopped);
    EXPECT_EQ(status.win32ExitCode, static_cast<uint32_t>(kErrorProcessAborted));

    // The same process as the recorded program counts as running.
    ASSERT_TRUE(m_manager.DeleteService(kName));
    char sleepPath[PATH_MAX];
    // Links are resolved because the recorded path has to match the program file the process
    // really runs.
    ASSERT_NE(realpath("/usr/bin/sleep", sleepPath), nullptr);
    ASSERT_TRUE(Install(sleepPath));
    Record(kServicePaused, sleeper.Pid());
    ASSERT_TRUE(m_manager.QueryServiceStatus(kName, &status));
    EXPECT_EQ(status.currentState, kServicePaused);
    EXPECT_EQ(status.processId, sleeper.Pid());
    // ... and may be neither started again nor left unsignalled.
    EXPECT_FALSE(m_manager.StartService(kName));
    EXPECT_EQ(m_manager.LastError(), kErrorServiceAlreadyRunning);
    EXPECT_TRUE(m_manager.ControlService(kName, kServiceControlStop, &status));
    // Allows up to 100 * 50 ms, or five seconds, for the signal to end the child. Alive polls
    // without blocking.
    for (int i = 0; i < 100 && sleeper.Alive(); ++i)
        SleepMilliseconds(50);
    EXPECT_FALSE(sleeper.Alive());
}

TEST_F(ServiceManagerTest, StartFailsWhenTheProgramDoesNotConnect)
{
    struct Case {
        const char* image;
        int error;
    };
    const Case cases[] = {
        {"/usr/bin/true", kErrorProcessAborted},  // runs, but never connects
        {"/nonexistent/QuillarchService", kErrorFileNotFound},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Install(c.image)) << c.image;
        EXPECT_FALSE(m_manager.StartService(kName)) << c.image;
        EXPECT_EQ(m_manager.LastError(), c.error) << c.image;
        // A failed start must not leave the record pending: it returns to stopped and keeps the
        // same error as the exit code.
        EXPECT_EQ(Recorded("CurrentState"), kServiceStopped) << c.image;
        EXPECT_EQ(Recorded("Win32ExitCode"), static_cast<uint32_t>(c.error)) << c.image;
        // The next round installs under the same name, which would fail while this record exists.
        // After the last round it leaves no service for the final check.
        ASSERT_TRUE(m_manager.DeleteService(kName));
    }
    EXPECT_FALSE(m_manager.StartService(kName));
    EXPECT_EQ(m_manager.LastError(), kErrorServiceDoesNotExist);
}

TEST_F(ServiceManagerTest, DispatcherFailsAtOnceWithoutTheMarker)
{
    int error = 0;
    // Static, so that the lambdas can set it without a capture.
    static std::atomic<bool> ran{false};
    EXPECT_FALSE(StartServiceCtrlDispatcher(kName, [](int, char**) { ran = true; }, &error));
    EXPECT_EQ(error, kErrorFailedServiceControllerConnect);
    // A marker naming a different service is no better than none.
    setenv(kServiceMarkerVariable, "AnotherService", 1);
    EXPECT_FALSE(StartServiceCtrlDispatcher(kName, [](int, char**) { ran = true; }, &error));
    EXPECT_FALSE(ran.load());
    // Handlers can be registered only while a dispatcher runs the service, so the handle is 0
    // here, and the made-up handle 1 below is refused as well.
    EXPECT_EQ(RegisterServiceCtrlHandler(kName, [](uint32_t) {}, &error), 0u);
    EXPECT_EQ(error, kErrorServiceNotInExe);
    EXPECT_FALSE(SetServiceStatus(1, ServiceStatus{}, &error));
}

// What the service main function of the dispatcher test saw and did.
struct DispatchRecord {
    // Counts the controls received; it may pass 8, while the array keeps just the first eight.
    std::atomic<int> count{0};
    uint32_t controls[8] = {};
    std::atomic<bool> registered{false};
    std::atomic<bool> sent{false};
    int badStateError = 0;
    bool markerGone = false;
    std::string argv0;
};
// Global because the service main function and the control handler are plain functions without a
// context argument. Both dispatcher tests use it, so values from one remain for the next.
DispatchRecord g_dispatch;

void RecordControl(uint32_t control)
{
    int index = g_dispatch.count.load();
    if (index < 8)
        g_dispatch.controls[index] = control;
    // Stored after the slot is filled, so a thread that sees the new count also sees the control.
    // Load and store are separate steps, which relies on controls arriving one at a time.
    g_dispatch.count.store(index + 1);
}

// Runs as the service's main function inside the dispatcher. It registers a handler, reports
// itself running and then sends controls to its own process through a manager, as an outside
// program would. Results go into g_dispatch for the test to check after the dispatcher returns.
void DispatchedMain(int argc, char** argv)
{
    g_dispatch.argv0 = argc > 0 ? argv[0] : "";
    // The marker must be gone by now, or programs started from the service would inherit it.
    g_dispatch.markerGone = getenv(kServiceMarkerVariable) == nullptr;
    int error = 0;
    ServiceStatusHandle handle = RegisterServiceCtrlHandler(kName, &RecordControl, &error);
    g_dispatch.registered = handle != 0;
    ServiceStatus status;
    // Zero is not a valid state; the report must be refused with an error, which the test checks
    // later.
    status.currentState = 0;
    SetServiceStatus(handle, status, &g_dispatch.badStateError);
    status.currentState = kServiceRunning;
    status.controlsAccepted = kServiceAcceptStop | kServiceAcceptPauseContinue;
    // Running has to be recorded first, with both kinds of control accepted, or the manager would
    // refuse the controls below.
    if (!SetServiceStatus(handle, status, &error))
        return;
    ServiceManager manager;
    ServiceStatus seen;
    bool sent = true;
    for (uint32_t control : {kServiceControlPause, kServiceControlContinue}) {
        // Waiting for the count to move, from 0 to 1 for pause and 1 to 2 for continue, keeps the
        // two in order. Each wait ends after at most 200 * 25 ms, five seconds, so a lost control
        // fails the test instead of hanging it.
        int before = g_dispatch.count.load();
        sent = sent && manager.ControlService(kName, control, &seen);
        for (int i = 0; i < 200 && g_dispatch.count.load() == before; ++i)
            SleepMilliseconds(25);
    }
    g_dispatch.sent = sent;
}

TEST_F(ServiceManagerTest, DispatcherRunsTheServiceAndServesItsControls)
{
    // The manager signals only a process running the recorded program, so the record must name
    // this test's own executable.
    ASSERT_TRUE(Install(ServiceManager::OwnProgramPath()));
    // Set by hand, since no manager started this process as a service.
    setenv(kServiceMarkerVariable, kName, 1);
    int error = 0;
    ASSERT_TRUE(StartServiceCtrlDispatcher(kName, &DispatchedMain, &error));
    EXPECT_TRUE(g_dispatch.registered.load());
    EXPECT_TRUE(g_dispatch.markerGone);
    EXPECT_EQ(g_dispatch.argv0, kName);
    EXPECT_EQ(g_dispatch.badStateError, kErrorInvalidParameter);
    EXPECT_TRUE(g_dispatch.sent.load());
    ASSERT_EQ(g_dispatch.count.load(), 2);
    EXPECT_EQ(g_dispatch.controls[0], kServiceControlPause);
    EXPECT_EQ(g_dispatch.controls[1], kServiceControlContinue);
    // The main function returned without reporting a stop, so its last report still stands.
    EXPECT_EQ(Recorded("CurrentState"), kServiceRunning);
    EXPECT_EQ(Recorded("ProcessId"), static_cast<uint32_t>(getpid()));
    // The handler is gone with the dispatcher.
    EXPECT_EQ(RegisterServiceCtrlHandler(kName, &RecordControl, &error), 0u);
}

// Deletes the service's record between registering the handler and the final status report, as an
// uninstall during a run would.
void ReportAfterDeletion(int, char**)
{
    int error = 0;
    ServiceStatusHandle handle = RegisterServiceCtrlHandler(kName, &RecordControl, &error);
    ServiceManager manager;
    manager.DeleteService(kName);
    ServiceStatus status;
    status.currentState = kServiceStopped;
    g_dispatch.sent = SetServiceStatus(handle, status, &error);
}

TEST_F(ServiceManagerTest, ServiceUninstalledWhileRunningReportsIntoNothing)
{
    ASSERT_TRUE(Install(ServiceManager::OwnProgramPath()));
    setenv(kServiceMarkerVariable, kName, 1);
    int error = 0;
    // The previous dispatcher test may have left this true, which would hide a failed report.
    g_dispatch.sent = false;
    ASSERT_TRUE(StartServiceCtrlDispatcher(kName, &ReportAfterDeletion, &error));
    EXPECT_TRUE(g_dispatch.sent.load());
    // The late report succeeded but did not bring the deleted key back, which a plain write of its
    // values would have done.
    EXPECT_FALSE(m_store.KeyExists(Key().c_str()));
}

}  // namespace
