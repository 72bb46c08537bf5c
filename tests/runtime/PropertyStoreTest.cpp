/*
 * Checks CPropertyStore, a key and value store kept in byte order of its keys, through its public
 * calls. Small helpers turn a store into text, so that a test can compare one value or the whole
 * content with a single string. Some order tests run random operations beside a std::map; the
 * other tests cover values, the escaped text form, scrambled bytes, files and threads. In the file
 * tests LoadFile comes before SaveFile, even for a missing file, since it sets the path that the
 * save writes to.
 */
#include "runtime/PropertyStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"

namespace {

// Keeps each logged message as level and formatted text. Formatting happens at once because the
// va_list is valid only during the call; text beyond 1023 characters is cut. The vector has no
// lock, so it suits tests that log from one thread.
class FakeApplicationLog : public IApplicationLog {
public:
    void LogV(int level, const char* format, va_list arguments) override
    {
        char text[1024];
        vsnprintf(text, sizeof text, format, arguments);
        messages.emplace_back(level, text);
    }
    int CurrentLogLevel() const override { return LOG_VERBOSE2; }

    int Count(const std::string& text) const
    {
        int count = 0;
        for (const auto& message : messages)
            count += message.second == text ? 1 : 0;
        return count;
    }

    std::vector<std::pair<int, std::string>> messages;
};

// Builds the result from the returned length, not up to the first NUL, so values with embedded NUL
// bytes compare whole. Values beyond 4095 bytes would come back cut.
std::string Value(CPropertyStore& store, const char* key)
{
    char buffer[4096];
    int length = store.GetString(key, buffer, sizeof buffer);
    return length < 0 ? std::string("<missing>") : std::string(buffer, static_cast<size_t>(length));
}

// Serialize counts the closing NUL in its result, hence the - 1; an empty store gives 1 and so the
// empty string.
std::string Text(CPropertyStore& store)
{
    std::vector<char> buffer(1 << 16);
    int result = store.Serialize(buffer.data(), static_cast<int>(buffer.size()));
    return result < 1 ? std::string("<failed>") : std::string(buffer.data(), static_cast<size_t>(result - 1));
}

void Parse(CPropertyStore& store, const std::string& text)
{
    store.ParseText(text.data(), static_cast<int>(text.size()));
}

std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// What VisitPrefixed shows: "name=value" for each key visited, in order,
// with the value's length where it differs from its text's.
std::string Visited(CPropertyStore& store, const char* prefix)
{
    std::string seen;
    // Without captures the lambda converts to a plain function pointer, so the output string
    // travels through the context argument. The name it gets starts after the prefix: visiting
    // "Host.1." shows "Host.1.ip" as "ip".
    auto visit = [](void* context, const char* name, const char* value, int length) {
        auto* out = static_cast<std::string*>(context);
        *out += std::string(name) + "=" + value;
        // The three bytes '2', NUL, 'x' print as "2(3)", which shows that the full length arrived
        // although the text stops at the NUL.
        if (strlen(value) != static_cast<size_t>(length))
            *out += "(" + std::to_string(length) + ")";
        *out += "\n";
    };
    int count = store.VisitPrefixed(prefix, visit, &seen);
    EXPECT_EQ(count, static_cast<int>(std::count(seen.begin(), seen.end(), '\n')));
    return seen;
}

TEST(PropertyStoreOrder, KeysCompareByteWise)
{
    struct Case {
        const char* left;
        const char* right;
        int expected;
    };
    // The result must be exactly -1, 0 or 1. In the first row '1' is below '2', so 10 sorts before
    // 2; in the second 'c' is above '0'; in the third the shorter key, a prefix of the other,
    // comes first.
    const Case cases[] = {
        {"Proxy.10.port", "Proxy.2.port", -1},
        {"Proxy.count", "Proxy.0.port", 1},
        {"Host", "Host.0.label", -1},
        {"abc", "abc", 0},
        {"a", "B", 1},
        {"x\xE9", "xz", 1},  // bytes above 0x7F sort after ASCII
    };
    for (const Case& c : cases)
        EXPECT_EQ(ComparePropertyKeys(c.left, c.right), c.expected) << c.left << " vs " << c.right;
}

TEST(PropertyStoreOrder, SerializeWalksKeysInByteOrder)
{
    CPropertyStore store;
    for (const char* key : {"Proxy.2.port", "Proxy.count", "Proxy.10.port", "Host.0.label", "Proxy.1.port"})
        store.SetString(key, "v");
    // '.' sorts before the digits, so "Proxy.1.port" precedes "Proxy.10.port".
    EXPECT_EQ(Text(store), "Host.0.label=v\nProxy.1.port=v\nProxy.10.port=v\nProxy.2.port=v\nProxy.count=v\n");
}

// Random inserts, replacements and removals against std::map: every splay
// path (zig, zig-zig, zig-zag, removal with and without a left subtree) runs.
TEST(PropertyStoreOrder, MatchesAnOrderedMapUnderRandomOperations)
{
    CPropertyStore store;
    std::map<std::string, std::string> model;
    std::mt19937 random(12345);
    for (int step = 0; step < 4000; ++step) {
        std::string key = "K." + std::to_string(random() % 300);
        const char* k = key.c_str();
        switch (random() % 4) {
        case 0:
        case 1: {
            std::string value = std::to_string(random() % 5);
            // SetString gives 0 only when the key already holds this very value. With five
            // possible values that happens often, and the answer must be worked out before the
            // model is changed.
            int expected = model.count(key) && model[key] == value ? 0 : 1;
            ASSERT_EQ(store.SetString(k, value.c_str()), expected);
            model[key] = value;
            break;
        }
        case 2:
            ASSERT_EQ(store.Remove(k, 1), model.erase(key) ? 1 : 0);
            break;
        default:
            ASSERT_EQ(Value(store, k), model.count(key) ? model[key] : "<missing>");
            break;
        }
    }
    std::string expected;
    // std::map orders std::string keys by unsigned bytes too, so its walk gives the text that
    // Serialize must produce.
    for (const auto& entry : model)
        expected += entry.first + "=" + entry.second + "\n";
    EXPECT_EQ(Text(store), expected);
    store.Clear();
    EXPECT_EQ(Text(store), "");
}

// The keys under a prefix, and only they, in byte order, whatever the tree's
// shape left by the look-ups before.
TEST(PropertyStoreOrder, VisitPrefixedWalksTheKeysUnderThePrefix)
{
    CPropertyStore store;
    for (const char* key : {"Host.1.label", "Host.1.ip", "Host.10.label", "Host.1x", "Host.1.", "Host.2.ip", "Host.0.ip",
                            "Host.1.label.lineno", "Host.count", "Hos", "Host.1.\xC3\xA9"})
        store.SetString(key, "v");
    store.SetBytes("Host.1.port", "2\0x", 3);
    struct Case {
        const char* prefix;
        const char* seen;
    };
    // A key equal to the prefix has an empty name left, hence "=v". Under "Host.1" the order
    // follows the next byte: '.' (0x2E), '0' (0x30), then 'x' (0x78).
    const Case cases[] = {
        {"Host.1.", "=v\nip=v\nlabel=v\nlabel.lineno=v\nport=2(3)\n\xC3\xA9=v\n"},
        {"Host.10.", "label=v\n"},
        {"Host.1", ".=v\n.ip=v\n.label=v\n.label.lineno=v\n.port=2(3)\n.\xC3\xA9=v\n0.label=v\nx=v\n"},
        {"Host.3.", ""},
        {"Host.count", "=v\n"},
        {"Zzz", ""},
        {"A", ""},
        {"Host.0.ip.x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        // Each look-up first leaves another key at the root.
        for (const char* key : {"Hos", "Host.count", "Host.2.ip", "Host.1.label"}) {
            Value(store, key);
            EXPECT_EQ(Visited(store, c.prefix), c.seen) << "after looking up " << key;
        }
    }
    const std::string all = Visited(store, "");
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 12) << "an empty prefix visits all";
    // A null prefix or a null visitor visits nothing and returns 0, while the empty prefix above
    // matches each key.
    EXPECT_EQ(store.VisitPrefixed(nullptr, [](void*, const char*, const char*, int) {}, nullptr), 0);
    EXPECT_EQ(store.VisitPrefixed("Host.", nullptr, nullptr), 0);
    CPropertyStore empty;
    EXPECT_EQ(Visited(empty, "Host."), "");
    EXPECT_EQ(Text(store).substr(0, 11), "Hos=v\nHost.") << "the walk leaves the store whole";
}

// Visits between random changes against std::map's range of the prefix.
TEST(PropertyStoreOrder, VisitPrefixedMatchesAnOrderedMapUnderRandomOperations)
{
    CPropertyStore store;
    std::map<std::string, std::string> model;
    std::mt19937 random(54321);
    auto key = [&random] { return "H." + std::to_string(random() % 40) + "." + std::to_string(random() % 6); };
    for (int step = 0; step < 3000; ++step) {
        switch (random() % 4) {
        case 0:
        case 1: {
            std::string k = key();
            std::string value = std::to_string(random() % 100);
            store.SetString(k.c_str(), value.c_str());
            model[k] = value;
            break;
        }
        case 2: {
            std::string k = key();
            store.Remove(k.c_str(), 1);
            model.erase(k);
            break;
        }
        default: {
            // Numbers 40 to 44 belong to no key, so some visits must find nothing. Without the
            // closing dot, which about one draw in three leaves out, "H.1" also takes in "H.10."
            // to "H.19.".
            std::string prefix = "H." + std::to_string(random() % 45) + (random() % 3 ? "." : "");
            std::string expected;
            // Keys that share a prefix are neighbours in byte order, so the range starts at
            // lower_bound and ends at the first key that does not begin with the prefix.
            for (auto it = model.lower_bound(prefix); it != model.end() && it->first.rfind(prefix, 0) == 0; ++it)
                expected += it->first.substr(prefix.size()) + "=" + it->second + "\n";
            ASSERT_EQ(Visited(store, prefix.c_str()), expected) << prefix;
            break;
        }
        }
    }
    std::string expected;
    for (const auto& entry : model)
        expected += entry.first + "=" + entry.second + "\n";
    EXPECT_EQ(Text(store), expected);
}

TEST(PropertyStoreOrder, SortedInsertsStayUsable)
{
    // Ascending inserts build a long chain before the first look-up splays it.
    CPropertyStore store;
    char key[32];
    for (int i = 0; i < 20000; ++i) {
        // Zero padding makes byte order equal to number order; without it "Key.10" would come
        // before "Key.2" and the inserts would not ascend.
        snprintf(key, sizeof key, "Key.%06d", i);
        store.SetInt(key, i);
    }
    EXPECT_EQ(store.GetInt("Key.000000", -1), 0);
    EXPECT_EQ(store.GetInt("Key.019999", -1), 19999);
    EXPECT_EQ(store.GetInt("Key.010000", -1), 10000);
}

// SetBytes gives 1 when the store changes and 0 when the key already holds the same bytes. Length
// counts as well: "abc" with count 2 agrees in both compared bytes, yet it shortens the value to
// "ab" and gives 1.
TEST(PropertyStoreValues, SetBytesReportsWhetherTheValueChanged)
{
    struct Case {
        const char* name;
        const char* data;  // null removes
        int count;
        int expected;
        const char* after;
    };
    // The key starts as "abc" in each case.
    const Case cases[] = {
        {"identical bytes", "abc", 3, 0, "abc"},
        {"same length, other bytes", "abd", 3, 1, "abd"},
        {"longer", "abcd", 4, 1, "abcd"},
        {"shorter prefix", "abc", 2, 1, "ab"},
        {"empty", "", 0, 1, ""},
        {"null data removes", nullptr, 0, 1, "<missing>"},
    };
    for (const Case& c : cases) {
        CPropertyStore store;
        ASSERT_EQ(store.SetBytes("k", "abc", 3), 1);
        EXPECT_EQ(store.SetBytes("k", c.data, c.count), c.expected) << c.name;
        EXPECT_EQ(Value(store, "k"), c.after) << c.name;
    }
}

TEST(PropertyStoreValues, SetBytesEdgeCases)
{
    CPropertyStore store;
    // Null data means removal and gives 1 even when there was no key, unlike Remove, which gives 0
    // for a missing key.
    EXPECT_EQ(store.SetBytes("missing", nullptr, 0), 1);
    EXPECT_EQ(Text(store), "");

    const char first[] = {'a', '\0', 'b'};
    const char second[] = {'a', '\0', 'c'};
    EXPECT_EQ(store.SetBytes("bin", first, 3), 1);
    EXPECT_EQ(store.SetBytes("bin", first, 3), 0);
    EXPECT_EQ(store.SetBytes("bin", second, 3), 1) << "bytes after an embedded NUL count";
    EXPECT_EQ(Value(store, "bin"), std::string(second, 3));

    // A null key or a negative count is refused with -1 and creates no entry.
    EXPECT_EQ(store.SetBytes(nullptr, "x", 1), -1);
    EXPECT_EQ(store.SetBytes("k", "x", -1), -1);
    EXPECT_EQ(Value(store, "k"), "<missing>");
}

// The result counts the bytes copied, without the closing NUL, not the length of the stored value:
// "hello" into 3 bytes gives "he" and 2. A missing key gives -1 but still leaves an empty string
// in the buffer, unless the size is 0, when nothing may be written.
TEST(PropertyStoreValues, GetStringCopiesAtMostSizeMinusOne)
{
    struct Case {
        const char* key;
        unsigned size;
        int expected;
        const char* text;  // null: the buffer must be untouched
    };
    const Case cases[] = {
        {"k", 0, -1, nullptr}, {"k", 1, 0, ""},         {"k", 3, 2, "he"},      {"k", 5, 4, "hell"},
        {"k", 6, 5, "hello"},  {"k", 100, 5, "hello"}, {"none", 0, -1, nullptr}, {"none", 8, -1, ""},
    };
    CPropertyStore store;
    store.SetString("k", "hello");
    for (const Case& c : cases) {
        char buffer[128];
        memset(buffer, '*', sizeof buffer);
        EXPECT_EQ(store.GetString(c.key, buffer, c.size), c.expected) << c.key << " size " << c.size;
        if (c.text)
            EXPECT_STREQ(buffer, c.text) << c.key << " size " << c.size;
        else
            EXPECT_EQ(buffer[0], '*') << c.key << " size " << c.size;
    }
}

// The default 42 applies only to a missing key; a value that is no number gives 0. Leading
// whitespace and one sign are taken, and digits run up to the first other character, so "- 5"
// stops at the blank and gives 0. Numbers outside int are held at INT_MAX or INT_MIN, where atoi
// itself promises no result.
TEST(PropertyStoreValues, GetIntConvertsLikeAtoi)
{
    struct Case {
        const char* text;  // null: key missing
        int expected;
    };
    const Case cases[] = {
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"  -7", -7},
        {"\t+5", 5},
        {"- 5", 0},
        {"007", 7},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"99999999999999999999", INT_MAX},
        {"-99999999999999999999", INT_MIN},
        {nullptr, 42},
    };
    for (const Case& c : cases) {
        CPropertyStore store;
        if (c.text)
            store.SetString("n", c.text);
        EXPECT_EQ(store.GetInt("n", 42), c.expected) << (c.text ? c.text : "(missing)");
    }
}

