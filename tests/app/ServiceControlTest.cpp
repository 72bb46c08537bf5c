/*
 * Sends a scripted list of controls to the service control handler and checks what each one leaves
 * behind, then covers stop, start and uninstall requests that are refused. SetUp points the key
 * store at a temporary folder and installs the service there, so that reported states can be read
 * back as recorded values. The main test fills g_steps, the dispatcher runs HandlerWalk, and
 * HandlerWalk leaves its readings in g_observed and the g_stopped values, which are checked once
 * the dispatcher has returned. TearDown resets the process-wide flags and environment variables
 * that the next test would otherwise inherit.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "app/ProcessGlobals.h"
#include "app/ServiceControl.h"
#include "platform/KeyStore.h"
#include "platform/ServiceManager.h"

namespace {

constexpr char kRecordKey[] = "SYSTEM\\CurrentControlSet\\Services\\DVQuillarchService";

uint32_t Recorded(const char* name)
{
    KeyStore store;
    // A lookup that leaves this untouched shows up as 0xFFFFFFFF, which is easier to tell from a
    // recorded value than zero would be.
    uint32_t value = 0xFFFFFFFF;
    store.GetDword(kRecordKey, name, &value);
    return value;
}

struct Step {
    const char* what;
    int driverRunning;
    uint32_t control;
    uint32_t stateAfter;
    int pausedAfter;
};

// What the handler did, step by step, while it ran inside the dispatcher.
struct Observed {
    uint32_t state;
    int paused;
    int exitRequest;
};

// The dispatcher is given a plain function without a context argument, so the script and the
// results travel through these globals.
std::vector<Step> g_steps;
std::vector<Observed> g_observed;
bool g_registered = false;
uint32_t g_stoppedState = 0;
uint32_t g_stoppedWin32 = 0;
uint32_t g_stoppedSpecific = 0;

void HandlerWalk(int, char**)
{
    g_registered = RegisterServiceControlHandler() == 1;
    ReportServiceStatus(kServiceRunning, 0, 0, 0, 0);
    for (const Step& step : g_steps) {
        // This has to be set before the control is sent, because a pause depends on it: with 0 the
        // service stays running, with 1 it becomes paused.
        applicationRunning.store(step.driverRunning);
        ServiceCtrlHandler(step.control);
        g_observed.push_back({Recorded("CurrentState"), IsPaused(), exitRequest.load()});
    }
    applicationRunning.store(0);
    // A driver that ended with code 3 ends the service with that code as its own.
    ReportServiceStopped(0, 3);
    g_stoppedState = Recorded("CurrentState");
    g_stoppedWin32 = Recorded("Win32ExitCode");
    g_stoppedSpecific = Recorded("ServiceSpecificExitCode");
}

class ServiceControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv(KeyStore::kPathVariable, m_dir.Path("registry").c_str(), 1);
        ASSERT_EQ(InstallService(kServiceDemandStart), 1);
    }
    void TearDown() override
    {
        unsetenv(KeyStore::kPathVariable);
        unsetenv(kServiceMarkerVariable);
        applicationRunning.store(0);
        exitRequest.store(0);
        ClearPausedFlag();
    }

    test_support::TempDir m_dir;
};

TEST_F(ServiceControlTest, HandlerFollowsTheTableAndLeavesOtherControlsHarmless)
{
    // Each step starts from the state the previous one left, so the order matters. The pause
    // without a driver is sent while running, and the next step repeats it with a driver, so the
    // different result comes from that flag.
    g_steps = {
        {"pause", 1, kServiceControlPause, kServicePaused, 1},
        {"pause while paused", 1, kServiceControlPause, kServicePaused, 1},
        {"outside the table", 1, 200, kServicePaused, 1},
        {"shutdown", 1, kServiceControlShutdown, kServicePaused, 1},
        {"continue", 1, kServiceControlContinue, kServiceRunning, 0},
        {"continue while running", 1, kServiceControlContinue, kServiceRunning, 0},
        {"pause without a driver", 0, kServiceControlPause, kServiceRunning, 0},
        {"pause again", 1, kServiceControlPause, kServicePaused, 1},
        {"interrogate while paused", 1, kServiceControlInterrogate, kServiceRunning, 1},
        {"continue after interrogate", 1, kServiceControlContinue, kServiceRunning, 0},
        // The stop control's own request to the manager finds the service
        // stopping and is refused, so nothing loops.
        {"stop", 0, kServiceControlStop, kServiceStopPending, 0},
    };
    g_observed.clear();
    setenv(kServiceMarkerVariable, kServiceName, 1);
    int error = 0;
    ASSERT_TRUE(StartServiceCtrlDispatcher(kServiceName, &HandlerWalk, &error));
    EXPECT_TRUE(g_registered);
    // A mismatch has to end the test here, since the loop uses one index for both lists.
    ASSERT_EQ(g_observed.size(), g_steps.size());
    for (size_t i = 0; i < g_steps.size(); ++i) {
        const Step& step = g_steps[i];
        EXPECT_EQ(g_observed[i].state, step.stateAfter) << step.what;
        EXPECT_EQ(g_observed[i].paused, step.pausedAfter) << step.what;
        // Only the stop control asks the driver to end.
        EXPECT_EQ(g_observed[i].exitRequest, step.control == kServiceControlStop ? 99 : 0) << step.what;
    }
    EXPECT_EQ(g_stoppedState, kServiceStopped);
    // 1066 is the Win32 code saying that the service-specific field holds the real error, here the
    // 3 given to ReportServiceStopped.
    EXPECT_EQ(g_stoppedWin32, 1066u);
    EXPECT_EQ(g_stoppedSpecific, 3u);
    EXPECT_EQ(ReportedServiceState(), kServiceStopped);
}

TEST_F(ServiceControlTest, StopOfAServiceThatIsNotRunningIsRefusedWithItsReason)
{
    EXPECT_EQ(StopService(), 0);
    EXPECT_EQ(ServiceFailureText(), "The service is not running");
    EXPECT_EQ(StartServiceByName("NoSuchService"), 0);
    EXPECT_EQ(ServiceFailureText(), "The service is not installed");
    // The refused requests above leave the installation from SetUp in place. The first uninstall
    // removes it, which is why the second returns 0.
    EXPECT_EQ(IsServiceInstalled(), 1);
    EXPECT_EQ(UninstallService(kServiceName), 1);
    EXPECT_EQ(IsServiceInstalled(), 0);
    EXPECT_EQ(UninstallService(kServiceName), 0);
}

}  // namespace
