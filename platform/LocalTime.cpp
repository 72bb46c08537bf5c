/*
 * Reads the realtime and monotonic clocks and breaks realtime seconds down into local time, with
 * one converter behind both local-time functions.
 */
#include "platform/LocalTime.h"

#include <ctime>

static LocalTime FromTm(const struct tm& tmv, int milliseconds)
{
    LocalTime t;
    // struct tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 becomes 2024,
    // month 1.
    t.year = tmv.tm_year + 1900;
    t.month = tmv.tm_mon + 1;
    t.day = tmv.tm_mday;
    t.hour = tmv.tm_hour;
    t.minute = tmv.tm_min;
    t.second = tmv.tm_sec;
    t.milliseconds = milliseconds;
    t.weekday = tmv.tm_wday;
    t.isDst = tmv.tm_isdst;
    return t;
}

LocalTime LocalTimeNow()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm tmv;
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &tmv);
    return FromTm(tmv, static_cast<int>(now.tv_nsec / 1000000));
}

LocalTime LocalTimeOf(int64_t secondsSince1970)
{
    struct tm tmv;
    time_t seconds = static_cast<time_t>(secondsSince1970);
    localtime_r(&seconds, &tmv);
    return FromTm(tmv, 0);
}

int64_t WallClockSeconds()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec);
}

int64_t MonotonicMilliseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying; 2 s and 345678901 ns give 2000 + 345 = 2345.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