TEST(PropertyStoreValues, TypedSettersAndDefaults)
{
    CPropertyStore store;
    EXPECT_EQ(store.SetInt("port", -2300), 1);
    EXPECT_EQ(Value(store, "port"), "-2300");
    EXPECT_EQ(store.GetInt("port", 0), -2300);
    EXPECT_EQ(store.SetInt("port", -2300), 0);
    EXPECT_EQ(store.GetInt("other", 7), 7);

    EXPECT_EQ(store.SetString("name", "first"), 1);
    EXPECT_EQ(store.SetString("name", nullptr), 1);
    EXPECT_EQ(Value(store, "name"), "<missing>");

    // On a missing key AppendString gives 1, the answer for a changed value, not a length. On an
    // existing key it gives the new length: 2 + 3 = 5.
    EXPECT_EQ(store.AppendString("list", "a;"), 1);
    EXPECT_EQ(store.AppendString("list", "bc;"), 5);
    EXPECT_EQ(Value(store, "list"), "a;bc;");

    // Only the 'x' before the NUL survives the append, so the new length is 1 + 1 = 2.
    const char embedded[] = {'x', '\0', 'y'};
    store.SetBytes("cut", embedded, 3);
    EXPECT_EQ(store.AppendString("cut", "z"), 2) << "the old value is read as text";
    EXPECT_EQ(Value(store, "cut"), "xz");
}

