/*
 * Checks the text helpers by feeding them small inputs and comparing both the result and the bytes
 * around it. Several tests walk a table of cases and name the failing case in the message. Buffers
 * are first filled with a marker such as '#' or 0x5A, so a missing terminator or a write past the
 * stated capacity shows up. Tests that expect a particular clock text hold a ScopedTimeZone, which
 * changes the TZ variable of the whole process until its scope ends.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/TextUtil.h"

namespace {

// Sets the time zone for one test and restores the one that was there.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        // The old value is copied into a string before setenv, because the pointer from getenv may
        // no longer be valid once the variable changes.
        const char* old = getenv("TZ");
        // Kept apart from the text because an unset TZ and an empty one are different settings;
        // the destructor must remove the variable in the first case.
        m_hadZone = old != nullptr;
        if (old)
            m_oldZone = old;
        setenv("TZ", zone, 1);
        // The C library caches the zone, and localtime_r need not look at TZ again, so tzset is
        // called after each change.
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_hadZone)
            setenv("TZ", m_oldZone.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // A copy would restore the zone a second time, possibly after another scope had set its own.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool m_hadZone;
    std::string m_oldZone;
};

// ConvertCrLf

struct CrLfCase {
    const char* text;
    const char* expected;
};

TEST(ConvertCrLfTest, TurnsOnlyCrLfPairsIntoLineFeeds)
{
    // In "\r\r\n" the first CR is followed by another CR and stays, while the second forms a pair
    // with the LF, which leaves "\r\n". In "\n\r" the order is reversed, so nothing is converted.
    const CrLfCase cases[] = {
        {"", ""},
        {"a\r\nb\r\n", "a\nb\n"},
        {"lone\rcr", "lone\rcr"},
        {"\r\r\n", "\r\n"},
        {"\n\r", "\n\r"},
        {"ends with cr\r", "ends with cr\r"},
        {"\r\n\r\n", "\n\n"},
    };
    for (const CrLfCase& c : cases) {
        // Sized for the input plus its terminator, which is enough because the text can only
        // shrink. For "a\r\nb\r\n" that is 7 bytes for a result of 4 characters; without a
        // terminator after them, the '#' filling would spoil the comparison.
        std::vector<char> output(strlen(c.text) + 1, '#');
        ConvertCrLf(output.data(), c.text);
        // PrintToString shows CR and LF as escapes, so the failing case can be read in the
        // message.
        EXPECT_STREQ(output.data(), c.expected) << "text: " << testing::PrintToString(std::string(c.text));

        // The output never runs ahead of the input, so converting in place works.
        std::vector<char> inPlace(c.text, c.text + strlen(c.text) + 1);
        ConvertCrLf(inPlace.data(), inPlace.data());
        EXPECT_STREQ(inPlace.data(), c.expected);
    }
}

// HexToBytes

struct HexCase {
    const char* hex;
    std::vector<unsigned char> bytes;
};

TEST(HexToBytesTest, ConvertsPairsOfDigits)
{
    // Letters go on past F, with z worth 35: "zz" gives 35 x 16 + 35 = 595, and 595 modulo 256 is
    // 83. In "-1" the minus counts as 0, which leaves 0 x 16 + 1 = 1.
    const HexCase cases[] = {
        {"0aFF", {0x0A, 0xFF}},
        {"G0", {0x00}},          // G is 16: 16 x 16 modulo 256
        {"abc", {0xAB, 0xC0}},   // an odd last digit counts as its value x 16
        {"zz", {(35 * 16 + 35) % 256}},
        {"-1", {0x01}},          // any other character is 0
        {"", {}},
        {"7", {0x70}},
        {"0123456789abcdef", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
    };
    for (const HexCase& c : cases) {
        unsigned char output[16];
        memset(output, 0x5A, sizeof output);
        int count = HexToBytes(output, sizeof output, c.hex);
        // Building the vector from the returned count checks the number of bytes and their values
        // in one comparison.
        EXPECT_EQ(std::vector<unsigned char>(output, output + count), c.bytes) << "hex: " << c.hex;
    }
}

TEST(HexToBytesTest, NeverWritesPastTheCapacity)
{
    // The buffer is two bytes longer than the capacity passed below, so a write past it lands in
    // memory the test owns and can inspect. Eight pairs are offered and four are stored, 01 to 04.
    unsigned char output[6];
    memset(output, 0x5A, sizeof output);
    EXPECT_EQ(HexToBytes(output, 4, "0102030405060708"), 4);
    EXPECT_EQ(output[3], 0x04);
    EXPECT_EQ(output[4], 0x5A);
    EXPECT_EQ(output[5], 0x5A);

    // With no capacity nothing is stored: the first byte is still the 0x01 of the call above. A
    // null text also gives a count of 0.
    EXPECT_EQ(HexToBytes(output, 0, "01"), 0);
    EXPECT_EQ(output[0], 0x01);
    EXPECT_EQ(HexToBytes(output, sizeof output, nullptr), 0);
}

// EndsWith

struct EndsWithCase {
    const char* name;
    const char* suffix;
    // The number of suffix characters to compare, passed separately from the text. With "emx" and
    // 2, "em" is compared with the last two characters of "file.pem" and matches. A length of 0
    // matches any name, and a negative one matches none.
    int length;
    int caseSensitive;
    int expected;
};

TEST(EndsWithTest, ComparesTheTail)
{
    const EndsWithCase cases[] = {
        {"file.PEM", ".pem", 4, 0, 1},
        {"file.PEM", ".pem", 4, 1, 0},
        {"file.pem", ".pem", 4, 1, 1},
        {"pem", ".pem", 4, 0, 0},        // name shorter than the suffix
        {".pem", ".pem", 4, 1, 1},
        {"file.pem", "emx", 2, 1, 1},    // only the first `length` characters of the suffix count
        {"file.pem", ".pe", 4, 1, 0},    // suffix shorter than its stated length
        {"file.html", ".htm", 4, 0, 0},
        {"anything", "", 0, 1, 1},
        {"file.pem", ".pem", -1, 1, 0},
    };
    for (const EndsWithCase& c : cases)
        EXPECT_EQ(EndsWith(c.name, c.suffix, c.length, c.caseSensitive), c.expected)
            << c.name << " / " << c.suffix << " / " << c.length << " / " << c.caseSensitive;
}

// FormatKey

TEST(FormatKeyTest, FormatsOneOrTwoIndexes)
{
    char key[64];
    // A second index of -1 means that there is none. The function returns the caller's buffer,
    // which lets it be used directly as an argument; the next check compares the pointers
    // themselves.
    EXPECT_STREQ(FormatKey("Host.%d.label", 3, -1, key, sizeof key), "Host.3.label");
    EXPECT_EQ(FormatKey("Host.%d.label", 3, -1, key, sizeof key), key);
    EXPECT_STREQ(FormatKey("Proxy.%d.hostservice.%d.label", 0, 12, key, sizeof key), "Proxy.0.hostservice.12.label");
    EXPECT_STREQ(FormatKey("Restart.%d.time", 1, -1, key, sizeof key), "Restart.1.time");
}

TEST(FormatKeyTest, WritesEveryNumberAndPercentLikeTheFormatter)
{
    // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit in an int. It
    // is also the one value whose negation overflows, so turning the number positive before
    // writing its digits would fail here.
    const struct {
        const char* format;
        int i;
        int j;
        const char* expected;
    } cases[] = {
        {"Host.%d.label", 0, -1, "Host.0.label"},
        {"Host.%d.label", 2147483647, -1, "Host.2147483647.label"},
        {"Host.%d.label", -7, -1, "Host.-7.label"},
        {"Host.%d.label", -2147483647 - 1, -1, "Host.-2147483648.label"},
        // A second number without j is 0, as the formatter was always given.
        {"Proxy.%d.hostservice.%d.label", 4, -1, "Proxy.4.hostservice.0.label"},
        {"%d%d", 12, 34, "1234"},
        {"100%% of %d", 5, -1, "100% of 5"},
        {"Capture", 1, 2, "Capture"},
        // Other conversions are left to the formatter.
        {"Host.%03d.label", 7, -1, "Host.007.label"},
    };
    for (const auto& c : cases) {
        char key[64];
        EXPECT_STREQ(FormatKey(c.format, c.i, c.j, key, sizeof key), c.expected) << c.format;
    }
}

TEST(FormatKeyTest, CutsToTheCapacity)
{
    // The buffer is longer than the capacity of 8, so key[8] is the first byte that must stay
    // untouched. Seven characters and the terminator fit, which cuts the index 10 after its first
    // digit.
    char key[12];
    memset(key, '#', sizeof key);
    FormatKey("Proxy.%d.hostservice.%d.label", 10, 20, key, 8);
    EXPECT_STREQ(key, "Proxy.1");
    EXPECT_EQ(key[8], '#');

    // A number cut in its middle keeps its leading digits.
    memset(key, '#', sizeof key);
    // A capacity of 9 leaves eight characters: "Host." takes five, and the sign and two digits
    // take the rest.
    FormatKey("Host.%d", -123456, -1, key, 9);
    EXPECT_STREQ(key, "Host.-12");

    // With a capacity of 0 there is no room even for a terminator, so the first byte must keep its
    // marker.
    key[0] = '#';
    FormatKey("Host.%d.label", 1, -1, key, 0);
    EXPECT_EQ(key[0], '#');
}

// FormatTime and FormatTimestamp

TEST(FormatTimeTest, ShowsLocalTimeAndNothingForZero)
{
    char text[32];
    memset(text, '#', sizeof text);
    // Zero stands for "no time" and gives an empty text in whatever zone the process runs, so no
    // zone is set yet.
    EXPECT_STREQ(FormatTime(0, text, sizeof text), "");

    {
        ScopedTimeZone zone("UTC0");
        EXPECT_STREQ(FormatTime(1, text, sizeof text), "1970-01-01 00:00:01");
        EXPECT_STREQ(FormatTime(1709210096, text, sizeof text), "2024-02-29 12:34:56");
        // Only zero is special: -1 is an ordinary time, one second before the epoch.
        EXPECT_STREQ(FormatTime(-1, text, sizeof text), "1969-12-31 23:59:59");
    }
    {
        // Two hours east of UTC, written as a POSIX rule so no zone data is needed.
        ScopedTimeZone zone("XYZ-2");
        // POSIX offsets are what must be added to local time to reach UTC, so a negative number
        // lies east: 12:34:56 UTC becomes 14:34:56.
        EXPECT_STREQ(FormatTime(1709210096, text, sizeof text), "2024-02-29 14:34:56");
    }
}

TEST(FormatTimeTest, CutsToTheSizeAndRefusesUnrepresentableTimes)
{
    ScopedTimeZone zone("UTC0");
    char text[32];
    memset(text, '#', sizeof text);
    // A size of 11 holds ten characters and the terminator, which is exactly the date.
    FormatTime(1709210096, text, 11);
    EXPECT_STREQ(text, "2024-02-29");
    EXPECT_EQ(text[11], '#');

    text[0] = '#';
    FormatTime(1709210096, text, 0);
    EXPECT_EQ(text[0], '#');

    // The year of such a time does not fit in the int of struct tm, so it cannot be broken down.
    // The result must be an empty text, not what the buffer held before.
    EXPECT_STREQ(FormatTime(INT64_MAX, text, sizeof text), "");
    EXPECT_STREQ(FormatTime(INT64_MIN, text, sizeof text), "");
}

namespace {

time_t PreciseNow()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

}  // namespace

TEST(FormatTimestampTest, WrapsTheCurrentTimeWithMilliseconds)
{
    // UTC has no daylight saving step, so a later time cannot produce an earlier text and the
    // string comparisons below hold.
    ScopedTimeZone zone("UTC0");
    char before[32];
    char after[32];
    char text[64];
    // The stamp reads the precise wall clock; time() may lag it by a tick
    // across a second's boundary, so the bounds read the same clock.
    FormatTime(PreciseNow(), before, sizeof before);
    FormatTimestamp("IN ", " | ", text, sizeof text);
    FormatTime(PreciseNow(), after, sizeof after);

    std::string stamp(text);
    // An assertion that ends the test, because the substr below relies on this shape: 3 characters
    // of prefix, then 19 of date and time.
    ASSERT_THAT(stamp, testing::MatchesRegex("IN [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} \\| "));
    // The text without prefix, milliseconds and suffix orders like the time.
    std::string seconds = stamp.substr(3, 19);
    // The fields have fixed widths, are padded with zeros and run from year to second, so
    // comparing the strings compares the times. Equality is allowed since the three readings often
    // fall in the same second.
    EXPECT_LE(std::string(before), seconds);
    EXPECT_LE(seconds, std::string(after));
}

TEST(FormatTimestampTest, NullPartsAreEmptyAndTheTextIsCut)
{
    char text[64];
    FormatTimestamp(nullptr, nullptr, text, sizeof text);
    EXPECT_EQ(strlen(text), strlen("2024-02-29 12:34:56.789"));

    memset(text, '#', sizeof text);
    // Nine characters fit: the seven of the prefix and the first two digits of the year. The
    // suffix is lost.
    FormatTimestamp("prefix-", " suffix", text, 10);
    EXPECT_EQ(strlen(text), 9u);
    EXPECT_EQ(std::string(text, 7), "prefix-");
    EXPECT_EQ(text[10], '#');
}

// NextField and SplitFields

TEST(NextFieldTest, FollowsTheStrsepRules)
{
    // A writable array, since splitting by the strsep rules overwrites each delimiter found with a
    // terminator.
    char text[] = "a,,b;c";
    char* position = text;
    std::vector<std::string> fields;
    // The bound keeps a NextField that fails to advance from looping forever; four fields and the
    // closing null need five calls.
    for (int i = 0; i < 10; ++i) {
        char* field = NextField(",;", &position);
        if (!field)
            break;
        fields.emplace_back(field);
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"a", "", "b", "c"}));
    EXPECT_EQ(position, nullptr);
    // Once the position is null, further calls keep returning null.
    EXPECT_EQ(NextField(",", &position), nullptr);
}

TEST(NextFieldTest, TrailingDelimiterGivesAnEmptyLastField)
{
    char text[] = "x,";
    char* position = text;
    EXPECT_STREQ(NextField(",", &position), "x");
    // After "x" the position points at the terminator, not null, and that is what yields one more,
    // empty field.
    ASSERT_NE(position, nullptr);
    EXPECT_STREQ(NextField(",", &position), "");
    EXPECT_EQ(position, nullptr);
}

struct SplitCase {
    const char* text;  // null for a null text
    const char* delimiters;
    // Counts the array slots, including the one for the closing null pointer: a capacity of 3
    // stores two fields of "a,b,c", and a capacity of 1 stores none.
    int capacity;
    std::vector<std::string> fields;
};

TEST(SplitFieldsTest, StoresAtMostCapacityLessOneFields)
{
    const SplitCase cases[] = {
        {"a,,b", ",", 5, {"a", "", "b"}},
        {"a,b,c", ",", 3, {"a", "b"}},
        {"a,b,c", ",", 4, {"a", "b", "c"}},
        {"", ",", 5, {""}},
        {nullptr, ",", 5, {}},
        {"a,b", ",", 1, {}},
        {",", ",", 5, {"", ""}},
        {"1=2;3=4", ";", 257, {"1=2", "3=4"}},
    };
    for (const SplitCase& c : cases) {
        // A writable copy, because the split cuts the text in place and the case holds a literal.
        std::string storage = c.text ? c.text : "";
        // Its address marks unused slots; it differs from null and from every pointer into the
        // storage.
        static char untouched;
        // Larger than the greatest capacity in the table, 257, so fields[c.capacity] exists and
        // can be checked.
        char* fields[300];
        for (char*& field : fields)
            field = &untouched;
        // Carries the capacity in and the number of stored fields out.
        int count = c.capacity;
        SplitFields(c.text ? storage.data() : nullptr, fields, &count, c.delimiters);

        std::vector<std::string> got;
        for (int i = 0; i < count; ++i)
            got.emplace_back(fields[i]);
        EXPECT_EQ(got, c.fields) << (c.text ? c.text : "(null)") << " capacity " << c.capacity;
        EXPECT_EQ(fields[count], nullptr);
        EXPECT_EQ(fields[c.capacity], &untouched) << "wrote past the capacity";
    }
}

TEST(SplitFieldsTest, ZeroCapacityTouchesNothing)
{
    char text[] = "a,b";
    char* fields[1] = {text};
    int count = 0;
    // Without a slot for the closing null nothing may be written, and the text must not be cut
    // either.
    SplitFields(text, fields, &count, ",");
    EXPECT_EQ(count, 0);
    EXPECT_EQ(fields[0], text);
    EXPECT_STREQ(text, "a,b");
}

TEST(SplitBySemicolonTest, SplitsAtSemicolonsOnly)
{
    char text[] = "65=193;a,b;";
    char* fields[8];
    int count = 8;
    SplitBySemicolon(text, fields, &count);
    // Stops here on a wrong count, since slots beyond it may hold no valid pointer. The final
    // semicolon gives the empty third field.
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(fields[0], "65=193");
    EXPECT_STREQ(fields[1], "a,b");
    EXPECT_STREQ(fields[2], "");
}

// ParseAddressPort

struct AddressCase {
    const char* text;
    int namesAllowed;
    int expected;
    const char* host;  // checked on success
    int port;
    // Checked on refusal too: "gateway:23" is refused when names are not allowed but still
    // reported as a name, which tells it apart from malformed text.
    int isName;
};

TEST(ParseAddressPortTest, AcceptsQuadsAndNamesWithDigitPorts)
{
    // Numbers of a quad are read as decimal and lose their leading zeros: "010" becomes 10, not
    // the octal 8.
    const AddressCase cases[] = {
        {"010.001.000.001:23", 0, 1, "10.1.0.1", 23, 0},
        {"0.0.0.0:8080", 0, 1, "0.0.0.0", 8080, 0},
        {"255.255.255.255:1", 0, 1, "255.255.255.255", 1, 0},
        {"256.0.0.1:23", 0, 0, nullptr, 0, 0},
        {"256.0.0.1:23", 1, 0, nullptr, 0, 0},           // a bad quad is not a name
        {"1.2.3.99999999999999:23", 1, 0, nullptr, 0, 0},
        {"gateway:23", 0, 0, nullptr, 0, 1},
        {"gateway:23", 1, 1, "gateway", 23, 1},
        {"1.2.3:23", 1, 1, "1.2.3", 23, 1},             // not four numbers: a name
        {"1.2.3.4.5:23", 0, 0, nullptr, 0, 1},
        {"1.2.3.4", 0, 0, nullptr, 0, 0},               // no port
        {"1.2.3.4:", 0, 1, "1.2.3.4", 0, 0},
        {"1.2.3.4:2x", 0, 0, nullptr, 0, 0},
        {"1.2.3.4:-23", 0, 0, nullptr, 0, 0},
        {"1.2.3.4: 23", 0, 0, nullptr, 0, 0},
        {"1.2.3.4:70000", 0, 1, "1.2.3.4", 70000, 0},   // the range is the caller's check
        {"1.2.3.4:999999999", 0, 1, "1.2.3.4", 999999999, 0},
        {"1.2.3.4:99999999999999999999", 0, 0, nullptr, 0, 0},
        {"1.2.3.4:23:extra", 0, 1, "1.2.3.4", 23, 0},   // a third part is dropped
        {"", 1, 0, nullptr, 0, 0},
    };
    for (const AddressCase& c : cases) {
        char host[128] = "untouched";
        int port = -7;
        // No case expects -7, so the check below also proves that the flag is written on every
        // call, refused ones included.
        int isName = -7;
        int result = ParseAddressPort(c.namesAllowed, c.text, host, sizeof host, &port, &isName);
        EXPECT_EQ(result, c.expected) << c.text << " names " << c.namesAllowed;
        EXPECT_EQ(isName, c.isName) << c.text;
        if (result == 1) {
            EXPECT_STREQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST(ParseAddressPortTest, CutsTheTextAt127Characters)
{
    // The colon sits at position 127, past the cut: no port remains.
    std::string longName(127, 'h');
    std::string text = longName + ":23";
    char host[256];
    int port = 0;
    EXPECT_EQ(ParseAddressPort(1, text.c_str(), host, sizeof host, &port, nullptr), 0);

    // With the colon inside the cut, the port's digits past it are lost.
    std::string shorter = std::string(124, 'h') + ":2345";
    // The colon is at position 124, so positions 125 and 126 keep "23" and the "45" after them
    // falls away. The flag pointer may be null when the caller does not need it.
    EXPECT_EQ(ParseAddressPort(1, shorter.c_str(), host, sizeof host, &port, nullptr), 1);
    EXPECT_EQ(port, 23);
}

TEST(ParseAddressPortTest, RefusesAHostThatDoesNotFit)
{
    // Room for seven characters and the terminator. A longer host is refused instead of cut, since
    // a shortened name could mean another machine.
    char host[8];
    int port = 0;
    EXPECT_EQ(ParseAddressPort(1, "abcdefgh:23", host, sizeof host, &port, nullptr), 0);
    EXPECT_EQ(ParseAddressPort(1, "abcdefg:23", host, sizeof host, &port, nullptr), 1);
    EXPECT_STREQ(host, "abcdefg");
    EXPECT_EQ(ParseAddressPort(0, "100.100.100.100:23", host, sizeof host, &port, nullptr), 0);
}

}  // namespace
