/*
 * Converts text between the forms that HTTP, HTML and the log need: percent-encoding, entities,
 * escaped log text, hex digits and dates. The functions share no changing state; the month table
 * is built once and then only read. Times are seconds since 1970 in UTC. ParseHttpDate picks a
 * layout by its punctuation and reads digits at fixed offsets, CheckedUtcTime tests the ranges and
 * MakeUtcTime does the arithmetic.
 */
#include "web/HttpText.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/TextUtil.h"

namespace {

constexpr int kMinYear = 1970;
constexpr int kMaxYear = 9999;

// The month table: month number by the sum of the name's three characters
// (first upper-case, then lower-case) modulo 256.
struct MonthTable {
    int month[256] = {};
    MonthTable()
    {
        static const char* const names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        for (int i = 0; i < 12; ++i) {
            const auto* name = reinterpret_cast<const unsigned char*>(names[i]);
            // "Mar" is 77 + 97 + 114 = 288, so slot 32 holds 2. The twelve sums differ modulo 256,
            // so no month overwrites another.
            month[(name[0] + name[1] + name[2]) & 0xFF] = i;
        }
    }
};

const MonthTable& Months()
{
    static const MonthTable table;
    return table;
}

constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int UrlDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // In ASCII 'A' is 0x41 and 'a' is 0x61, so both end in 1 and give 10; 'F' and 'f' end in 6 and
    // give 15.
    int low = c & 0x0F;
    return low >= 1 && low <= 6 ? low + 9 : 0;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The replacement of a character that HTML escaping changes, or null.
const char* Entity(char c)
{
    switch (c) {
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    case '&':
        return "&amp;";
    default:
        return nullptr;
    }
}

// A decimal year of at most five digits, or -1.
int ParseYear(const char* text)
{
    int value = 0;
    int digits = 0;
    while (IsDigit(text[digits]) && digits < 5)
        value = value * 10 + (text[digits++] - '0');
    return digits == 0 || IsDigit(text[digits]) ? -1 : value;
}

int64_t CheckedUtcTime(int yearSince1900, int month, int day, int hour, int minute, int second)
{
    int year = yearSince1900 + 1900;
    // The month is not tested, as ParseMonthName returns 0 to 11.
    if (second < 0 || second > 59 || minute < 0 || minute > 59 || hour < 0 || hour > 23 || day < 1 || day > 31 ||
        year < kMinYear || year > kMaxYear)
        return -1;
    return MakeUtcTime(yearSince1900, month, day, hour, minute, second);
}

}  // namespace

// Builds the month table ahead of time; otherwise the first ParseMonthName that needs it would.
void InitHttpTables()
{
    Months();
}