TEST(PropertyStoreValues, RemoveAndClear)
{
    CPropertyStore store;
    store.SetString("a", "1");
    store.SetString("b", "2");
    EXPECT_EQ(store.Remove(nullptr, 1), 1);
    EXPECT_EQ(store.Remove("a", 1), 1);
    EXPECT_EQ(store.Remove("a", 1), 0);
    EXPECT_EQ(store.Remove("b", 0), 1);
    EXPECT_EQ(Text(store), "");
    store.SetString("c", "3");
    store.Clear();
    EXPECT_EQ(Value(store, "c"), "<missing>");
}

TEST(PropertyStoreValues, MergeFromTakesTheOtherStoresValues)
{
    CPropertyStore live;
    live.SetString("x", "1");
    live.SetString("y", "2");
    CPropertyStore options;
    options.SetString("y", "3");
    options.SetString("z", "4");
    const char bytes[] = {'p', '\0', 'q'};
    options.SetBytes("bin", bytes, 3);

    // Shared keys take the value of the argument, here y = 3, and keys it lacks, such as x, stay.
    live.MergeFrom(options);
    EXPECT_EQ(Value(live, "x"), "1");
    EXPECT_EQ(Value(live, "y"), "3");
    EXPECT_EQ(Value(live, "z"), "4");
    EXPECT_EQ(Value(live, "bin"), std::string(bytes, 3));
    // The text form stops at the NUL, so the three bytes of "bin" show as "p"; that all three were
    // merged is checked through Value above.
    EXPECT_EQ(Text(options), "bin=p\ny=3\nz=4\n") << "the other store is unchanged";

    live.MergeFrom(live);
    EXPECT_EQ(Value(live, "y"), "3");
}

