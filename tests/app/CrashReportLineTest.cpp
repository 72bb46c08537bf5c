/*
 * Pins the exact text that CCrashReportLine builds from hexadecimal and decimal numbers, calendar
 * times and plain strings. Each test appends to a line and compares its counted bytes, taken
 * through Of, with an expected string. Times are checked both against fixed dates and against the
 * C library's own conversion.
 */
#include "app/CrashReportLine.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ctime>
#include <string>

namespace {

// Uses the line's own length, so the comparison covers exactly the counted bytes and needs no
// terminating zero.
std::string Of(const CCrashReportLine& line)
{
    return std::string(line.Data(), line.Length());
}

TEST(CrashReportLineTest, HexIsUpperCaseAndZeroPaddedToAMinimum)
{
    // The digit count is a minimum, not a limit: UINT64_MAX with 4 digits still prints all 16.
    const struct {
        uint64_t value;
        int digits;
        const char* expected;
    } cases[] = {
        {0, 8, "00000000"},
        {0, 1, "0"},
        {0xC0000005, 8, "C0000005"},
        {0xab, 1, "AB"},
        {0x1234, 2, "1234"},
        {0x7F1CB791CD78, 16, "00007F1CB791CD78"},
        {UINT64_MAX, 16, "FFFFFFFFFFFFFFFF"},
        {UINT64_MAX, 4, "FFFFFFFFFFFFFFFF"},
    };
    for (const auto& c : cases) {
        CCrashReportLine line;
        line.Hex(c.value, c.digits);
        EXPECT_EQ(Of(line), c.expected) << c.value;
    }
}

TEST(CrashReportLineTest, DecimalIsBlankPaddedToAMinimum)
{
    // The sign counts towards the width, so -5 in width 4 gets two blanks. INT64_MIN is here
    // because its magnitude does not fit in int64_t.
    const struct {
        int64_t value;
        int width;
        const char* expected;
    } cases[] = {
        {0, 0, "0"},
        {7, 3, "  7"},
        {12345, 3, "12345"},
        {-42, 0, "-42"},
        {-5, 4, "  -5"},
        {INT64_MAX, 0, "9223372036854775807"},
        {INT64_MIN, 0, "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        CCrashReportLine line;
        line.Decimal(c.value, c.width);
        EXPECT_EQ(Of(line), c.expected) << c.value;
    }
}

TEST(CrashReportLineTest, AscTimeHasTheCLibraryForm)
{
    const struct {
        int64_t seconds;
        const char* expected;
    } cases[] = {
        {0, "Thu Jan  1 00:00:00 1970"},
        {-1, "Wed Dec 31 23:59:59 1969"},
        {1000000000, "Sun Sep  9 01:46:40 2001"},
        {951782400, "Tue Feb 29 00:00:00 2000"},
        {4107542399, "Sun Feb 28 23:59:59 2100"},
    };
    for (const auto& c : cases) {
        CCrashReportLine line;
        line.AscTime(c.seconds);
        EXPECT_EQ(Of(line), c.expected) << c.seconds;
    }
}

TEST(CrashReportLineTest, AscTimeAgreesWithTheCLibraryOverTwoCenturies)
{
    // A fixed walk with an odd step visits every weekday, month and leap rule.
    int64_t seconds = -2208988800;  // 1900-01-01
    // The step starts at about 18 days and grows by a second each round, so 4000 rounds reach from
    // 1900 to about 2100 at shifting times of day.
    for (int i = 0; i < 4000; ++i, seconds += 1577843 + i) {
        time_t value = static_cast<time_t>(seconds);
        struct tm broken;
        ASSERT_NE(gmtime_r(&value, &broken), nullptr);
        char expected[64];
        ASSERT_NE(asctime_r(&broken, expected), nullptr);
        std::string text(expected);
        text.pop_back();  // the line feed
        CCrashReportLine line;
        line.AscTime(seconds);
        ASSERT_EQ(Of(line), text) << seconds;
    }
}

TEST(CrashReportLineTest, LongTextIsCutButTheLineEndIsKept)
{
    CCrashReportLine line;
    // The text overfills the line, so Hex adds nothing, yet the last two bytes still hold the line
    // end.
    std::string longText(3000, 'x');
    line.Text(longText.c_str()).Hex(0xFF, 2).EndLine();
    ASSERT_EQ(line.Length(), CCrashReportLine::kCapacity);
    EXPECT_EQ(Of(line), std::string(CCrashReportLine::kCapacity - 2, 'x') + "\r\n");

    line.Clear();
    // The length 3 takes "Nam" from "Name+", and a null text appends nothing.
    line.Text("Name+", 3).Text(nullptr).EndLine();
    EXPECT_EQ(Of(line), "Nam\r\n");
}

}  // namespace
