/*
 * Runs the service program from its command line to its exit code. ParseServiceCommandLine gathers
 * options into g_values, carries out a service verb, and either ends the process or lets it go on.
 * An interactive run then starts the application thread and polls applicationRunning, while any
 * other run goes to the service dispatcher. The home directory lives in the key store and in
 * g_homeDirectory, and decides where the properties file lies, so it has to be known before
 * options are saved.
 */
#include "app/ServiceBuildMain.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "app/ApplicationDriver.h"
#include "app/CommandLineTools.h"
#include "app/GlobalExceptionHandler.h"
#include "app/MaxUserPort.h"
#include "app/ProcessGlobals.h"
#include "app/ServiceControl.h"
#include "platform/HeapRelease.h"
#include "platform/KeyStore.h"
#include "platform/ServiceManager.h"
#include "platform/Sleep.h"
#include "platform/SystemThread.h"
#include "runtime/ApplicationLog.h"
#include "runtime/GetOpt.h"
#include "runtime/LogLevel.h"
#include "runtime/PropertyStore.h"

const char kServiceOptionString[] = "a:b:c:hik:l:s:u:vw:";

namespace {

// Lies outside the exit codes 0 and 1 that the option handling uses, so one int can carry both
// meanings.
constexpr int kGoOn = -1;
constexpr char kWorkingDirectoryValue[] = "Working Directory";
constexpr char kPropertiesFileName[] = "Quillarch.properties";
constexpr int kPollMilliseconds = 1000;
constexpr int kStopWaitMilliseconds = 60000;
constexpr int kDriverResultWaitMilliseconds = 2000;
constexpr mode_t kHomeDirectoryMode = 0700;

// The command line's values; the account text lives here only until it has
// been stored.
struct CommandLineValues {
    char configFile[kOptionValueSize];
    char certFile[kOptionValueSize];
    char keyFile[kOptionValueSize];
    char webAccount[kOptionValueSize];
    int logLevel;
    bool interactive;
};

CommandLineValues g_values;
// Sized for the longest accepted path and its terminator; empty while no directory is known.
char g_homeDirectory[kMaxHomeDirectoryLength + 1];
// Stays at -1 until the application thread has finished or could not be started; DriverExitCode
// waits on that.
std::atomic<int> g_driverResult{-1};
// Tells a run that started the application from one that never did, for which there is no result
// to wait for.
std::atomic<bool> g_driverStarted{false};

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
    // Flushed at once so that messages appear even when standard output is a pipe or a file.
    fflush(stdout);
}

// The command line has no log yet: the properties file's failures are
// reported on standard output.
class StandardOutputReport : public IApplicationLog {
public:
    void LogV(int, const char* format, va_list arguments) override
    {
        vprintf(format, arguments);
        fputs("\n", stdout);
        fflush(stdout);
    }
    int CurrentLogLevel() const override { return LOG_VERBOSE2; }
};

// The account text must not outlive the command line, whichever way it ends.
struct AccountWipe {
    // A destructor covers the early returns too, such as a bad option that follows the account on
    // the command line.
    ~AccountWipe() { explicit_bzero(g_values.webAccount, sizeof g_values.webAccount); }
};

void ResetValues()
{
    // The zeroes make the option texts empty, which later means "not given". Zero could pass for a
    // given log level, so -1 marks that one as absent.
    explicit_bzero(&g_values, sizeof g_values);
    g_values.logLevel = -1;
    g_values.interactive = false;
}

std::string PropertiesFilePath()
{
    std::string path = g_homeDirectory;
    // With an empty home directory the bare file name is returned, which refers to the current
    // directory.
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path + kPropertiesFileName;
}

bool SetHomeDirectory(const char* path)
{
    size_t length = strlen(path);
    if (length > static_cast<size_t>(kMaxHomeDirectoryLength))
        return false;
    // The length check above leaves room for the terminator, which is copied along.
    memcpy(g_homeDirectory, path, length + 1);
    return true;
}

void SayServiceFailure()
{
    Say("%s\n", ServiceFailureText().c_str());
}

int ShowVersion()
{
    Say("%s Version %s\n", ProgramName(), kProgramVersion);
    Say("The service is %s installed\n", IsServiceInstalled() ? "currently" : "not");
    return 0;
}