// A blank, '=', ':', '#', '!' and the backslash get a backslash in front, in keys and values alike
// and wherever they stand; a tab is written as it is. The result is the text's length plus 1:
// "plain=value" with its line feed has 12 bytes and gives 13.
TEST(PropertyStoreText, SerializeEscapesAndCountsTheNul)
{
    struct Case {
        const char* key;
        const char* value;
        const char* line;
    };
    const Case cases[] = {
        {"plain", "value", "plain=value\n"},
        {"k", " lead and trail ", "k=\\ lead\\ and\\ trail\\ \n"},
        {"k", "a=b:c#d!e\\f", "k=a\\=b\\:c\\#d\\!e\\\\f\n"},
        {"k", "tab\there", "k=tab\there\n"},
        {"odd key=:", "", "odd\\ key\\=\\:=\n"},
    };
    for (const Case& c : cases) {
        CPropertyStore store;
        store.SetString(c.key, c.value);
        char buffer[256];
        int result = store.Serialize(buffer, sizeof buffer);
        EXPECT_STREQ(buffer, c.line);
        EXPECT_EQ(result, static_cast<int>(strlen(c.line)) + 1);
    }
}

TEST(PropertyStoreText, SerializeNeedsRoomForTheWorstCase)
{
    CPropertyStore store;
    char buffer[16];
    EXPECT_EQ(store.Serialize(buffer, sizeof buffer), 1) << "an empty store is the empty text";
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(store.Serialize(buffer, 0), -1);

    store.SetString("a", "1");  // "a=1\n": 4 bytes, but 2 x (1 + 1) + 3 = 7 must remain
    struct Case {
        int size;
        int expected;
    };
    // The 7 is two bytes for each key and value byte, as each could need an escape, plus '=', line
    // feed and NUL. Size 5 would hold the real text and its NUL, but room is reckoned by the worst
    // case, so it is refused.
    for (const Case& c : {Case{5, -1}, Case{6, -1}, Case{7, 5}, Case{16, 5}})
        EXPECT_EQ(store.Serialize(buffer, c.size), c.expected) << "size " << c.size;
}

