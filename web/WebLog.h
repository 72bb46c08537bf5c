#pragma once
#include <cstdarg>

class IWebApplication;

// Logging of the web server's parts through the application's web log; a
// missing application or log drops the message.
void WebLogV(IWebApplication* application, int level, const char* format, va_list arguments);
void WebLog(IWebApplication* application, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The level that messages must reach to be logged; 0 without a log.
int WebLogLevel(IWebApplication* application);
