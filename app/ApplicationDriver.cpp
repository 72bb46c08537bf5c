#include "app/ApplicationDriver.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "app/Application.h"
#include "app/ProcessGlobals.h"
#include "platform/ConsoleKeys.h"
#include "platform/ProcessSignals.h"
#include "platform/Sleep.h"
#include "runtime/LogLevel.h"
#include "web/HttpText.h"

namespace {

constexpr int kPollMilliseconds = 750;

void Say(const char* text)
{
    fputs(text, stdout);
    fflush(stdout);
}

void MakeCurrent(CApplication* application)
{
    currentApplication.store(application);
    SetCurrentApplicationLog(application);
}

// Deletes the application (its destructor performs the ordered shutdown) and
// forgets it at once, so nobody reaches a deleted object through the globals.
void DeleteCurrent()
{
    CApplication* application = currentApplication.load();
    delete application;
    MakeCurrent(nullptr);
}

// Creates and initialises a new application object; null when that fails.
CApplication* CreateApplication(const char* homeDirectory, CPropertyStore* optionStore, bool restarted)
{
    auto* application = new CApplication();
    MakeCurrent(application);
    if (application->Initialize(homeDirectory, optionStore, restarted))
        return application;
    DeleteCurrent();
    return nullptr;
}

void PrintHelp()
{
    Say("Type r to restart the program\n"
        "Type x to exit the program\n"
        "Type v to dump the current session states to the log file\n"
        "Type k to toggle the data capture\n"
        "Type l to toggle the logging level\n"
        "\n");
}

// Acts on one key; false when the key asks the program to end.
bool HandleKey(int key, const char* homeDirectory, CPropertyStore* optionStore)
{
    CApplication* application = currentApplication.load();
    char line[128];
    switch (tolower(key)) {
    case 'h':
        PrintHelp();
        break;
    case 'k': {
        int wasOn = application->ToggleCapture(false);
        snprintf(line, sizeof line, "Data capturing turned %s.\n", wasOn ? "OFF" : "ON");
        Say(line);
        break;
    }
    case 'l': {
        const char* before = application->GetLogLevelName();
        application->CycleLogLevel();
        snprintf(line, sizeof line, "Changed logging level from %s to %s\n", before, application->GetLogLevelName());
        Say(line);
        break;
    }
    case 'r':
        RestartApplication(true, homeDirectory, optionStore);
        break;
    case 'v':
        snprintf(line, sizeof line, "State dump to log file completed. %d active sessions.\n",
                 application->DumpProgramState());
        Say(line);
        break;
    case 'x':
        return false;
    default:
        break;
    }
    return true;
}

void ServeInteractive(const char* homeDirectory, CPropertyStore* optionStore)
{
    ConsoleKeys::Open();
    for (;;) {
        Say("Type command or h for help\n");
        if (exitRequest.load())
            return;
        while (!restartRequested.load() && !ConsoleKeys::KeyWaiting()) {
            SleepMilliseconds(kPollMilliseconds);
            if (exitRequest.load())
                return;
        }
        if (restartRequested.load()) {
            RestartApplication(true, homeDirectory, optionStore);
            continue;
        }
        if (!HandleKey(ConsoleKeys::ReadKey(), homeDirectory, optionStore))
            return;
    }
}

void ServeNonInteractive(const char* homeDirectory, CPropertyStore* optionStore)
{
    while (!exitRequest.load()) {
        if (restartRequested.load())
            RestartApplication(false, homeDirectory, optionStore);
        else
            SleepMilliseconds(kPollMilliseconds);
    }
}

}  // namespace

int ConsoleCtrlHandler(int event)
{
    switch (event) {
    case kControlEventCtrlC:
        exitRequest.store(2);
        return 1;
    case kControlEventClose:
        exitRequest.store(3);
        return 1;
    case kControlEventBreak:
        exitRequest.store(4);
        return 0;
    case kControlEventLogoff:
        exitRequest.store(5);
        return 0;
    case kControlEventShutdown:
        exitRequest.store(6);
        return 0;
    default:
        exitRequest.store(event + 100);
        return 0;
    }
}

int RunApplication(bool interactive, const char* homeDirectory, CPropertyStore* optionStore)
{
    applicationRunning.store(1);
    exitRequest.store(0);
    restartRequested.store(0);
    if (!PrepareProcess()) {
        Say("Unable to initialize Windows sockets\n");
        applicationRunning.store(0);
        return 1;
    }
    if (interactive)
        InstallConsoleControlHandler(&ConsoleCtrlHandler);
    InitHttpTables();

    CApplication* application = CreateApplication(homeDirectory, optionStore, false);
    if (!application) {
        applicationRunning.store(0);
        return 1;
    }
    if (!application->Start("Application"))
        application->Log(LOG_ERROR, "Unable to start application thread");

    if (interactive)
        ServeInteractive(homeDirectory, optionStore);
    else
        ServeNonInteractive(homeDirectory, optionStore);

    if (interactive)
        Say("Closing down...\n");
    DeleteCurrent();
    CThread::CleanupAll();
    ConsoleKeys::Restore();
    applicationRunning.store(0);
    return 0;
}

void RestartApplication(bool interactive, const char* homeDirectory, CPropertyStore* optionStore)
{
    CApplication* application = currentApplication.load();
    application->Log(LOG_CRITICAL, "Initiating application restart procedure");
    if (interactive)
        Say("Restarting...\n");
    if (!application->ValidateConfigFile()) {
        if (interactive)
            Say("Configuration file contains errors. Restart cancelled\n");
        restartRequested.store(0);
        return;
    }
    DeleteCurrent();
    application = CreateApplication(homeDirectory, optionStore, true);
    if (!application) {
        applicationRunning.store(0);
        ConsoleKeys::Restore();
        exit(1);
    }
    restartRequested.store(0);
    if (!application->Start("Application"))
        application->Log(LOG_ERROR, "Unable to start application thread");
    if (interactive)
        Say("Restart completed\n");
}