TEST(PropertyStoreText, ParseTextLineRules)
{
    const std::string longKey(200, 'k');
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, std::string>> entries;  // the whole store afterwards
    };
    // A line is a comment only when '#' is its very first character, before any trimming; '!'
    // starts an ordinary key. The first '=' without a backslash divides key from value. Trimming
    // takes blanks, not tabs, and stops at an escaped blank. With two backslashes and a blank at
    // the end, the backslashes pair up into one, so the blank is unescaped and goes.
    const Case cases[] = {
        {"blank before # makes an ordinary line", " #x=1", {{"#x", "1"}}},
        {"comment", "#x=1\n!y=2", {{"!y", "2"}}},
        {"later = belong to the value", "a=b=c", {{"a", "b=c"}}},
        {"line without = is ignored", "novalue\nk=v", {{"k", "v"}}},
        {"blanks trimmed around key and value", "   key   =   some value   ", {{"key", "some value"}}},
        {"tabs stay", "\tk\t=\tv\t", {{"\tk\t", "\tv\t"}}},
        {"escaped trailing blank kept", "k=v\\ \\ ", {{"k", "v  "}}},
        {"escaped backslash then trimmed blank", "k=v\\\\ ", {{"k", "v\\"}}},
        {"escaped = in key", "a\\=b=c", {{"a=b", "c"}}},
        {"unknown escape stays", "k=\\n\\t\\x", {{"k", "\\n\\t\\x"}}},
        {"CR LF, CR and LF line ends", "a=1\r\nb=2\rc=3\n\n\r\nd=4", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
        {"last line wins", "x=1\nx=2", {{"x", "2"}}},
        {"empty value", "k=", {{"k", ""}}},
        {"key cut to 127 characters", longKey + "=v", {{std::string(127, 'k'), "v"}}},
        {"value cut to 2047 characters", "k=" + std::string(3000, 'v'), {{"k", std::string(2047, 'v')}}},
    };
    for (const Case& c : cases) {
        CPropertyStore store;
        Parse(store, c.text);
        for (const auto& entry : c.entries)
            EXPECT_EQ(Value(store, entry.first.c_str()), entry.second) << c.name;
        // A second store filled only with the expected entries makes the comparison cover the
        // whole content, so a stray key fails the test too.
        CPropertyStore model;
        for (const auto& entry : c.entries)
            model.SetString(entry.first.c_str(), entry.second.c_str());
        EXPECT_EQ(Text(store), Text(model)) << c.name;
    }
}

TEST(PropertyStoreText, ParseTextReportsBadAndDuplicateLines)
{
    FakeApplicationLog log;
    CPropertyStore store(&log);
    // Only a line that repeats the stored value is reported as a duplicate; x=2 replaces 1 without
    // a message. The key of the fourth line is nothing but blanks and trims away. That makes three
    // messages: one duplicate and two without a key.
    Parse(store, "x=1\nx=1\n=v\n  =w\nx=2\n");
    EXPECT_EQ(log.Count("Add failed: Duplicate property"), 1);
    EXPECT_EQ(log.Count("Skipping bad property (No key) in file : Value 'v'"), 1);
    EXPECT_EQ(log.Count("Skipping bad property (No key) in file : Value 'w'"), 1);
    EXPECT_EQ(log.messages.size(), 3u);
    for (const auto& message : log.messages)
        EXPECT_EQ(message.first, LOG_ERROR);
    EXPECT_EQ(Value(store, "x"), "2");

    CPropertyStore silent;
    Parse(silent, "x=1\nx=1\n=v\n");
    EXPECT_EQ(Value(silent, "x"), "1");
}

TEST(PropertyStoreText, SerializeThenParseGivesTheSameStore)
{
    // The risky entries are those whose raw form would be read differently: outer blanks would be
    // trimmed, a backslash could swallow what follows, and a key starting with '#' would turn the
    // line into a comment. The backslash that Serialize puts first prevents that last one.
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"plain", "value"},
        {"lead", "  two leading blanks"},
        {"trail", "two trailing blanks  "},
        {"blanks", "   "},
        {"empty", ""},
        {"specials", "a=b:c#d!e\\f"},
        {"backslash.end", "ends in \\"},
        {"backslash.blank", "\\ "},
        {"hash.first", "#not a comment"},
        {"bang.first", "!x"},
        {"tabs", "\ttab\t"},
        {" key with = and : ", "v"},
        {"#hash key", "v"},
        {"!bang key", "v"},
        {"Proxy.10.port", "23"},
        {"Proxy.2.port", "2323"},
    };
    CPropertyStore original;
    for (const auto& entry : entries)
        original.SetString(entry.first.c_str(), entry.second.c_str());
    std::string text = Text(original);

    CPropertyStore loaded;
    Parse(loaded, text);
    for (const auto& entry : entries)
        EXPECT_EQ(Value(loaded, entry.first.c_str()), entry.second) << entry.first;
    EXPECT_EQ(Text(loaded), text);
}

TEST(PropertyStoreScrambled, HandComputedText)
{
    // Start 0x51A7 = 20903: 20903 % 10 = 3 and (20903 >> 1) % 10 = 1, so the
    // byte 0x00 gives "DB"; the state becomes 20903 + 1306 = 22209, whose
    // offsets 9 and 4 turn 0xFF into "YT".
    CPropertyStore store;
    EXPECT_EQ(store.ScrambleStart(), CPropertyStore::kDefaultScrambleStart);
    const unsigned char bytes[] = {0x00, 0xFF};
    EXPECT_EQ(store.SetScrambled("s", bytes, 2), 1);
    // Each byte becomes two letters, high half first, each 'A' plus half plus offset: 0 + 3 and 0
    // + 1 give "DB", and 15 + 9 = 24 and 15 + 4 = 19 give "YT".
    EXPECT_EQ(Value(store, "s"), "DBYT");

    CPropertyStore zeroStart;
    zeroStart.SetScrambleStart(0);
    // With state 0 both offsets are 0, so 0x41 shows its halves directly: 4 is 'E' and 1 is 'B'.
    const unsigned char letter[] = {0x41};
    zeroStart.SetScrambled("s", letter, 1);
    EXPECT_EQ(Value(zeroStart, "s"), "EB");
}