// Acts on one option; kGoOn, or the exit code that ends the process.
int TakeOption(int option, char* value, bool* optionsGiven, ServiceVerb* verb)
{
    switch (option) {
    case 'a': {
        ServiceVerb given = ParseActionVerb(value);
        // An unknown verb ends the run unless an earlier -a has already supplied a valid one; that
        // one is then kept.
        if (given != ServiceVerb::None) {
            *verb = given;
        } else if (*verb == ServiceVerb::None) {
            Say("Unvalid action verb: %s.\n", value);
            return 1;
        }
        break;
    }
    case 'b':
        // Leaves without marking options as given, so this option alone causes no properties to be
        // saved.
        return kGoOn;
    case 'c':
        if (!CopyOptionValue(g_values.configFile, value, 'c'))
            return 1;
        break;
    case 'h':
        PrintUsage();
        return 1;
    case 'i':
        g_values.interactive = true;
        break;
    case 'k':
        if (!CopyOptionValue(g_values.keyFile, value, 'k'))
            return 1;
        break;
    case 'l':
        // Kept apart from the stored properties until the whole command line has been read.
        g_values.logLevel = ParseLogLevel(value);
        break;
    case 's':
        if (!CopyOptionValue(g_values.certFile, value, 's'))
            return 1;
        break;
    case 'u': {
        // The "@file" form names the account file and keeps the password off
        // the command line altogether.
        bool copied = CopyOptionValue(g_values.webAccount, value, 'u');
        // Wiped before the result is looked at, so that the text leaves the argument even when it
        // was not accepted.
        WipeArgument(value);
        if (!copied)
            return 1;
        break;
    }
    case 'v':
        return ShowVersion();
    case 'w':
        // Takes effect right away, not at the end of the line, so properties saved later go to the
        // new directory.
        if (!WriteWorkingDirectory(value)) {
            Say("Unable to register home directory '%s'\n", value);
            return 1;
        }
        Say("Registered new home directory: '%s'\n", g_homeDirectory);
        break;
    default:
        PrintUsage();
        return 0;
    }
    *optionsGiven = true;
    return kGoOn;
}

void CarryOutVerb(ServiceVerb verb, bool optionsGiven)
{
    switch (verb) {
    case ServiceVerb::Install:
        // Installing starts from fresh settings: the old file goes first, then this command line's
        // values are written.
        DeletePropertiesFile();
        SaveCommandLineProperties(optionsGiven, verb);
        if (InstallService(kServiceAutoStart)) {
            Say("Quillarch service now installed.\n");
        } else {
            Say("Quillarch service could not be installed.\n");
            SayServiceFailure();
        }
        break;
    case ServiceVerb::Uninstall:
        if (UninstallService(kServiceName)) {
            Say("Quillarch service now uninstalled.\n");
        } else {
            Say("Quillarch service service could not be uninstalled.\n");
            SayServiceFailure();
        }
        // File and key are removed even when the uninstall itself failed, so the stored home
        // directory is gone afterwards in both cases.
        DeletePropertiesFile();
        DeleteRegistryKey();
        break;
    case ServiceVerb::Start:
        SaveCommandLineProperties(optionsGiven, verb);
        if (StartServiceByName(kServiceName)) {
            Say("Quillarch service now started.\n");
        } else {
            Say("Quillarch service could not be started.\n");
            SayServiceFailure();
        }
        break;
    case ServiceVerb::Stop:
        SaveCommandLineProperties(optionsGiven, verb);
        // The message is given once the service has really stopped.
        if (StopService() && WaitForServiceStopped(kStopWaitMilliseconds)) {
            Say("Quillarch service now stopped.\n");
        } else {
            Say("Quillarch service service could not be stopped.\n");
            SayServiceFailure();
        }
        break;
    case ServiceVerb::None:
        SaveCommandLineProperties(optionsGiven, verb);
        break;
    }
}

}  // namespace

int ServiceBuildMain(int argc, char** argv)
{
    // Comes first so that faults in threads started later are reported.
    CGlobalExceptionHandler::Install();
    // Has to precede the command line, since the version text takes the program's name from the
    // build kind.
    SetBuildKind(BuildKind::Service);
    TuneHeapForRelease();
    WriteBanner();
    int exitCode = ParseServiceCommandLine(argc, argv);
    if (exitCode != kGoOn)
        return exitCode;
    // Set by -i alone, so a start without arguments goes on to the dispatcher.
    if (IsInteractive()) {
        StartApplicationThreads();
        // StartApplicationThreads has set this flag before returning, or cleared it after a failed
        // start, in which case the loop ends at once.
        while (applicationRunning.load())
            SleepMilliseconds(kPollMilliseconds);
        return DriverExitCode();
    }
    // Returns at once when the program was not started by the service manager.
    int error = 0;
    if (!StartServiceCtrlDispatcher(kServiceName, &ServiceMain, &error))
        return 0;
    return DriverExitCode();
}

