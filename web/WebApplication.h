#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/StatusRows.h"

class CErrorList;
class CPropertyStore;
class IApplicationLog;
class IChannelContext;
struct ConfigText;

// Everything the administration web server needs from the rest of the
// system. The web server includes nothing of the application or the proxy:
// the application object implements this interface when it creates the web
// server, and tests implement it with a small fake. Where a method has the
// name and signature of an existing application method, the application's
// method implements it as it stands.
class IWebApplication {
public:
    // Where the web server's messages go and the level they must reach.
    virtual IApplicationLog* GetWebLog() = 0;

    // The live property store: "Web.addr", "Web.requestpool", "Web.ssl",
    // "AntiPatterns", "Web.pass" (scrambled) are read from it, "Web.code" is
    // written to it.
    virtual CPropertyStore* GetProperties() const = 0;

    // The home directory joined with the name, cut to the size; returns output.
    virtual char* MakeHomePath(char* output, size_t size, const char* name) = 0;
    // Prefixes the home directory to a relative path, in place; 0 when the
    // result would not fit (the path is then left alone).
    virtual int ResolvePath(char* path, size_t size) = 0;

    // 32 lower-case hexadecimal digits from the cryptographic random
    // generator into output (at least 33 characters); 0 when no random bytes
    // could be had.
    virtual int GenerateRandomId(char* output) = 0;

    // 1 when neither a proxy service nor a host service is configured: the
    // web server then answers "/" with the wizard's first page.
    virtual int HasNoServices() const = 0;

    // The full path of the log file that the logger writes now, and of the
    // capture file that the capture thread writes; 0 when there is none.
    virtual int GetLogFilePath(char* output, size_t size) = 0;
    virtual int GetCaptureFilePath(char* output, size_t size) = 0;

    // The object the connection channels report to (their log, the capture
    // of raw TLS bytes, the application's stop); may be null, and then the
    // channels log through the current application log.
    virtual IChannelContext* GetChannelOwner() = 0;

    // ---- The console pages: status, sessions, logging and capture, the
    // configuration editor, restart and the saved SSH host keys. ----

    // The effective log level, 1 (CRITICAL) to 7 (VERBOSE2); 0 when none is set.
    virtual int GetLogLevel() = 0;
    // Makes the level the live store's "LogLevel.from.cmdline" and the
    // logger's level; the logger logs the change with the reason.
    virtual void SetLogLevel(int level, const char* reason) = 0;

    // Capture: whether it is on, switching it (the previous state is
    // returned; clear empties the file as it switches), emptying the file,
    // and the client-address filters as a comma list of CIDR masks.
    virtual int IsCaptureOn() = 0;
    virtual int ToggleCapture(bool clear) = 0;
    virtual void ClearCaptureFile() = 0;
    virtual void SetCaptureFilters(const char* text) = 0;
    virtual void GetCaptureFilters(char* buffer, size_t size) const = 0;

    // Seconds since the application object was created.
    virtual int64_t GetUptime() const = 0;
    // The tag of this application object, which session keys begin with:
    // keys of an earlier run do not match it.
    virtual const char* GetInstanceTag() const = 0;
    // Adds every proxy service's counters into sum.
    virtual void SumStatistics(ConnectionStatistics& sum) = 0;
    // Appends one row per host service that the proxy service with the
    // index (from 0) serves; appends the row of every session of every proxy
    // service. The rows are copies, rendered after the proxy engine's locks
    // are released, so rendering them may take its time.
    virtual void WriteProxyStatus(std::vector<ProxyStatusRow>& rows, int index) = 0;
    virtual void WriteSessionEntries(std::vector<SessionStatusRow>& rows) = 0;
    // Suspends (1) or resumes (0) the proxy service with the index (from 0);
    // a suspended service refuses new clients.
    virtual void SetProxyServiceState(int index, int suspend) = 0;
    // Ends the session with the number; 1 when a proxy service had it.
    virtual int TerminateSession(uint32_t number) = 0;

    // The configuration file: its current text (LF line ends), a check of a
    // text that fills the error list and stores nothing (1 when valid), and
    // writing a text over it (through a temporary file; the file keeps its
    // mode). 1 on success; failures are logged.
    virtual int ReadCurrentConfigFile(ConfigText* text) = 0;
    virtual int ValidateConfigText(const char* text, CErrorList& errors) = 0;
    virtual int StoreConfigFile(const char* text) = 0;

    // Asks the process driver for a restart (logged); 1 while one is asked
    // for and not yet served.
    virtual void RequestRestart() = 0;
    virtual int IsRestartRequested() = 0;
    // 1 with the text (cut to the size) when the last restart asked for from
    // the web could not start the new configuration and the program went
    // back to the configuration that ran before; 0 otherwise.
    virtual int GetRestartFailure(char* output, size_t size) = 0;

    // Deletes the file of saved SSH host keys; every host service forgets
    // its saved keys. lockHeld: the caller holds the saved-keys lock.
    virtual void DeleteSshKeys(bool lockHeld) = 0;

    // The program's banner: its name, "Version" and the version text.
    virtual const char* GetProgramHeader() = 0;

protected:
    ~IWebApplication() = default;
};