TEST(PropertyStoreScrambled, RoundTripOfTwentyBytes)
{
    CPropertyStore store;
    unsigned char data[20];
    for (int i = 0; i < 20; ++i)
        data[i] = static_cast<unsigned char>(i * 37 + 250);
    EXPECT_EQ(store.SetScrambled("Proxy.0.password", data, sizeof data), 1);
    // Scrambling restarts from the same state on each call, so equal bytes give equal text and
    // count as no change.
    EXPECT_EQ(store.SetScrambled("Proxy.0.password", data, sizeof data), 0);

    std::string text = Value(store, "Proxy.0.password");
    ASSERT_EQ(text.size(), 40u);
    // The highest half, 15, plus the highest offset, 9, is 24, the letter 'Y'; 'Z' cannot occur.
    for (char c : text)
        EXPECT_TRUE(c >= 'A' && c <= 'Y') << c;

    struct Case {
        int size;
        int expected;
    };
    // The size limits the bytes decoded, and the result tells how many were: 7 of the 20 with size
    // 7, all 20 with size 64.
    for (const Case& c : {Case{64, 20}, Case{20, 20}, Case{7, 7}, Case{1, 1}}) {
        unsigned char out[64] = {};
        EXPECT_EQ(store.GetScrambled("Proxy.0.password", out, c.size), c.expected) << "size " << c.size;
        EXPECT_EQ(memcmp(out, data, static_cast<size_t>(c.expected)), 0) << "size " << c.size;
        EXPECT_EQ(out[c.expected], 0) << "no byte past the count is written";
    }
}

TEST(PropertyStoreScrambled, EveryByteValueAndStartValueRoundTrips)
{
    unsigned char data[256];
    for (int i = 0; i < 256; ++i)
        data[i] = static_cast<unsigned char>(255 - i);
    for (uint16_t start : {uint16_t{0}, uint16_t{0x51A7}, uint16_t{0xFFFF}}) {
        CPropertyStore store;
        store.SetScrambleStart(start);
        store.SetScrambled("k", data, sizeof data);
        unsigned char out[256];
        ASSERT_EQ(store.GetScrambled("k", out, sizeof out), 256);
        EXPECT_EQ(memcmp(out, data, sizeof data), 0) << "start " << start;
    }

    CPropertyStore writer;
    writer.SetScrambled("k", data, 8);
    CPropertyStore reader;
    reader.SetScrambleStart(0x1234);
    // The stored text does not tell which start value made it, so reader takes it without
    // complaint and decodes other bytes. A program that loads scrambled values must set the start
    // value they were written with.
    reader.SetString("k", Value(writer, "k").c_str());
    unsigned char out[8];
    reader.GetScrambled("k", out, sizeof out);
    EXPECT_NE(memcmp(out, data, sizeof out), 0) << "another start value reads other bytes";
}

TEST(PropertyStoreScrambled, EdgeCases)
{
    CPropertyStore store;
    unsigned char out[4] = {9, 9, 9, 9};
    // On a missing key the result is -1, and the first byte of the buffer is still cleared.
    EXPECT_EQ(store.GetScrambled("missing", out, 4), -1);
    EXPECT_EQ(out[0], 0);

    // Null data with count 0 stores an empty value here, where SetBytes would remove the key.
    EXPECT_EQ(store.SetScrambled("empty", nullptr, 0), 1);
    EXPECT_EQ(Value(store, "empty"), "");
    out[0] = 9;
    EXPECT_EQ(store.GetScrambled("empty", out, 4), 0);
    EXPECT_EQ(out[0], 0);

    store.SetString("odd", "DBY");
    EXPECT_EQ(store.GetScrambled("odd", out, 4), 1) << "the last odd letter is not decoded";
    EXPECT_EQ(out[0], 0x00);

    // One vector serves both sides of the limit: its full size is one too many and is refused with
    // nothing stored, one less is accepted.
    std::vector<unsigned char> tooMany(CPropertyStore::kMaxScrambledCount + 1, 0);
    EXPECT_EQ(store.SetScrambled("big", tooMany.data(), static_cast<unsigned>(tooMany.size())), -1);
    EXPECT_EQ(Value(store, "big"), "<missing>");
    EXPECT_EQ(store.SetScrambled("max", tooMany.data(), CPropertyStore::kMaxScrambledCount), 1);
}

