/*
 * Formats one line of text into a fixed buffer inside the object. The formatting methods end in
 * Put, which drops characters once the text area is full, so callers can chain calls without
 * checking lengths. EndLine uses the two bytes held back for CR LF, and Clear must follow before
 * the buffer is used for another line. AscTime does its own calendar arithmetic, with
 * CivilFromDays turning a day count into a date.
 */
#include "app/CrashReportLine.h"

namespace {

const char kWeekdays[] = "SunMonTueWedThuFriSat";
const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
constexpr int64_t kSecondsPerDay = 86400;

struct CivilDate {
    int64_t year;
    int month;  // 1..12
    int day;    // 1..31
};

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's
// civil_from_days), exact for every 64-bit day count the report can meet.
CivilDate CivilFromDays(int64_t days)
{
    // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of the counted year.
    // Day 0 of 1970 becomes 719468: era 4, year 369 of it, day 306, month index 10, hence 1
    // January 1970.
    days += 719468;
    // Division cuts towards zero, so negative counts are shifted first to round down: -1 belongs
    // to era -1.
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t dayOfEra = days - era * 146097;
    int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    CivilDate date;
    date.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    date.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    // January and February close a year that began in March, so they belong to the next calendar
    // year.
    date.year = yearOfEra + era * 400 + (date.month <= 2 ? 1 : 0);
    return date;
}

}  // namespace

void CCrashReportLine::Put(char c)
{
    if (m_length < kTextCapacity)
        m_text[m_length++] = c;
}

CCrashReportLine& CCrashReportLine::Text(const char* text)
{
    for (; text && *text; ++text)
        Put(*text);
    return *this;
}

CCrashReportLine& CCrashReportLine::Text(const char* text, size_t maxLength)
{
    for (size_t i = 0; text && i < maxLength && text[i]; ++i)
        Put(text[i]);
    return *this;
}

CCrashReportLine& CCrashReportLine::Hex(uint64_t value, int minDigits)
{
    char digits[16];
    int count = 0;
    // Runs at least once so that zero gives a digit. Digits come out lowest first and are put in
    // reverse: 0x2F with four digits becomes "002F".
    do {
        digits[count++] = "0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    } while (value);
    for (int i = count; i < minDigits; ++i)
        Put('0');
    while (count)
        Put(digits[--count]);
    return *this;
}

CCrashReportLine& CCrashReportLine::Decimal(int64_t value, int width)
{
    char digits[20];
    int count = 0;
    // Work on the negative value so that the smallest int64_t has no overflow.
    bool negative = value < 0;
    int64_t rest = negative ? value : -value;
    do {
        // The remainder of a negative number is zero or negative, so subtracting it gives the
        // digit: -42 yields '2', then '4'.
        digits[count++] = static_cast<char>('0' - rest % 10);
        rest /= 10;
    } while (rest);
    for (int i = count + (negative ? 1 : 0); i < width; ++i)
        Put(' ');
    if (negative)
        Put('-');
    while (count)
        Put(digits[--count]);
    return *this;
}

CCrashReportLine& CCrashReportLine::AscTime(int64_t localSeconds)
{
    int64_t days = localSeconds / kSecondsPerDay;
    int64_t secondOfDay = localSeconds % kSecondsPerDay;
    // Times before 1970 leave a negative remainder: -1 becomes second 86399 of day -1, that is
    // 23:59:59 on 31 December 1969.
    if (secondOfDay < 0) {
        secondOfDay += kSecondsPerDay;
        --days;
    }
    CivilDate date = CivilFromDays(days);
    // 1970-01-01 was a Thursday.
    int weekday = static_cast<int>(((days % 7) + 11) % 7);
    int hour = static_cast<int>(secondOfDay / 3600);
    int minute = static_cast<int>(secondOfDay / 60 % 60);
    int second = static_cast<int>(secondOfDay % 60);
    // Names are three letters each, so weekday 4 starts at offset 12, "Thu".
    Text(kWeekdays + 3 * weekday, 3).Put(' ');
    Text(kMonths + 3 * (date.month - 1), 3);
    Decimal(date.day, 3).Put(' ');
    // Two single digits, because a width would pad with a blank instead of a zero.
    Decimal(hour / 10).Decimal(hour % 10).Put(':');
    Decimal(minute / 10).Decimal(minute % 10).Put(':');
    Decimal(second / 10).Decimal(second % 10).Put(' ');
    return Decimal(date.year);
}

CCrashReportLine& CCrashReportLine::EndLine()
{
    // Matters when a line is ended twice without Clear: the second CR LF must still fit the
    // buffer.
    if (m_length > kTextCapacity)
        m_length = kTextCapacity;
    m_text[m_length++] = '\r';
    m_text[m_length++] = '\n';
    return *this;
}
