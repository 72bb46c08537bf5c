/*
 * Turns a configured restart time into the next moment it falls due. The calculation walks forward
 * from now through seconds, minutes, hours and days, while Clock follows the wall clock and passes
 * carries upwards. A last step corrects for a daylight saving change on the way.
 */
#include "app/RestartSchedule.h"

#include <ctime>

namespace {

constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

// Holds the wall-clock position reached so far. A carry can run through all fields: 23:59 on
// Saturday becomes 00:00 on Sunday.
struct Clock {
    int minute;
    int hour;
    int weekday;

    void CarryMinute()
    {
        if (++minute == 60) {
            minute = 0;
            CarryHour();
        }
    }
    void CarryHour()
    {
        if (++hour == 24) {
            hour = 0;
            CarryDay();
        }
    }
    void CarryDay()
    {
        if (++weekday == 7)
            weekday = 0;
    }
};

bool DaylightSavingAt(int64_t t)
{
    time_t seconds = static_cast<time_t>(t);
    struct tm local;
    localtime_r(&seconds, &local);
    return local.tm_isdst > 0;
}

}  // namespace

RestartTime RestartTime::FromCode(int code)
{
    // For example 459550 is 7 x 65536 + 3 x 256 + 30: every day at 03:30.
    return RestartTime{(code >> 16) & 0xFFFF, (code >> 8) & 0xFF, code & 0xFF};
}

int64_t RestartTime::Interval() const
{
    return EveryDay() ? kDay : 7 * kDay;
}

int64_t FirstRestartDueTime(int64_t now, const RestartTime& target)
{
    time_t seconds = static_cast<time_t>(now);
    struct tm local;
    localtime_r(&seconds, &local);
    Clock clock{local.tm_min, local.tm_hour, local.tm_wday};
    int64_t t = now;
    // Rounds up to the next full minute. At 10:30:20 with a daily target of 10:15, this adds 40
    // seconds, the minutes add 44 and the hours 23, which gives 10:15 on the next day.
    if (local.tm_sec != 0) {
        t += kMinute - local.tm_sec;
        clock.CarryMinute();
    }
    if (target.minute > clock.minute) {
        t += (target.minute - clock.minute) * kMinute;
    } else if (target.minute < clock.minute) {
        t += (target.minute - clock.minute + 60) * kMinute;
        clock.CarryHour();
    }
    if (target.hour > clock.hour) {
        t += (target.hour - clock.hour) * kHour;
    } else if (target.hour < clock.hour) {
        t += (target.hour - clock.hour + 24) * kHour;
        clock.CarryDay();
    }
    // Compared after the carries: if today's time has already passed, the clock stands on
    // tomorrow, and a target of today's weekday gets 6 more days.
    if (!target.EveryDay() && target.day != clock.weekday) {
        int days = target.day - clock.weekday;
        if (days < 0)
            days += 7;
        t += days * kDay;
    }
    // The steps above count every day as 24 hours. If daylight saving begins in between, the
    // target comes an hour sooner in elapsed time, and if it ends, an hour later.
    bool dstThen = DaylightSavingAt(t);
    bool dstNow = local.tm_isdst > 0;
    if (dstThen && !dstNow)
        t -= kHour;
    else if (!dstThen && dstNow)
        t += kHour;
    return t;
}
