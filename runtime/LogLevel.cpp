/*
 * Converts log levels to names or fixed-width tags and parses them back. Both tables are indexed
 * by the level number, so their order must follow the LogLevel enum.
 */
#include "runtime/LogLevel.h"

#include <cctype>
#include <strings.h>

namespace {
const char* const kNames[] = {"UNDEF", "CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG", "VERBOSE", "VERBOSE2"};
const char* const kTags[] = {"UN ", "CR ", "ER ", "WA ", "IN ", "DB ", "VE ", "V2 "};
}

const char* LogLevelName(int level, bool tagForm)
{
    if (level < LOG_CRITICAL || level > LOG_VERBOSE2)
        level = LOG_UNDEF;
    return tagForm ? kTags[level] : kNames[level];
}

int ParseLogLevel(const char* text)
{
    if (!text)
        return 0;
    if (isdigit(static_cast<unsigned char>(text[0]))) {
        long value = 0;
        // Stopping at 100 keeps long digit strings from overflowing; "3x" gives 3, while "12" is
        // out of range and gives 0.
        for (const char* p = text; isdigit(static_cast<unsigned char>(*p)) && value < 100; ++p)
            value = value * 10 + (*p - '0');
        return (value >= LOG_CRITICAL && value <= LOG_VERBOSE2) ? static_cast<int>(value) : 0;
    }
    for (int level = LOG_CRITICAL; level <= LOG_VERBOSE2; ++level)
        if (strcasecmp(text, kNames[level]) == 0)
            return level;
    return 0;
}
