/*
 * Checks the web server's text helpers against tables of inputs and expected results: URL
 * decoding, escaping for markup and for the log, hex coding and HTTP dates. UrlDecode and
 * HexDecode rewrite their buffer in place, so the tests hand them writable arrays; the escaping
 * and formatting functions write to a separate buffer. Date parsing is compared with fixed values
 * and then with the output of FormatHttpDate, and MakeUtcTime is compared with timegm.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "web/HttpText.h"

namespace {

// Copies the input to a writable buffer, because decoding happens in place. The returned string
// ends at the first zero byte, and an input beyond 127 characters would be cut.
std::string Decoded(const char* input)
{
    char buffer[128];
    snprintf(buffer, sizeof buffer, "%s", input);
    UrlDecode(buffer);
    return buffer;
}

TEST(UrlDecode, DecodesPlusAndPercentFormsAndStopsAtAZeroByte)
{
    // An incomplete form at the end stays as it is, so ends%4 is unchanged, and a closing %% gives
    // one percent sign.
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        // %zz counts both characters as 0: the zero byte ends the text.
        {"a+b%41%zz", "a bA"},
        {"100%%", "100%"},
        {"ends%4", "ends%4"},
        {"%", "%"},
        {"%2e%2E%2f", "../"},
        {"x%00y", "x"},
        {"y=a+b%21", "y=a b!"},
        {"%c3%A9", "\xc3\xa9"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Decoded(c.input), c.expected) << c.input;
}

TEST(HtmlEscape, ReplacesTheFourMarkupCharacters)
{
    const char* text = "a<b>\"c\"&d";
    // 1 + 4 + 1 + 4 + 6 + 1 + 6 + 5 + 1 = 29 without the terminating zero, so the output needs 30
    // bytes.
    EXPECT_EQ(HtmlEscapedLength(text), 29u);
    char out[64];
    EXPECT_EQ(HtmlEscape(text, out), 29u);
    EXPECT_STREQ(out, "a&lt;b&gt;&quot;c&quot;&amp;d");
    EXPECT_EQ(HtmlEscapedLength("plain"), 5u);
    EXPECT_EQ(HtmlEscape("", out), 0u);
    EXPECT_STREQ(out, "");
}

TEST(LogEscape, ControlCharactersAndBackslashesBecomeVisibleEscapes)
{
    // A backslash is doubled so that a written \r cannot be mistaken for an escaped carriage
    // return. The UTF-8 bytes C3 and A9 pass unchanged, while 7F is escaped.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"/main.html", "/main.html"},
        {"/a\r\nFAKE LOG LINE", "/a\\r\\nFAKE LOG LINE"},
        {"tab\there", "tab\\there"},
        {"\x1b[2J\x7f\x01", "\\x1B[2J\\x7F\\x01"},
        {"C:\\secret", "C:\\\\secret"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char out[64];
        EXPECT_EQ(LogEscape(c.text, out, sizeof out), strlen(c.expected)) << c.expected;
        EXPECT_STREQ(out, c.expected);
    }
    // A cut keeps whole escapes only; the worst case fits LogEscapedSize.
    char small[6];
    // The text ab\r takes 4 characters and a zero, which leaves one byte; \n needs two and is left
    // out whole.
    EXPECT_EQ(LogEscape("ab\r\n", small, sizeof small), 4u);
    EXPECT_STREQ(small, "ab\\r");
    std::string controls(100, '\x01');
    std::string out(LogEscapedSize(controls.size()), 'z');
    // Each byte 01 becomes four characters, so a result of 400 shows that nothing was cut.
    EXPECT_EQ(LogEscape(controls.c_str(), out.data(), out.size()), 4 * controls.size());
}

TEST(HexCoding, DecodesPairsInPlaceAndEncodesUpperCase)
{
    char even[] = "0a1B";
    ASSERT_EQ(HexDecode(even), 2);
    EXPECT_EQ(static_cast<unsigned char>(even[0]), 0x0A);
    EXPECT_EQ(static_cast<unsigned char>(even[1]), 0x1B);
    char odd[] = "abc";
    // A missing last digit counts as 0: the lone c becomes C0.
    ASSERT_EQ(HexDecode(odd), 2);
    EXPECT_EQ(static_cast<unsigned char>(odd[0]), 0xAB);
    EXPECT_EQ(static_cast<unsigned char>(odd[1]), 0xC0);

    const unsigned char bytes[] = {0x00, 0x7F, 0xA5, 0xFF};
    char text[9];
    HexEncode(text, bytes, sizeof bytes);
    EXPECT_STREQ(text, "007FA5FF");
    ASSERT_EQ(HexDecode(text), 4);
    // memcmp is needed because the first byte is zero and would end a string comparison at once.
    EXPECT_EQ(memcmp(text, bytes, 4), 0);
}

TEST(HttpDate, FormatsRfc1123InUtc)
{
    char out[64];
    FormatHttpDate(0, out, sizeof out);
    EXPECT_STREQ(out, "Thu, 01 Jan 1970 00:00:00 GMT");
    FormatHttpDate(784111777, out, sizeof out);
    EXPECT_STREQ(out, "Sun, 06 Nov 1994 08:49:37 GMT");
    // A size of 8 leaves 7 characters and the terminating zero.
    FormatHttpDate(784111777, out, 8);
    EXPECT_STREQ(out, "Sun, 06");
}

TEST(HttpDate, ParsesTheThreeFormsAndRefusesDatesOutOfRange)
{
    // Two-digit years 94 and 70 fall in the 1900s, 00 in 2000. The weekday is not checked: 1
    // January 2021 was a Friday, yet "Wed" parses. Refusal is -1, which would also be the count
    // for the last second of 1969.
    struct Case {
        const char* text;
        int64_t expected;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun, 6 Nov 1994 08:49:37 GMT", 784111777},
        // A month that is not one reads as January.
        {"Sun, 06 Foo 1994 08:49:37 GMT", 757846177},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Wed, 01 Jan 2021 00:00:00 GMT", 1609459200},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        {"Thu, 01-Jan-70 00:00:00 GMT", 0},
        {"Sat, 01-Jan-00 00:00:00 GMT", 946684800},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        {"Sun, 00 Nov 1994 08:49:37 GMT", -1},
        {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
        {"Sun, 06 Nov 1994 08:60:00 GMT", -1},
        {"Sun, 06 Nov 1994", -1},
        {"Sun, 06-Nov-94", -1},
        {"Sun Nov  6 08:49:37", -1},
        {"Sun Nov  6 08:49:37 19x4", -1},
        {"", -1},
        {"garbage that is long enough to pass", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseHttpDate(c.text), c.expected) << c.text;
}

TEST(HttpDate, FormattedDatesParseBack)
{
    // Besides both ends of the range, these include the leap days of 1972 and 2000 and the first
    // second of 2100, a year without one.
    for (int64_t t : {int64_t{0}, int64_t{68169600}, int64_t{951782400}, int64_t{1700000000}, int64_t{4102444800},
                      int64_t{253402300799}}) {
        char text[64];
        FormatHttpDate(t, text, sizeof text);
        EXPECT_EQ(ParseHttpDate(text), t) << text;
    }
}

TEST(HttpDate, MakeUtcTimeAgreesWithTimegm)
{
    // Years count from 1900, so 70 is 1970 and the last step, 70 + 217 * 37 = 8099, is 9999. The
    // months visited are January, June and November, which all have a 29th.
    for (int year = 70; year <= 8099; year += 37) {
        for (int month = 0; month < 12; month += 5) {
            struct tm broken {};
            broken.tm_year = year;
            broken.tm_mon = month;
            broken.tm_mday = 29;
            broken.tm_hour = 13;
            broken.tm_min = 7;
            broken.tm_sec = 59;
            EXPECT_EQ(MakeUtcTime(year, month, 29, 13, 7, 59), static_cast<int64_t>(timegm(&broken)))
                << year << " " << month;
        }
    }
}

TEST(HttpDate, TwoDigitAndMonthFields)
{
    EXPECT_EQ(ParseTwoDigits("42"), 42);
    // A character that is not a digit counts as 0, which lets a day padded with a blank through.
    EXPECT_EQ(ParseTwoDigits(" 6"), 6);
    EXPECT_EQ(ParseTwoDigits("x9"), 9);
    const char* months[] = {"Jan", "feb", "MAR", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(ParseMonthName(months[i]), i) << months[i];
    // An unknown or cut name gives 0, the same as January, so a caller cannot tell them apart.
    EXPECT_EQ(ParseMonthName("Foo"), 0);
    EXPECT_EQ(ParseMonthName("N"), 0);
}

}  // namespace