// Works in place: a step writes one byte and reads at least one, so out never overtakes in.
// "a%20b" becomes "a b", "%%" becomes "%", and a percent sign with fewer than two characters
// behind it is copied as it stands.
bool UrlDecode(char* text)
{
    char* out = text;
    const char* in = text;
    bool cut = false;
    while (*in) {
        if (*in == '+') {
            *out++ = ' ';
            ++in;
        } else if (*in == '%' && in[1] == '%') {
            *out++ = '%';
            in += 2;
        } else if (*in == '%' && in[1] && in[2]) {
            char byte = static_cast<char>(UrlDigitValue(in[1]) * 16 + UrlDigitValue(in[2]));
            in += 3;
            // A zero byte would end the string here anyway, so decoding stops and the caller is
            // told.
            if (byte == '\0') {
                cut = true;
                break;
            }
            *out++ = byte;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
    return cut;
}

size_t HtmlEscapedLength(const char* text)
{
    size_t length = 0;
    for (; *text; ++text) {
        const char* entity = Entity(*text);
        length += entity ? strlen(entity) : 1;
    }
    return length;
}

// out must hold HtmlEscapedLength(text) + 1 bytes: "a<b" needs 6 + 1.
size_t HtmlEscape(const char* text, char* out)
{
    char* start = out;
    for (; *text; ++text) {
        if (const char* entity = Entity(*text)) {
            size_t length = strlen(entity);
            memcpy(out, entity, length);
            out += length;
        } else {
            *out++ = *text;
        }
    }
    *out = '\0';
    return static_cast<size_t>(out - start);
}

size_t LogEscape(const char* text, char* out, size_t size)
{
    if (!out || size == 0)
        return 0;
    size_t used = 0;
    for (; text && *text; ++text) {
        unsigned char c = static_cast<unsigned char>(*text);
        char piece[5];
        if (c == '\r' || c == '\n' || c == '\t' || c == '\\')
            snprintf(piece, sizeof piece, "\\%c", c == '\r' ? 'r' : c == '\n' ? 'n' : c == '\t' ? 't' : '\\');
        else if (c < 0x20 || c == 0x7F)
            snprintf(piece, sizeof piece, "\\x%02X", c);
        else
            snprintf(piece, sizeof piece, "%c", c);
        size_t length = strlen(piece);
        // Stops before a piece that does not fit whole, so an escape is never split and a byte
        // remains for the zero.
        if (used + length >= size)
            break;
        memcpy(out + used, piece, length);
        used += length;
    }
    out[used] = '\0';
    return used;
}

int HexDecode(char* text)
{
    // Measured first, because decoded bytes overwrite the text and may be zero. For the same
    // reason callers must go by the returned count; no zero is added.
    size_t length = strlen(text);
    int count = 0;
    for (size_t i = 0; i < length; i += 2) {
        int high = HexDigitValue(text[i]);
        // A lone last digit is taken as the high half, with 0 below it.
        int low = i + 1 < length ? HexDigitValue(text[i + 1]) : 0;
        text[count++] = static_cast<char>((high * 16 + low) & 0xFF);
    }
    return count;
}

// out must hold 2 * count + 1 bytes.
void HexEncode(char* out, const unsigned char* bytes, size_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < count; ++i) {
        *out++ = digits[bytes[i] >> 4];
        *out++ = digits[bytes[i] & 0x0F];
    }
    *out = '\0';
}

void FormatHttpDate(int64_t time, char* out, size_t size)
{
    if (!out || size == 0)
        return;
    time_t seconds = static_cast<time_t>(time);
    struct tm broken {};
    if (!gmtime_r(&seconds, &broken)) {
        out[0] = '\0';
        return;
    }
    snprintf(out, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[broken.tm_wday % 7], broken.tm_mday,
             kMonthNames[broken.tm_mon % 12], broken.tm_year + 1900, broken.tm_hour, broken.tm_min, broken.tm_sec);
}

int64_t ParseHttpDate(const char* text)
{
    if (!text)
        return -1;
    if (const char* comma = strchr(text, ',')) {
        const char* rest = comma + 1;
        while (*rest == ' ')
            ++rest;
        // For a one-digit day, steps back onto the character before it, so the month still lies at
        // offset 3. ParseTwoDigits reads that character as 0.
        if (IsDigit(rest[0]) && !IsDigit(rest[1]))
            --rest;
        size_t length = strlen(rest);
        if (strchr(rest, '-')) {
            if (length <= 17)
                return -1;
            int year = ParseTwoDigits(rest + 7);
            // The result counts from 1900: 94 stays 94 (1994), 25 becomes 125 (2025).
            if (year < 70)
                year += 100;
            return CheckedUtcTime(year, ParseMonthName(rest + 3), ParseTwoDigits(rest), ParseTwoDigits(rest + 10),
                                  ParseTwoDigits(rest + 13), ParseTwoDigits(rest + 16));
        }
        if (length < 20)
            return -1;
        int year = ParseTwoDigits(rest + 7) * 100 + ParseTwoDigits(rest + 9) - 1900;
        return CheckedUtcTime(year, ParseMonthName(rest + 3), ParseTwoDigits(rest), ParseTwoDigits(rest + 12),
                              ParseTwoDigits(rest + 15), ParseTwoDigits(rest + 18));
    }
    while (*text == ' ')
        ++text;
    // Without a comma the day is at offset 8, the time at 11 and the year at 20, so a four-digit
    // year needs 24 characters.
    if (strlen(text) < 24)
        return -1;
    int year = ParseYear(text + 20);
    if (year < 0)
        return -1;
    return CheckedUtcTime(year - 1900, ParseMonthName(text + 4), ParseTwoDigits(text + 8), ParseTwoDigits(text + 11),
                          ParseTwoDigits(text + 14), ParseTwoDigits(text + 17));
}

// year counts from 1900 and month from 0. 1 March 2000 (100, 2, 1) is 10957 days for 1970 to 1999
// plus 31 and 29, so 11017 days or 951868800 seconds.
int64_t MakeUtcTime(int year, int month, int day, int hour, int minute, int second)
{
    static const int monthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int fullYear = year + 1900;
    int64_t days = 0;
    for (int y = 1970; y < fullYear; ++y)
        days += IsLeapYear(y) ? 366 : 365;
    for (int m = 0; m < month && m < 12; ++m)
        days += monthDays[m] + (m == 1 && IsLeapYear(fullYear) ? 1 : 0);
    days += day - 1;
    return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

int ParseTwoDigits(const char* text)
{
    auto value = [](char c) { return IsDigit(c) ? c - '0' : 0; };
    if (IsDigit(text[0]))
        return 10 * (text[0] - '0') + value(text[1]);
    // A leading blank counts as 0, so " 6" gives 6.
    return value(text[1]);
}

int ParseMonthName(const char* text)
{
    auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    const auto* name = reinterpret_cast<const unsigned char*>(text);
    // Tested from left to right, so nothing behind the terminating zero is read.
    if (!name[0] || !name[1] || !name[2])
        return 0;
    int hash = (upper(name[0]) + lower(name[1]) + lower(name[2])) & 0xFF;
    return Months().month[hash];
}