int ParseServiceCommandLine(int argc, char** argv)
{
    ResetValues();
    AccountWipe wipe;
    // Without arguments the home directory is not read here; StartApplicationThreads reads it on
    // its own.
    if (argc <= 1)
        return kGoOn;
    // On a first run there is no usable stored directory, so the current one is registered. This
    // happens before the options are scanned, so a -w can still replace it.
    if (!ReadWorkingDirectory()) {
        if (WriteWorkingDirectory(".")) {
            Say("Registered '%s' as the default home directory\n", g_homeDirectory);
            Say("Use the -w option to override\n");
        } else {
            Say("Unable to register the default home directory\n");
        }
    }
    CGetOpt scanner(argc, argv, kServiceOptionString, 1);
    bool optionsGiven = false;
    ServiceVerb verb = ServiceVerb::None;
    int option;
    // An option that ends the process stops the scan, and the verb is then not carried out, even
    // if it was given earlier on the line.
    while ((option = scanner.GetOpt()) != -1) {
        int exitCode = TakeOption(option, scanner.GetOptArg(), &optionsGiven, &verb);
        if (exitCode != kGoOn)
            return exitCode;
    }
    // Waits for the end of the scan, so that options placed after -a still count.
    CarryOutVerb(verb, optionsGiven);
    // A verb is a complete job and ends the process with 0, whether or not it succeeded; plain
    // options let the program go on.
    return verb == ServiceVerb::None ? kGoOn : 0;
}

ServiceVerb ParseActionVerb(const char* text)
{
    if (!text)
        return ServiceVerb::None;
    // The first letter decides for install and uninstall, in either case. The cast is needed
    // because tolower is undefined for negative char values.
    switch (tolower(static_cast<unsigned char>(text[0]))) {
    case 'i':
        return ServiceVerb::Install;
    case 'u':
        return ServiceVerb::Uninstall;
    case 's':
        // "start" and "stop" differ first in their third letter, which the length check makes sure
        // exists.
        if (strlen(text) < 3)
            return ServiceVerb::None;
        switch (tolower(static_cast<unsigned char>(text[2]))) {
        case 'a':
            return ServiceVerb::Start;
        case 'o':
            return ServiceVerb::Stop;
        default:
            return ServiceVerb::None;
        }
    default:
        return ServiceVerb::None;
    }
}

void PrintUsage()
{
    WriteUsageText();
}

const char* HomeDirectory()
{
    return g_homeDirectory;
}

bool IsInteractive()
{
    return g_values.interactive;
}

int ReadWorkingDirectory()
{
    // Cleared first, so that a failed read leaves no directory from an earlier call in place.
    g_homeDirectory[0] = '\0';
    KeyStore store;
    std::string path;
    // The path must be present and short enough, and its directory is created if it has gone
    // missing since it was registered.
    if (!store.GetString(kProgramKey, kWorkingDirectoryValue, &path) || path.empty() ||
        path.size() > static_cast<size_t>(kMaxHomeDirectoryLength) || !MakeDirectoryPath(path.c_str()))
        return 0;
    return SetHomeDirectory(path.c_str()) ? 1 : 0;
}

int WriteWorkingDirectory(const char* path)
{
    if (!path || !*path)
        return 0;
    std::string absolute = path;
    // A relative path is tied to the current folder, because a service may be started from another
    // one: "data" in "/srv" becomes "/srv/data".
    if (path[0] != '/') {
        char folder[PATH_MAX];
        if (!getcwd(folder, sizeof folder))
            return 0;
        absolute = std::string(folder) + "/" + path;
    }
    char resolved[PATH_MAX];
    // The order matters: realpath resolves only what exists, so the directory is made first, and
    // the length is checked on the resolved form that gets stored.
    if (!MakeDirectoryPath(absolute.c_str()) || !realpath(absolute.c_str(), resolved) ||
        strlen(resolved) > static_cast<size_t>(kMaxHomeDirectoryLength))
        return 0;
    KeyStore store;
    // The key store comes first; if it refuses, the directory in memory stays as it was.
    if (!store.SetString(kProgramKey, kWorkingDirectoryValue, resolved))
        return 0;
    return SetHomeDirectory(resolved) ? 1 : 0;
}

