#pragma once
#include <cstdarg>

// The logging face of the application object. Components that report through
// the application (the property store, file helpers, pools, the scheduler)
// depend on this interface only, so they can be built and tested on their own.
class IApplicationLog {
public:
    // Formats and logs the message when the current level is at least `level`;
    // does nothing, not even formatting, otherwise.
    virtual void LogV(int level, const char* format, va_list arguments) = 0;
    // The level that messages must reach to be logged (0 while there is no logger).
    virtual int CurrentLogLevel() const = 0;

    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

protected:
    ~IApplicationLog() = default;
};

// The log of the running application, or null; set by the process driver.
IApplicationLog* CurrentApplicationLog();
void SetCurrentApplicationLog(IApplicationLog* log);

// Logs through the running application when there is one.
void LogToCurrentApplication(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
