/*
 * Turns a restart time into one packed number by reading an upper-case copy from left to right:
 * day, hour, separator, minutes and an optional half-day letter. Each step leaves the read pointer
 * where the next one begins, and the first step that fails ends the parse with the caller's value
 * untouched.
 */
#include "config/RestartTime.h"

#include <cctype>
#include <cstring>

namespace {

bool IsUpperLetter(char c)
{
    return c >= 'A' && c <= 'Z';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The day from the first one or two characters, or -1.
int ReadDay(const char* text)
{
    if (IsDigit(text[0]) || text[0] == 'A')
        return kRestartEveryDay;
    // S and T need their second letter to tell two days apart, so "S" alone matches nothing. No
    // start is a prefix of another, so the order does not matter.
    static const struct {
        const char* start;
        int day;
    } kDays[] = {{"SU", 0}, {"M", 1}, {"TU", 2}, {"W", 3}, {"TH", 4}, {"F", 5}, {"SA", 6}};
    for (const auto& day : kDays)
        if (strncmp(text, day.start, strlen(day.start)) == 0)
            return day.day;
    return -1;
}

// Reads the digits at *p; -1 when there are none. Values stop growing past
// 1000, which is out of every range checked here.
int ReadNumber(const char** p)
{
    if (!IsDigit(**p))
        return -1;
    int value = 0;
    // Further digits are still consumed once the value stops growing, so the caller finds the
    // separator behind them. 99999 reads as 9999, and no length of input can overflow.
    for (; IsDigit(**p); ++*p)
        if (value < 1000)
            value = value * 10 + (**p - '0');
    return value;
}

}  // namespace

int ParseRestartTime(const char* text, int* value)
{
    char upper[kMaxRestartValueLength + 1];
    size_t length = strnlen(text, kMaxRestartValueLength);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (size_t i = 0; i < length; ++i)
        upper[i] = static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
    upper[length] = '\0';

    int day = ReadDay(upper);
    if (day < 0)
        return 0;
    const char* p = upper;
    while (IsUpperLetter(*p))
        ++p;

    int hour = ReadNumber(&p);
    // Must come before the range check, which would refuse 24.
    if (hour == 24)
        hour = 0;
    if (hour < 0 || hour > 23)
        return 0;
    if (*p != ':' && *p != '.')
        return 0;
    ++p;
    int minute = ReadNumber(&p);
    if (minute < 0)
        return 0;
    // 12 with 'A' becomes 0, 12 with 'P' stays 12 and 1 with 'P' becomes 13. "F1.15P" thus ends as
    // 5 x 65536 + 13 x 256 + 15 = 331023.
    if (hour >= 1 && hour <= 12) {
        while (*p == ' ')
            ++p;
        if (*p == 'A' && hour == 12)
            hour = 0;
        else if (*p == 'P' && hour < 12)
            hour += 12;
    }
    if (minute > 59)
        return 0;
    *value = day * 65536 + hour * 256 + minute;
    return 1;
}