int MakeDirectoryPath(const char* path)
{
    // An empty path means there is nothing to create and counts as success.
    if (!path || !*path)
        return 1;
    struct stat info;
    if (stat(path, &info) == 0)
        return S_ISDIR(info.st_mode) ? 1 : 0;
    std::string partial = path;
    // Each missing level is created in turn, the last one included.
    for (size_t slash = partial.find('/', 1); ; slash = partial.find('/', slash + 1)) {
        // For "/a/b/c" this gives "/a", "/a/b" and finally the whole path. The search starts at
        // index 1 so that the leading slash is not taken as a level.
        std::string level = partial.substr(0, slash);
        // EEXIST is accepted because upper levels usually exist, and another process may create
        // one in the meantime.
        if (!level.empty() && mkdir(level.c_str(), kHomeDirectoryMode) != 0 && errno != EEXIST)
            return 0;
        if (slash == std::string::npos)
            break;
    }
    // Needed because EEXIST is also reported for a plain file of that name, which is no directory.
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode) ? 1 : 0;
}

void DeleteRegistryKey()
{
    KeyStore store;
    store.DeleteKey(kProgramKey);
}

void DeletePropertiesFile()
{
    unlink(PropertiesFilePath().c_str());
}

int SaveCommandLineProperties(bool optionsGiven, ServiceVerb verb)
{
    // Nothing to save counts as success, and an existing file is left as it is.
    if (!optionsGiven)
        return 1;
    StandardOutputReport report;
    CPropertyStore store(&report);
    std::string path = PropertiesFilePath();
    // A missing file is not an error: the new values then go into an empty store.
    if (!store.LoadFile(path.c_str())) {
        if (store.Path()[0] == '\0')
            return 0;
        // A file that exists but cannot be read is not replaced by the few
        // options of this command line.
        if (access(path.c_str(), F_OK) == 0) {
            Say("Unable to read property file '%s': %s\n", path.c_str(), strerror(errno));
            return 0;
        }
    }
    if (verb == ServiceVerb::Install)
        store.Clear();
    store.SetString("HomeDirectory", g_homeDirectory);
    if (g_values.configFile[0])
        store.SetString("ConfigFile", g_values.configFile);
    if (g_values.logLevel != -1)
        store.SetInt("LogLevel.from.cmdline", g_values.logLevel);
    if (g_values.webAccount[0])
        store.SetScrambled("Web.pass", reinterpret_cast<const unsigned char*>(g_values.webAccount),
                           static_cast<unsigned>(strlen(g_values.webAccount) + 1));
    // Cleared as soon as it has been stored; the returns above leave this to AccountWipe.
    explicit_bzero(g_values.webAccount, sizeof g_values.webAccount);
    if (g_values.certFile[0])
        store.SetString("ServerCertFile", g_values.certFile);
    if (g_values.keyFile[0])
        store.SetString("ServerCertKeyFile", g_values.keyFile);
    return store.SaveFile();
}

void StartApplicationThreads()
{
    ReadWorkingDirectory();
    // The result is reset before the thread starts, since a later reset could overwrite what the
    // thread has stored.
    g_driverResult.store(-1);
    g_driverStarted.store(true);
    // Set before the thread exists, so that nobody who polls it sees the
    // driver as ended before it began.
    applicationRunning.store(1);
    if (!StartSystemThread(&ApplicationThreadProc, nullptr)) {
        Say("Unable to start application thread\n");
        // Gives DriverExitCode a result to return at once instead of waiting for a thread that
        // does not exist.
        g_driverResult.store(1);
        applicationRunning.store(0);
    }
    StartSystemThread(&MaxUserPortThreadProc, nullptr);
    // Gives the new threads a second to get going before the caller starts polling.
    SleepMilliseconds(kPollMilliseconds);
}

void* ApplicationThreadProc(void*)
{
    // The result is stored last, after RunApplication has returned, so a value of 0 or more means
    // the run is over.
    g_driverResult.store(RunApplication(g_values.interactive, g_homeDirectory, nullptr));
    return nullptr;
}

int DriverExitCode()
{
    if (!g_driverStarted.load())
        return 0;
    // The driver clears the running flag just before its thread stores the result.
    for (int waited = 0; g_driverResult.load() < 0 && waited < kDriverResultWaitMilliseconds; waited += 10)
        SleepMilliseconds(10);
    // If no result has come after about two seconds, made up of 200 waits of 10 milliseconds, the
    // exit code is 0.
    int result = g_driverResult.load();
    return result < 0 ? 0 : result;
}
