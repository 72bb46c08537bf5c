#pragma once
#include <cstdint>

// A configured restart time: day x 65536 + hour x 256 + minute, where day 0 to
// 6 is Sunday to Saturday and 7 or more means every day.
struct RestartTime {
    int day;
    int hour;
    int minute;

    static RestartTime FromCode(int code);
    bool EveryDay() const { return day >= 7; }
    // Seconds between two runs: one day for an every-day time, else one week.
    int64_t Interval() const;
};

// The wall-clock second at which the restart time is next due, seen from
// `now` (local time). A time equal to the current minute, when `now` is at
// second 0, is due at once.
int64_t FirstRestartDueTime(int64_t now, const RestartTime& time);
