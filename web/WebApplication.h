#pragma once
#include <cstddef>
#include <string>
#include <vector>

class CApplication;
class CPropertyStore;
class IApplicationLog;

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
    virtual CApplication* GetChannelOwner() = 0;

    // The account page and the configuration wizard.
    // Checks configuration text with the configuration parser, into a store
    // that is thrown away; errors gets the messages ("Line %d: ...") in
    // order. 1 when the text is valid.
    virtual int ValidateConfigText(const char* text, std::vector<std::string>& errors) = 0;
    // Writes the text over the current configuration file (through a
    // temporary file renamed over it): 1 when written; 0 logged.
    virtual int StoreConfigFile(const char* text) = 0;
    // Asks the process driver to restart the application (logged).
    virtual void RequestRestart() = 0;

protected:
    ~IWebApplication() = default;
};