// Gives each test a fresh folder of its own and removes it afterwards with the files the test
// left. The property file itself is not created; tests that need one write it.
class PropertyStoreFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/pstoreXXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs a writable copy that ends in
        // NUL.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        m_folder = buffer.data();
        m_path = m_folder + "/Quillarch.properties";
    }

    void TearDown() override
    {
        // The read-only test leaves the folder at 0500, and files cannot be unlinked from a folder
        // without write permission. rmdir then needs the folder empty.
        chmod(m_folder.c_str(), 0700);
        for (const std::string& name : Names())
            unlink((m_folder + "/" + name).c_str());
        rmdir(m_folder.c_str());
    }

    // The names come in the order of readdir, which is not fixed, so compare the whole list only
    // when one file is expected.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        if (DIR* folder = opendir(m_folder.c_str())) {
            while (dirent* entry = readdir(folder)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..")
                    names.push_back(name);
            }
            closedir(folder);
        }
        return names;
    }

    std::string m_folder;
    std::string m_path;
};

TEST_F(PropertyStoreFileTest, SaveWritesCrLfWithOwnerOnlyModeAndLoadsBack)
{
    FakeApplicationLog log;
    CPropertyStore store(&log);
    EXPECT_EQ(store.LoadFile(m_path.c_str()), 0) << "a missing file is not loaded";
    EXPECT_STREQ(store.Path(), m_path.c_str()) << "but its path is kept";
    store.SetString("Proxy.2.port", "2323");
    store.SetString("Proxy.10.port", "23");
    store.SetString("Web.pass", "trailing blank ");
    ASSERT_EQ(store.SaveFile(), 1);

    // The file ends its lines with CR LF, whereas Serialize uses a line feed alone.
    EXPECT_EQ(ReadFileBytes(m_path), "Proxy.10.port=23\r\nProxy.2.port=2323\r\nWeb.pass=trailing\\ blank\\ \r\n");
    struct stat status {};
    ASSERT_EQ(stat(m_path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(Names(), std::vector<std::string>{"Quillarch.properties"}) << "no temporary file is left";

    CPropertyStore loaded(&log);
    EXPECT_EQ(loaded.LoadFile(m_path.c_str()), 1);
    EXPECT_EQ(Text(loaded), Text(store));
    EXPECT_EQ(Value(loaded, "Web.pass"), "trailing blank ");
    EXPECT_TRUE(log.messages.empty());
}

TEST_F(PropertyStoreFileTest, SaveReplacesAnExistingFileAndTightensItsMode)
{
    WriteFileBytes(m_path, "old=1\n");
    ASSERT_EQ(chmod(m_path.c_str(), 0644), 0);
    CPropertyStore store;
    ASSERT_EQ(store.LoadFile(m_path.c_str()), 1);
    // Clear drops the entries but not the path, which the save below still uses.
    store.Clear();
    store.SetString("new", "2");
    // A reader that opened the old file keeps it whole: the save never
    // rewrites it in place, so no one sees a half-written file.
    std::ifstream reader(m_path, std::ios::binary);
    ASSERT_EQ(store.SaveFile(), 1);
    std::stringstream seen;
    seen << reader.rdbuf();
    EXPECT_EQ(seen.str(), "old=1\n");
    EXPECT_EQ(ReadFileBytes(m_path), "new=2\r\n");
    struct stat status {};
    ASSERT_EQ(stat(m_path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(PropertyStoreFileTest, LoadsLfOnlyFiles)
{
    WriteFileBytes(m_path, "# written by hand\nHomeDirectory=/srv/q\nLogLevel=5\n\nWeb.port = 8080\n");
    CPropertyStore store;
    ASSERT_EQ(store.LoadFile(m_path.c_str()), 1);
    EXPECT_EQ(Value(store, "HomeDirectory"), "/srv/q");
    EXPECT_EQ(store.GetInt("LogLevel", 0), 5);
    EXPECT_EQ(store.GetInt("Web.port", 0), 8080);
    // Comment and blank lines are not kept in the store, so saving would drop them from the file.
    EXPECT_EQ(Text(store), "HomeDirectory=/srv/q\nLogLevel=5\nWeb.port=8080\n");
}

TEST_F(PropertyStoreFileTest, LoadReportsDuplicatesWithThePath)
{
    WriteFileBytes(m_path, "x=1\r\nx=1\r\n=lost\r\n");
    FakeApplicationLog log;
    CPropertyStore store(&log);
    ASSERT_EQ(store.LoadFile(m_path.c_str()), 1);
    EXPECT_EQ(log.Count("Add failed: Duplicate property"), 1);
    EXPECT_EQ(log.Count("Skipping bad property (No key) in file " + m_path + ": Value 'lost'"), 1);
    EXPECT_EQ(log.messages.size(), 2u);
}

// ParseText has no escape for CR or LF, so such an entry would read back as two lines. SaveFile
// therefore gives up with the old file untouched and names the property in one message; a key is
// named only up to its break, here "bad".
TEST_F(PropertyStoreFileTest, SaveRefusesLineBreaksAndKeepsTheOldFile)
{
    struct Case {
        const char* key;
        const char* value;
        const char* message;
    };
    const Case cases[] = {
        {"k", "line one\nline two", "property 'k'"},
        {"k", "carriage\rreturn", "property 'k'"},
        {"bad\nkey", "v", "property 'bad'"},
    };
    for (const Case& c : cases) {
        WriteFileBytes(m_path, "kept=1\r\n");
        FakeApplicationLog log;
        CPropertyStore store(&log);
        store.LoadFile(m_path.c_str());
        store.SetString(c.key, c.value);
        EXPECT_EQ(store.SaveFile(), 0) << c.value;
        EXPECT_EQ(ReadFileBytes(m_path), "kept=1\r\n") << c.value;
        ASSERT_EQ(log.messages.size(), 1u) << c.value;
        EXPECT_EQ(log.messages[0].first, LOG_ERROR);
        EXPECT_NE(log.messages[0].second.find(m_path), std::string::npos) << log.messages[0].second;
        EXPECT_NE(log.messages[0].second.find(c.message), std::string::npos) << log.messages[0].second;
        EXPECT_EQ(Names().size(), 1u);
    }
}

TEST_F(PropertyStoreFileTest, SaveIntoAMissingFolderReportsTheError)
{
    FakeApplicationLog log;
    CPropertyStore store(&log);
    std::string path = m_folder + "/absent/Quillarch.properties";
    store.LoadFile(path.c_str());
    store.SetString("k", "v");
    EXPECT_EQ(store.SaveFile(), 0);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].first, LOG_ERROR);
    // Error 2 is ENOENT: LoadFile kept the path though its folder does not exist, and SaveFile
    // does not create folders.
    EXPECT_EQ(log.messages[0].second, "Unable to save property file '" + path + "' due to i/o error: 2");
}

TEST_F(PropertyStoreFileTest, SaveIntoAReadOnlyFolderReportsTheError)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    WriteFileBytes(m_path, "kept=1\r\n");
    // Only the folder is closed; the mode of the file itself is not changed. The save still fails,
    // with 13 for EACCES, because it has to create a new file there rather than write into the old
    // one.
    ASSERT_EQ(chmod(m_folder.c_str(), 0500), 0);
    FakeApplicationLog log;
    CPropertyStore store(&log);
    store.LoadFile(m_path.c_str());
    store.SetString("k", "v");
    EXPECT_EQ(store.SaveFile(), 0);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].second, "Unable to save property file '" + m_path + "' due to i/o error: 13");
    EXPECT_EQ(ReadFileBytes(m_path), "kept=1\r\n");
}

