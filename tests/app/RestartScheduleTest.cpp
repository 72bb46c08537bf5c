/*
 * Checks when a scheduled restart first falls due and how often it repeats. A schedule is packed
 * into one integer, which the tests build with Code and RestartTime::FromCode unpacks.
 * FirstRestartDueTime works in local time, so the fixture fixes the time zone before each test,
 * and At turns calendar dates into seconds in that same zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "app/RestartSchedule.h"

namespace {

// Runs each test in a fixed time zone and restores the caller's afterwards.
class RestartScheduleTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The value is copied into a string because the pointer from getenv may not survive the
        // setenv that follows.
        const char* zone = getenv("TZ");
        m_hadZone = zone != nullptr;
        if (zone)
            m_savedZone = zone;
        UseZone("UTC0");
    }
    void TearDown() override
    {
        if (m_hadZone)
            setenv("TZ", m_savedZone.c_str(), 1);
        else
            unsetenv("TZ");
        // Needed after each change of TZ, so that the C library takes up the zone now in force.
        tzset();
    }
    static void UseZone(const char* zone)
    {
        setenv("TZ", zone, 1);
        tzset();
    }
    // Local time to seconds since 1970 in the current zone.
    static int64_t At(int year, int month, int day, int hour, int minute, int second)
    {
        struct tm local = {};
        // struct tm counts years from 1900 and months from 0, so December 2026 becomes 126 and 11.
        local.tm_year = year - 1900;
        local.tm_mon = month - 1;
        local.tm_mday = day;
        local.tm_hour = hour;
        local.tm_min = minute;
        local.tm_sec = second;
        // Lets mktime work out whether summer time applies on that date.
        local.tm_isdst = -1;
        return static_cast<int64_t>(mktime(&local));
    }
    // Packs the minute into the low byte, the hour into the next and the day above them: day 7 at
    // 00:30 is 7 * 65536 + 30 = 458782.
    static int Code(int day, int hour, int minute) { return day * 65536 + hour * 256 + minute; }

private:
    bool m_hadZone = false;
    std::string m_savedZone;
};

}  // namespace

// 2026-12-17 is a Thursday (weekday 4).
TEST_F(RestartScheduleTest, DueTimesFromATableOfCases)
{
    // Days 0 to 6 run from Sunday to Saturday, and 7 means every day. A time equal to now is due
    // at once, while five seconds later it moves to the next day, or for a single weekday to the
    // next week. Sunday from Thursday is (0 - 4 + 7) % 7 = 3 days ahead, the 20th.
    struct Case {
        const char* what;
        int code;
        int64_t now;
        int64_t due;
    } cases[] = {
        {"every day, a little before", Code(7, 0, 30), At(2026, 12, 17, 0, 29, 10), At(2026, 12, 17, 0, 30, 0)},
        {"every day, exactly on time", Code(7, 0, 30), At(2026, 12, 17, 0, 30, 0), At(2026, 12, 17, 0, 30, 0)},
        {"every day, just past", Code(7, 0, 30), At(2026, 12, 17, 0, 30, 5), At(2026, 12, 18, 0, 30, 0)},
        {"every day, later hour", Code(7, 23, 0), At(2026, 12, 17, 8, 15, 0), At(2026, 12, 17, 23, 0, 0)},
        {"every day, earlier hour", Code(7, 6, 5), At(2026, 12, 17, 8, 15, 0), At(2026, 12, 18, 6, 5, 0)},
        {"minute carry across midnight", Code(7, 0, 0), At(2026, 12, 17, 23, 59, 30), At(2026, 12, 18, 0, 0, 0)},
        {"Thursday, today later", Code(4, 12, 0), At(2026, 12, 17, 8, 0, 0), At(2026, 12, 17, 12, 0, 0)},
        {"Thursday, today earlier: next week", Code(4, 6, 0), At(2026, 12, 17, 8, 0, 0), At(2026, 12, 24, 6, 0, 0)},
        {"Sunday from Thursday", Code(0, 2, 30), At(2026, 12, 17, 8, 0, 0), At(2026, 12, 20, 2, 30, 0)},
        {"Monday from Thursday", Code(1, 0, 0), At(2026, 12, 17, 8, 0, 0), At(2026, 12, 21, 0, 0, 0)},
        {"Friday 13:15 from Friday 13:16", Code(5, 13, 15), At(2026, 12, 18, 13, 16, 0), At(2026, 12, 25, 13, 15, 0)},
        {"Saturday at the end of the year", Code(6, 23, 59), At(2026, 12, 31, 23, 0, 0), At(2027, 1, 2, 23, 59, 0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FirstRestartDueTime(c.now, RestartTime::FromCode(c.code)), c.due) << c.what;
    }
}

TEST_F(RestartScheduleTest, EveryDayRepeatsDailyAndOneDayWeekly)
{
    EXPECT_EQ(RestartTime::FromCode(Code(7, 1, 0)).Interval(), 86400);
    // A day above 7 is treated as every day too.
    EXPECT_EQ(RestartTime::FromCode(Code(9, 1, 0)).Interval(), 86400);
    EXPECT_EQ(RestartTime::FromCode(Code(3, 1, 0)).Interval(), 7 * 86400);
    RestartTime t = RestartTime::FromCode(Code(2, 13, 45));
    EXPECT_EQ(t.day, 2);
    EXPECT_EQ(t.hour, 13);
    EXPECT_EQ(t.minute, 45);
}

TEST_F(RestartScheduleTest, DaylightSavingChangeKeepsTheLocalTime)
{
    // Central European time: summer time starts on the last Sunday of March.
    UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
    int64_t now = At(2027, 3, 27, 12, 0, 0);  // Saturday, winter time
    // From Saturday noon to Monday 03:00 the clock advances 39 hours, but only 38 pass because of
    // Sunday's change. Adding 39 hours of seconds would give 04:00, so the due time has to be
    // worked out in local time.
    int64_t due = FirstRestartDueTime(now, RestartTime::FromCode(Code(1, 3, 0)));
    time_t dueSeconds = static_cast<time_t>(due);
    struct tm local;
    localtime_r(&dueSeconds, &local);
    EXPECT_EQ(local.tm_wday, 1);
    EXPECT_EQ(local.tm_hour, 3);
    EXPECT_EQ(local.tm_min, 0);
    EXPECT_GT(local.tm_isdst, 0);
}
