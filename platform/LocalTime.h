#pragma once
#include <cstdint>

// A broken-down local time with milliseconds.
struct LocalTime {
    int year;
    int month;   // 1..12
    int day;     // 1..31
    int hour;
    int minute;
    int second;
    int milliseconds;
    int weekday; // 0 = Sunday
    int isDst;   // >0 while daylight saving time is in force
};

LocalTime LocalTimeNow();
LocalTime LocalTimeOf(int64_t secondsSince1970);
int64_t WallClockSeconds();
// Milliseconds of a clock that never jumps, for elapsed-time waits.
int64_t MonotonicMilliseconds();
