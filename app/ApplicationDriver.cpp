/*
 * Runs the program's main loop around one application object at a time, which the rest of the
 * process reaches through currentApplication. RunApplication creates and starts it, then a serving
 * loop polls exitRequest and restartRequested, which the console control handler and other code
 * set from outside the loop. A restart deletes the old object before it creates the next one, so a
 * pointer taken before RestartApplication must not be used after it. When a web restart fails, the
 * configuration text saved from the old object is the way back.
 */
#include "app/ApplicationDriver.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/Application.h"
#include "app/ConfigBackups.h"
#include "app/RestartReport.h"
#include "config/ErrorList.h"
#include "app/ProcessGlobals.h"
#include "platform/ConsoleKeys.h"
#include "runtime/ApplicationLog.h"
#include "platform/ProcessSignals.h"
#include "platform/Sleep.h"
#include "runtime/LogLevel.h"
#include "web/HttpText.h"

namespace {

// Bounds the sleep between two looks at the request flags and the keyboard, and so how late an
// idle loop reacts.
constexpr int kPollMilliseconds = 750;

void Say(const char* text)
{
    fputs(text, stdout);
    // The prompt has no other flush behind it; with stdout sent to a pipe or file it would
    // otherwise sit in the buffer.
    fflush(stdout);
}

void MakeCurrent(CApplication* application)
{
    // Application and log change together; null clears both.
    currentApplication.store(application);
    SetCurrentApplicationLog(application);
}

// Deletes the application (its destructor performs the ordered shutdown) and
// forgets it at once, so nobody reaches a deleted object through the globals.
void DeleteCurrent()
{
    CApplication* application = currentApplication.load();
    // The globals still point at the object while its destructor runs, so code taking part in the
    // shutdown can reach it. Deleting null does nothing, which StartLastConfiguration relies on
    // when the new object was never set up.
    delete application;
    MakeCurrent(nullptr);
}

// Creates and initialises a new application object; null when that fails.
CApplication* CreateApplication(const char* homeDirectory, CPropertyStore* optionStore, bool restarted)
{
    auto* application = new CApplication();
    // Made current before Initialize, so code that runs during the initialisation already finds
    // the application and its log through the globals.
    MakeCurrent(application);
    if (application->Initialize(homeDirectory, optionStore, restarted))
        return application;
    DeleteCurrent();
    return nullptr;
}

// A failed start is logged and nothing more: the object stays current and the loop goes on,
// whereas StartServing reports the failure to its caller.
void StartThread(CApplication* application)
{
    if (!application->Start("Application"))
        application->Log(LOG_ERROR, "Unable to start application thread");
}

// Starts a new application object and waits until all its listeners serve;
// false with the reason when it was not initialised or something cannot serve.
bool StartServing(CApplication* application, std::string* why)
{
    // Null is an expected input here: RestartApplication passes on the result of CreateApplication
    // unchecked, and this turns it into a reason.
    if (!application) {
        *why = "the new configuration could not be set up (the log names the reason)";
        return false;
    }
    if (!application->Start("Application")) {
        *why = "the application thread could not start";
        return false;
    }
    // Blocks the polling thread; keys and exit requests wait until this returns.
    return application->WaitUntilServing(why) != 0;
}

// The configuration file goes back to the text that ran; the text it held is
// kept aside. The message says so and goes to the status page; it is logged
// at ERROR by the caller.
std::string Restore(const std::string& path, IApplicationLog* log, const std::string& lastText, const std::string& why)
{
    std::string rejectedPath;
    // An empty lastText is treated as nothing to restore, so the file is not overwritten with an
    // empty one. rejectedPath then stays empty too.
    bool restored = !lastText.empty() && RestoreConfigFile(path.c_str(), lastText, &rejectedPath, log);
    std::string message = "A restart from the web could not start the new configuration: " + why + ". ";
    message += restored ? "The configuration that ran before is back in " + path
                        : "The configuration file " + path + " could not be put back (see the log)";
    // Tested apart from restored, since the new text may have been kept aside although writing the
    // old one back failed.
    if (!rejectedPath.empty())
        message += "; the new configuration is kept in " + rejectedPath;
    return message + ".";
}

std::string ConfigPath(CApplication& application)
{
    char path[CApplication::kPathSize];
    application.GetConfigFilePath(path, sizeof path);
    return path;
}

// A restart from the web whose configuration fails the checks: the running
// application stays, and the file goes back to the text it runs with.
void GoBack(CApplication& application, const std::string& why)
{
    std::string message = Restore(ConfigPath(application), &application, application.GetLoadedConfigText(), why);
    application.Log(LOG_ERROR, "%s", message.c_str());
    SetRestartFailure(message);
}

// The new application (or none) could not serve: it is taken down, the last
// text is put back and started again. Null when even that cannot start.
CApplication* StartLastConfiguration(const std::string& path, const std::string& lastText, const std::string& why,
                                     const char* homeDirectory, CPropertyStore* optionStore)
{
    // Restore comes first because it logs through the failed application, which the next line
    // deletes; with no current application it gets a null log. The old text must also be in the
    // file before the next object is created from it.
    std::string message = Restore(path, currentApplication.load(), lastText, why);
    DeleteCurrent();
    CApplication* application = CreateApplication(homeDirectory, optionStore, true);
    if (!application)
        return nullptr;
    StartThread(application);
    // Logged only now, so that the line goes to the log of the object that keeps running.
    application->Log(LOG_ERROR, "%s", message.c_str());
    SetRestartFailure(message);
    return application;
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
    // Upper and lower case work alike; an unknown key does nothing and the loop prompts again.
    switch (tolower(key)) {
    case 'h':
        PrintHelp();
        break;
    case 'k': {
        // The result is read as the state before the toggle: nonzero means capture was on and is
        // now off.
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
        // The local pointer may refer to a deleted object after this call, so nothing below may
        // use it.
        RestartApplication(true, homeDirectory, optionStore);
        break;
    case 'v':
        // The dump itself runs while the arguments are evaluated, and its result is the session
        // count in the message.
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
        // Tested before the wait as well, so an exit requested during a command or a restart does
        // not wait for another poll or lose to a key already typed.
        if (exitRequest.load())
            return;
        while (!restartRequested.load() && !ConsoleKeys::KeyWaiting()) {
            SleepMilliseconds(kPollMilliseconds);
            if (exitRequest.load())
                return;
        }
        // A pending restart goes before a waiting key, which stays unread until the next round.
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
    // Exit wins when both flags are set, because it is tested before each restart.
    while (!exitRequest.load()) {
        if (restartRequested.load())
            RestartApplication(false, homeDirectory, optionStore);
        else
            SleepMilliseconds(kPollMilliseconds);
    }
}

}  // namespace

// Just records a nonzero code that ends the serving loop; the shutdown itself happens on the
// loop's thread. Ctrl+C and close return 1, while the other events return 0 although their request
// is stored as well. An event without a case of its own keeps its number: 9 would be stored as
// 109.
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
    // Clears requests left from an earlier run, which would end or restart this one at once.
    exitRequest.store(0);
    restartRequested.store(0);
    if (!PrepareProcess()) {
        Say("Unable to initialize Windows sockets\n");
        applicationRunning.store(0);
        return 1;
    }
    // Installed after exitRequest was cleared and before the application exists, so a Ctrl+C
    // during the set-up is kept until the loop looks.
    if (interactive)
        InstallConsoleControlHandler(&ConsoleCtrlHandler);
    InitHttpTables();

    CApplication* application = CreateApplication(homeDirectory, optionStore, false);
    if (!application) {
        applicationRunning.store(0);
        return 1;
    }
    StartThread(application);

    if (interactive)
        ServeInteractive(homeDirectory, optionStore);
    else
        ServeNonInteractive(homeDirectory, optionStore);

    if (interactive)
        Say("Closing down...\n");
    // The application shuts down before the threads are cleaned up, and applicationRunning drops
    // last, when the object is gone and the console is restored.
    DeleteCurrent();
    CThread::CleanupAll();
    ConsoleKeys::Restore();
    applicationRunning.store(0);
    return 0;
}

void RestartApplication(bool interactive, const char* homeDirectory, CPropertyStore* optionStore)
{
    // The r key gets here with the flag normally 0, which counts as a local restart just like a
    // request from elsewhere than the web.
    bool fromWeb = restartRequested.load() == kRestartFromWeb;
    CApplication* application = currentApplication.load();
    application->Log(LOG_CRITICAL, "Initiating application restart procedure");
    if (interactive)
        Say("Restarting...\n");
    CErrorList errors;
    // The old object keeps serving during the check, so a rejected file costs no interruption.
    if (!application->ValidateConfigFile(errors)) {
        if (interactive)
            Say("Configuration file contains errors. Restart cancelled\n");
        if (fromWeb)
            GoBack(*application, errors.Count() > 0 ? errors.GetMessage(0) : "the configuration file cannot be read");
        // Cleared on this path too, or the loop would try the same restart again at once.
        restartRequested.store(0);
        return;
    }
    // Text and path are copied out now because their source is deleted two lines below.
    std::string lastText = application->GetLoadedConfigText();
    std::string path = ConfigPath(*application);
    // The old object must go first: it holds ports that the new configuration may want to listen
    // on.
    DeleteCurrent();
    application = CreateApplication(homeDirectory, optionStore, true);
    std::string why;
    // A local restart does not wait for the listeners and does not fall back; a web restart does
    // both, and a null application takes the same way back through StartServing.
    if (!fromWeb) {
        if (application)
            StartThread(application);
    } else if (StartServing(application, &why)) {
        ClearRestartFailure();
    } else {
        application = StartLastConfiguration(path, lastText, why, homeDirectory, optionStore);
        if (interactive && application)
            Say("The new configuration could not start; the previous one runs again\n");
    }
    // exit does not return to RunApplication, so the running flag and the console are put right
    // here.
    if (!application) {
        applicationRunning.store(0);
        ConsoleKeys::Restore();
        exit(1);
    }
    restartRequested.store(0);
    if (interactive)
        Say("Restart completed\n");
}
