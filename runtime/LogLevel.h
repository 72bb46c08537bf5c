#pragma once

enum LogLevel {
    LOG_UNDEF = 0,
    LOG_CRITICAL = 1,
    LOG_ERROR = 2,
    LOG_WARNING = 3,
    LOG_INFO = 4,
    LOG_DEBUG = 5,
    LOG_VERBOSE = 6,
    LOG_VERBOSE2 = 7,
};

// The level's name ("CRITICAL"), or with tagForm its three-character tag ("CR ");
// any value outside 1..7 gives "UNDEF" or "UN ".
const char* LogLevelName(int level, bool tagForm = false);

// A digit from 1 to 7 (leading digits count) or a level name in any case;
// 0 for anything else.
int ParseLogLevel(const char* text);
