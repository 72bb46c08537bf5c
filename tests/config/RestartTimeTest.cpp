/*
 * Runs ParseRestartTime over a table of texts and checks both the success flag and the packed day,
 * hour and minute.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/RestartTime.h"

namespace {

// Packs the day above bit 16, the hour into the next byte and the minute into the lowest one:
// Time(1, 12, 30) is 65536 + 3072 + 30 = 68638. Days count from Sunday as 0; 7 is the result when
// no weekday is named.
int Time(int day, int hour, int minute)
{
    return day * 65536 + hour * 256 + minute;
}

struct RestartCase {
    std::string text;
    int valid;
    int value;
};

TEST(ParseRestartTimeTest, ReadsDayHourMinuteAndHalfDay)
{
    // Hour 24 becomes 0, and "F1.15P" becomes 13:15. In the last case 97 letters leave room for
    // just "1:", which fails for want of minutes, as "M9:" does.
    const RestartCase cases[] = {
        {"SU2:30", 1, Time(0, 2, 30)},
        {"su2:30", 1, Time(0, 2, 30)},
        {"MONDAY12:00A", 1, Time(1, 0, 0)},
        {"MO12:30P", 1, Time(1, 12, 30)},
        {"F1.15P", 1, Time(5, 13, 15)},
        {"24:00", 1, Time(7, 0, 0)},
        {"A6:05", 1, Time(7, 6, 5)},
        {"TU0:00", 1, Time(2, 0, 0)},
        {"W23.59", 1, Time(3, 23, 59)},
        {"THURSDAY7:07", 1, Time(4, 7, 7)},
        {"SA11:59P", 1, Time(6, 23, 59)},
        {"13:00P", 1, Time(7, 13, 0)},  // half-day letters only act on hours 1 to 12
        {"12", 0, 0},
        {"X1:00", 0, 0},
        {"SU25:00", 0, 0},
        {"M9:60", 0, 0},
        {"M9:", 0, 0},
        {"T1:00", 0, 0},
        {"S1:00", 0, 0},
        {"SUNDAY", 0, 0},
        {"", 0, 0},
        {"M99999999999:00", 0, 0},
        // Only the first 99 characters are read.
        {std::string(94, 'A') + "1:00", 1, Time(7, 1, 0)},
        {std::string(97, 'A') + "1:00", 0, 0},
    };
    for (const RestartCase& c : cases) {
        int value = -1;
        EXPECT_EQ(ParseRestartTime(c.text.c_str(), &value), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

}  // namespace