TEST_F(PropertyStoreFileTest, PathsLongerThanTheBufferAreRefused)
{
    struct Case {
        size_t length;
        int saved;
    };
    // 259 characters and the NUL fill a buffer of 260; one more character does not fit. LoadFile
    // gives 0 both times, first because the file does not exist, then because the path is refused.
    for (const Case& c : {Case{259, 1}, Case{260, 0}}) {
        std::string path = m_folder + "/";
        // Pads the name to the exact length. With a folder path of 17 characters the name gets 259
        // - 18 = 241, below the usual limit of 255 for one name. A folder path longer than the
        // target would make the unsigned difference wrap.
        path += std::string(c.length - path.size(), 'p');
        ASSERT_EQ(path.size(), c.length);
        FakeApplicationLog log;
        CPropertyStore store(&log);
        store.SetString("k", "v");
        EXPECT_EQ(store.LoadFile(path.c_str()), 0);
        EXPECT_EQ(store.SaveFile(), c.saved) << "length " << c.length;
        EXPECT_EQ(access(path.c_str(), F_OK) == 0, c.saved == 1) << "length " << c.length;
        if (c.saved == 0) {
            EXPECT_EQ(access(path.substr(0, 259).c_str(), F_OK), -1) << "a long path is never cut";
        }
        EXPECT_EQ(log.messages.size(), c.saved == 1 ? 0u : 1u);
        unlink(path.c_str());
    }
    CPropertyStore store;
    EXPECT_EQ(store.LoadFile(""), 0);
    EXPECT_EQ(store.SaveFile(), 0);
}

// Each thread owns its "T." keys and must read back just what it wrote; the "Shared." keys are
// fought over, so a read may give the number of whichever thread wrote last, or -1 after a
// removal. Workers only count failures, and the main thread checks the count after joining them.
TEST(PropertyStoreThreads, ConcurrentSettersAndReadersAgree)
{
    CPropertyStore store;
    constexpr int kThreads = 6;
    constexpr int kRounds = 3000;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&store, &failures, t] {
            char key[32];
            char shared[32];
            for (int i = 0; i < kRounds; ++i) {
                snprintf(key, sizeof key, "T.%d.%d", t, i % 50);
                store.SetInt(key, i);
                if (store.GetInt(key, -1) != i)
                    failures.fetch_add(1);
                snprintf(shared, sizeof shared, "Shared.%d", i % 10);
                store.SetInt(shared, t);
                int seen = store.GetInt(shared, -1);
                if (seen < -1 || seen >= kThreads)  // -1: another thread removed it
                    failures.fetch_add(1);
                if (i % 500 == 0) {
                    // At most 6 x 50 + 10 = 310 entries of up to 12 bytes each exist, about 3.7
                    // kB, so the buffer is large enough whatever the other threads have stored.
                    char text[8192];
                    if (store.Serialize(text, sizeof text) < 1)
                        failures.fetch_add(1);
                }
                if (i % 7 == 0)
                    store.Remove(shared, 1);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        char key[32];
        // The last round, i = 2999, wrote key number 2999 % 50 = 49, and no other thread touches
        // it.
        snprintf(key, sizeof key, "T.%d.%d", t, (kRounds - 1) % 50);
        EXPECT_EQ(store.GetInt(key, -1), kRounds - 1);
    }
}

}  // namespace
