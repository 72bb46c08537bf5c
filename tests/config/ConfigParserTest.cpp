/*
 * Feeds configuration texts to the parser and checks the three things that come out: the keys in
 * the property store, the error messages and the result, 1 for a clean text and 0 after an error.
 * Two large tables carry the bulk of the cases, one for valid texts and their keys, one for faulty
 * texts and their messages. The smaller tests cover what a table row cannot show, such as values
 * that stay stored after an error, the password digest and the log lines. Rows and tests use fresh
 * stores, because keys left by an earlier parse would falsify the checks for missing keys.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "runtime/EbcdicTables.h"

namespace {

using config_test::FakeLog;
using config_test::Parse;
using config_test::Value;
using namespace std::string_literals;
using Strings = std::vector<std::string>;
using Keys = std::map<std::string, std::string>;

// Expected value of a key that must not be in the store. It is compared like any other text, so it
// works only as long as it matches what Value gives for an absent key.
const char kMissing[] = "<missing>";

// Two host services that proxy statements in the cases below may name.
const std::string kHosts = "hostservice H1 connect 10.1.1.1:23\nhostservice H2 connect 10.1.1.2:23\n";

// Builds the expected text of a mappings key: 256 decimal numbers joined by semicolons, where the
// position is the source byte and the number is the byte it turns into. Bytes not named in changes
// map to themselves. With {0x41, 0x42}, position 65 holds 66 and the rest count up as usual. The
// map is taken by value because operator[] below is not allowed on a const map.
std::string MappingsWith(std::map<int, int> changes)
{
    std::string text;
    for (int i = 0; i < 256; ++i) {
        // The separator goes before each entry except the first, so the text has 255 semicolons
        // and none at its end. The comparison is exact, and a trailing one would make it fail.
        if (i > 0)
            text += ';';
        // count has to be asked first: operator[] on a byte without a change would insert it with
        // the value 0 and give 0 instead of the byte itself.
        text += std::to_string(changes.count(i) ? changes[i] : i);
    }
    return text;
}

// Gives the EBCDIC code of a character, for the expected EBCDIC map of a table. An entry a=b
// changes 'a' to 'b' in the ASCII map but E('a') to E('b') in the EBCDIC one. An entry in hex such
// as %41=%42 names raw bytes, so the same 0x41 to 0x42 is expected in both maps without this
// conversion.
int E(char c)
{
    // Where char is signed, a byte above 0x7F would be negative; the cast keeps the value within 0
    // to 255.
    return AsciiToEbcdicByte(static_cast<unsigned char>(c));
}

// One valid text with the keys it must produce. The text has to parse without an error, as the
// loop after the table demands an empty error list and the result 1.
struct KeysCase {
    // Added to each failure message, since the rows share the same EXPECT lines and could not be
    // told apart otherwise.
    const char* name;
    std::string text;
    // Only the keys that matter to the row. Other keys in the store are not looked at, so a key
    // that must be absent has to be listed with kMissing.
    Keys keys;
};

// Covers defaults, options, repeated options and repeated statements. Repeated single options
// overwrite, so timeout 1m followed by timeout 30s leaves 30, while a second server option adds to
// the list. Repeated proxy, host and table statements take the next index, counted from 0, but
// restart times are counted from 1.
TEST(ConfigParserTest, WritesTheKeysOfEveryStatementAndOption)
{
    const KeysCase cases[] = {
        {"empty text: only the defaults of the start",
         "",
         {{"LogLevel.from.cfg", "4"}, {"Capture", "0"}, {"CaptureClear", "0"}, {"Proxy.count", "0"},
          {"NeedSSL", "0"}, {"Host.count", kMissing}, {"Xlate.count", kMissing}, {"Web.addr", kMissing}}},
        {"only comments",
         "// nothing\n# here\n/* or /* nested */ here */\n",
         {{"Proxy.count", "0"}, {"LogLevel.from.cfg", "4"}}},
        {"proxy service with its defaults",
         kHosts + "proxyservice P listen 010.000.0.1:2300 server H1, H2",
         {{"Proxy.count", "1"}, {"Proxy.0.label", "P"}, {"Proxy.0.label.lineno", "3"},
          {"Proxy.0.ip", "10.0.0.1"}, {"Proxy.0.port", "2300"}, {"Proxy.0.timeout", "86400"},
          {"Proxy.0.ssl", "0"}, {"Proxy.0.encryption", "0"}, {"Proxy.0.hostselection", "1"},
          {"Proxy.0.unrestrictedmode", "0"}, {"Proxy.0.hostservice.count", "2"},
          {"Proxy.0.hostservice.0.label", "H1"}, {"Proxy.0.hostservice.1.label", "H2"},
          {"Proxy.0.hostservices", "\"H1\",\"H2\""}, {"Proxy.0.testmode", kMissing},
          {"Proxy.0.password", kMissing}, {"Proxy.0.writetimeout", kMissing}}},
        {"proxy options, keywords in any case",
         "PROXYSERVICE P Listen 1.2.3.4:99 server * SSL yes testmode ON timeout 2h",
         {{"Proxy.0.unrestrictedmode", "1"}, {"Proxy.0.hostservice.count", "1"},
          {"Proxy.0.hostservice.0.label", "*"}, {"Proxy.0.hostservices", "\"*\""}, {"Proxy.0.ssl", "1"},
          {"NeedSSL", "1"}, {"Proxy.0.testmode", "1"}, {"Proxy.0.timeout", "7200"}}},
        {"write timeout: a bare number is minutes",
         "proxyservice P listen 1.2.3.4:1 server * writetimeout 90",
         {{"Proxy.0.writetimeout", "5400"}, {"Proxy.0.timeout", "86400"}}},
        {"write timeout with a unit, keyword in any case",
         "proxyservice P listen 1.2.3.4:1 server * WriteTimeout 45s\n"
         "proxyservice Q listen 1.2.3.4:2 server * writetimeout 2H\n"
         "proxyservice R listen 1.2.3.4:3 server * writetimeout 1d\n"
         "proxyservice S listen 1.2.3.4:4 server *",
         {{"Proxy.0.writetimeout", "45"}, {"Proxy.1.writetimeout", "7200"}, {"Proxy.2.writetimeout", "86400"},
          {"Proxy.3.writetimeout", kMissing}}},
        {"write timeout 0 (never) is stored; the last one wins",
         "proxyservice P listen 1.2.3.4:1 server * writetimeout 5 writetimeout 0",
         {{"Proxy.0.writetimeout", "0"}}},
        {"send buffer in bytes, KiB or MiB; absent unless configured",
         "proxyservice P listen 1.2.3.4:1 server * sendbuffer 16384\n"
         "proxyservice Q listen 1.2.3.4:2 server * SendBuffer 32k\n"
         "proxyservice R listen 1.2.3.4:3 server * sendbuffer 1M\n"
         "proxyservice S listen 1.2.3.4:4 server *",
         {{"Proxy.0.sendbuffer", "16384"}, {"Proxy.1.sendbuffer", "32768"}, {"Proxy.2.sendbuffer", "1048576"},
          {"Proxy.3.sendbuffer", kMissing}}},
        {"send buffer 0 (no cap) is stored; the last one wins",
         "proxyservice P listen 1.2.3.4:1 server * sendbuffer 8k sendbuffer 0",
         {{"Proxy.0.sendbuffer", "0"}}},
        {"a quoted keyword is a label",
         "proxyservice \"writetimeout\" listen 1.2.3.4:1 server *",
         {{"Proxy.0.label", "writetimeout"}, {"Proxy.0.writetimeout", kMissing}}},
        {"a later value overwrites an earlier one",
         kHosts + "proxyservice P listen 1.2.3.4:1 timeout 1m listen 1.2.3.4:2 timeout 30s server H1",
         {{"Proxy.0.port", "2"}, {"Proxy.0.timeout", "30"}}},
        {"a second server option adds its labels and lists each label once",
         kHosts + "proxyservice P listen 1.2.3.4:1 server H1 server H2",
         {{"Proxy.0.hostservice.count", "2"}, {"Proxy.0.hostservice.1.label", "H2"},
          {"Proxy.0.hostservices", "\"H1\",\"H2\""}}},
        {"second proxy service takes the next index",
         kHosts + "proxyservice A listen 1.2.3.4:1 server H1\n\nproxyservice B listen 1.2.3.4:2 server H2",
         {{"Proxy.count", "2"}, {"Proxy.1.label", "B"}, {"Proxy.1.label.lineno", "5"}, {"Proxy.1.port", "2"}}},
        {"host service with its defaults",
         "\nhostservice H\n connect 1.2.3.4:23",
         {{"Host.count", "1"}, {"Host.0.label", "H"}, {"Host.0.label.lineno", "2"}, {"Host.0.ip", "1.2.3.4"},
          {"Host.0.port", "23"}, {"Host.0.ipresolve", kMissing}, {"Host.0.codeset", "0"},
          {"Host.0.undeliverable", "2"}, {"Host.0.timeout", "900"}, {"Host.0.stationid.bufferlength", "0"},
          {"Host.0.ssh.verify", "1"}, {"Host.0.ssh", kMissing}, {"Host.0.reconnect", kMissing},
          {"Host.0.reconnect.buffer", kMissing}}},
        {"host service options",
         "hostservice H connect host.example:2323 codeset ebcdic ssh on timeout 30s reconnect-string \"%0d x\" "
         "reconnect-buffer 00 stationid-template \"T&N\" stationid-bufferlength 8 translate-fromhost A "
         "translate-tohost B undeliverable discard\ntable A a=b table B c=d",
         {{"Host.0.ip", "host.example"}, {"Host.0.ipresolve", "1"}, {"Host.0.port", "2323"},
          {"Host.0.codeset", "1"}, {"Host.0.ssh", "1"}, {"Host.0.timeout", "30"}, {"Host.0.reconnect", "%0d x"},
          {"Host.0.reconnect.buffer", "0"}, {"Host.0.stationid.template", "T&N"},
          {"Host.0.stationid.bufferlength", "8"}, {"Host.0.xlate.fromhost", "A"}, {"Host.0.xlate.tohost", "B"},
          {"Host.0.undeliverable", "1"}}},
        {"reconnect alias, buffer 0, abort, ascii",
         "hostservice H connect 1.2.3.4:1 reconnect abc reconnect-buffer 0 undeliverable ABORT codeset Ascii",
         {{"Host.0.reconnect", "abc"}, {"Host.0.reconnect.buffer", "0"}, {"Host.0.undeliverable", "0"},
          {"Host.0.codeset", "0"}}},
        {"reconnect buffer of digits with a tail, retain",
         "hostservice H connect 1.2.3.4:1 reconnect-buffer 4096k undeliverable retain",
         {{"Host.0.reconnect.buffer", "4096"}, {"Host.0.undeliverable", "2"}}},
        {"ssh-verify no turns ssh on",
         "hostservice H connect 1.2.3.4:22 ssh-verify no",
         {{"Host.0.ssh.verify", "0"}, {"Host.0.ssh", "1"}}},
        {"a numeric connect after a name clears the resolve flag",
         "hostservice H connect host.example:1 connect 1.2.3.4:2",
         {{"Host.0.ip", "1.2.3.4"}, {"Host.0.ipresolve", kMissing}, {"Host.0.port", "2"}}},
        {"log level by name and by digit; the last statement wins",
         "loglevel debug\nloglevel 7",
         {{"LogLevel.from.cfg", "7"}}},
        {"capture with include list and clear",
         "capture on include 10.0.0.0/8, 192.168.1.1 clear yes",
         {{"Capture", "1"}, {"CaptureInclude", "10.0.0.0/8,192.168.1.1"}, {"CaptureClear", "1"}}},
        {"include masks of every valid form",
         "capture on include 0.0.0.0/0, 010.1.2.3/32, 192.168.0.0/16,\n 172.16.0.0/12",
         {{"CaptureInclude", "0.0.0.0/0,010.1.2.3/32,192.168.0.0/16,172.16.0.0/12"}}},
        {"a later include list replaces an earlier one",
         "capture off include 10.0.0.1 include 10.0.0.2,10.0.0.3",
         {{"Capture", "0"}, {"CaptureInclude", "10.0.0.2,10.0.0.3"}}},
        {"restart times",
         "restart SU2:30, MONDAY12:00A, F1.15P, 24:00, A6:05",
         {{"Restart.count", "5"}, {"Restart.1.time", std::to_string(0 * 65536 + 2 * 256 + 30)},
          {"Restart.2.time", std::to_string(1 * 65536)}, {"Restart.3.time", std::to_string(5 * 65536 + 13 * 256 + 15)},
          {"Restart.4.time", std::to_string(7 * 65536)}, {"Restart.5.time", std::to_string(7 * 65536 + 6 * 256 + 5)},
          {"Restart.0.time", kMissing}}},
        {"a second restart statement replaces the count",
         "restart 1:00, 2:00, 3:00\nrestart M4:00",
         {{"Restart.count", "1"}, {"Restart.1.time", std::to_string(1 * 65536 + 4 * 256)}}},
        {"web server",
         "httpserver 0.0.0.0:8080 ssl on pool-size 10",
         {{"Web.addr", "0.0.0.0:8080"}, {"Web.ssl", "1"}, {"Web.requestpool", "10"}, {"NeedSSL", "1"}}},
        {"web server defaults",
         "httpserver 127.0.0.1:80",
         {{"Web.addr", "127.0.0.1:80"}, {"Web.ssl", "0"}, {"Web.requestpool", "0"}, {"NeedSSL", "0"}}},
        {"translation table",
         "loglevel 4\ntable T %41=%42 a=b\n  %%=x",
         {{"Xlate.count", "1"}, {"Xlate.0.name", "T"}, {"Xlate.0.name.lineno", "2"},
          {"Xlate.0.asc.mappings", MappingsWith({{0x41, 0x42}, {'a', 'b'}, {'%', 'x'}})},
          {"Xlate.0.ebc.mappings", MappingsWith({{0x41, 0x42}, {E('a'), E('b')}, {E('%'), E('x')}})}}},
        {"an empty table maps every byte to itself",
         "table Empty",
         {{"Xlate.count", "1"}, {"Xlate.0.asc.mappings", MappingsWith({})}}},
        {"the maps start afresh for every table",
         "table A a=b\ntable B",
         {{"Xlate.count", "2"}, {"Xlate.1.name", "B"}, {"Xlate.1.asc.mappings", MappingsWith({})}}},
    };
    for (const KeysCase& c : cases) {
        // Declared inside the loop on purpose: a key such as Proxy.0.testmode from an earlier row
        // would break a later row that expects it to be missing.
        CPropertyStore store;
        config_test::ParseOutcome outcome = Parse(c.text, store);
        // Comparing with an empty list, rather than checking a count, prints the unexpected
        // messages when a row fails.
        EXPECT_EQ(outcome.errors, Strings{}) << c.name;
        EXPECT_EQ(outcome.result, 1) << c.name;
        // EXPECT instead of ASSERT lets the remaining keys and rows run after a mismatch, so one
        // run shows the full extent of a change.
        for (const auto& [key, value] : c.keys)
            EXPECT_EQ(Value(store, key), value) << c.name << ": " << key;
    }
}

// Valid masks joined by "," into a list of at least the given length.
std::string LongIncludeList(size_t length)
{
    std::string list;
    // The loop tests the length before adding an entry, so the list ends with a whole mask and may
    // overshoot a little. For 4000 it stops at 4009 characters, just above the limit of 3999. The
    // modulo is needed for that: the first 256 masks come to only 3473 characters, and a third
    // octet of 256 would turn the length error into a mask error.
    for (int i = 0; list.size() < length; ++i)
        list += (i ? ",10.0." : "10.0.") + std::to_string(i % 256) + ".0/24";
    return list;
}

// One faulty text with the messages it must produce. The result has to be 0 for each row, so a
// text that parses cleanly does not belong in this table.
struct ErrorCase {
    const char* name;
    // A std::string, because some rows contain a NUL byte. Those rows need the s suffix on their
    // literal; without it the conversion from a character pointer would end the text at the \0 and
    // the rest would never be parsed.
    std::string text;
    // The full list in the order of reporting. It is compared as a whole, so an additional
    // follow-up error fails the row just as a missing one does, and the wording has to match to
    // the letter.
    Strings errors;
};

// Several rows sit next to a limit whose accepted side is tested elsewhere in these tests. A
// password of 7 characters is refused and one of 8 accepted, 256 is refused and 255 accepted;
// SU25:00 is refused while 24:00 is valid. A change to a limit therefore needs both sides updated.
TEST(ConfigParserTest, ReportsEveryErrorWithItsLine)
{
    const ErrorCase cases[] = {
        {"a value first", "P listen 1.2.3.4:1 loglevel x",
         {"Line 1: Configuration data starts with invalid keyword: 'P'"}},
        {"an option first", "\nlisten 1.2.3.4:1",
         {"Line 2: Configuration data starts with invalid keyword: 'listen'"}},
        {"an unclosed comment only", "\n/* open\nloglevel 4",
         {"Line 2: Configuration data contains unclosed comment bracket"}},
        {"a tokenizer error first", "\"open quote", {"Line 1: Error: Unclosed quote in configuration data"}},
        {"missing label and next keyword", "proxyservice\nhostservice H connect 1.2.3.4:1\nloglevel 9",
         {"Line 2: Error: Proxy service name expected, found: 'hostservice'",
          "Line 2: Error: Misplaced configuration keyword 'hostservice'", "Line 3: Error: Invalid log level: 9"}},
        {"missing host label at the end", "hostservice",
         {"Line 1: Error: Host service name expected, found: ''",
          "Line 1: Error: Unexpected end of configuration data"}},
        {"duplicate proxy label", kHosts + "proxyservice P listen 1.2.3.4:1 server H1\nproxyservice P",
         {"Line 4: Error: Proyx service name already used: 'P'"}},
        {"duplicate host label", "hostservice H connect 1.2.3.4:1\n\nhostservice H connect 1.2.3.4:2",
         {"Line 3: Error: Host service name already used: 'H'"}},
        {"proxy port out of range", kHosts + "proxyservice P server H1\n listen 1.2.3.4:70000",
         {"Line 4: Error: Proxy port number is out of range (70000)"}},
        {"proxy port missing", kHosts + "proxyservice P server H1 listen 1.2.3.4:",
         {"Line 3: Error: Proxy port number is out of range (0)"}},
        {"proxy address with a name", kHosts + "proxyservice P server H1 listen host.example:80",
         {"Line 3: Error: Proxy IP address format error: 'host.example:80'"}},
        {"value that is no option", kHosts + "proxyservice P listen 1.2.3.4:1 server H1 bogus\nloglevel 3",
         {"Line 3: Error: Unrecognized configuration value 'bogus'"}},
        {"option value missing at the end", "proxyservice P listen",
         {"Line 1: Error: Unexpected end of configuration data"}},
        {"comma followed by a keyword in the server list", kHosts + "proxyservice P server H1, listen 1.2.3.4:1",
         {"Line 3: Error: Misplaced configuration keyword 'listen'"}},
        {"server without labels", kHosts + "proxyservice P server listen 1.2.3.4:1",
         {"Line 3: Error: No host services specified 'listen'"}},
        {"invalid proxy values", kHosts + "proxyservice P listen 1.2.3.4:1 server H1\n ssl 2 testmode y timeout 5x",
         {"Line 4: Error: Invalid value for 'ssl': '2'", "Line 4: Error: Invalid value for 'testmode': 'y'",
          "Line 4: Error: Invalid value for 'timeout': '5x'"}},
        {"invalid write timeouts on their own lines",
         kHosts + "proxyservice P listen 1.2.3.4:1 server H1\n writetimeout 5x\n writetimeout -1\n"
                  " writetimeout 99999999d\n writetimeout \"\"\n writetimeout m",
         {"Line 4: Error: Invalid value for 'writetimeout': '5x'",
          "Line 5: Error: Invalid value for 'writetimeout': '-1'",
          "Line 6: Error: Invalid value for 'writetimeout': '99999999d'",
          "Line 7: Error: Invalid value for 'writetimeout': ''", "Line 8: Error: Invalid value for 'writetimeout': 'm'"}},
        {"invalid send buffers on their own lines",
         kHosts + "proxyservice P listen 1.2.3.4:1 server H1\n sendbuffer 5x\n sendbuffer -1\n"
                  " sendbuffer 2047\n sendbuffer 65M\n sendbuffer 4kb\n sendbuffer 99999999999\n sendbuffer k",
         {"Line 4: Error: Invalid value for 'sendbuffer': '5x'", "Line 5: Error: Invalid value for 'sendbuffer': '-1'",
          "Line 6: Error: Invalid value for 'sendbuffer': '2047'",
          "Line 7: Error: Invalid value for 'sendbuffer': '65M'",
          "Line 8: Error: Invalid value for 'sendbuffer': '4kb'",
          "Line 9: Error: Invalid value for 'sendbuffer': '99999999999'",
          "Line 10: Error: Invalid value for 'sendbuffer': 'k'"}},
        {"send buffer belongs to proxy services only", "hostservice H connect 1.2.3.4:1\n sendbuffer 8k",
         {"Line 2: Error: Misplaced configuration keyword 'sendbuffer'"}},
        {"write timeout without its value", kHosts + "proxyservice P listen 1.2.3.4:1 server H1 writetimeout\nloglevel 4",
         {"Line 4: Error: Misplaced configuration keyword 'loglevel'"}},
        {"write timeout belongs to proxy services only", "hostservice H connect 1.2.3.4:1\n writetimeout 5",
         {"Line 2: Error: Misplaced configuration keyword 'writetimeout'"}},
        {"ssl then encryption", kHosts + "proxyservice P listen 1.2.3.4:1 server H1 ssl yes encryption abcdefgh",
         {"Line 3: Error: Encryption and SSL cannot both be enabled."}},
        {"encryption then ssl", kHosts + "proxyservice P listen 1.2.3.4:1 server H1 encryption abcdefgh\nssl on",
         {"Line 4: Error: Encryption and SSL cannot both be enabled."}},
        {"encryption without password", kHosts + "proxyservice P encryption listen 1.2.3.4:1 server H1",
         {"Line 3: Error: Password required for 'encryption'"}},
        {"password of seven characters", kHosts + "proxyservice P listen 1.2.3.4:1 server H1 encryption seven77",
         {"Line 3: Error: Password for 'encryption' must be at least 8 characters long"}},
        {"password too long to hash whole",
         kHosts + "proxyservice P listen 1.2.3.4:1 server H1 encryption " + std::string(256, 'p'),
         {"Line 3: Error: Password for 'encryption' must be at most 255 characters long"}},
        {"tokens after an encryption option are never shown",
         kHosts + "proxyservice P listen 1.2.3.4:1 server H1 encryption my secretpw\nloglevel 2",
         {"Line 3: Error: Password for 'encryption' must be at least 8 characters long",
          "Line 3: Error: Unrecognized configuration value '********'"}},
        {"a password in an unclosed quote is not shown",
         kHosts + "proxyservice P listen 1.2.3.4:1 server H1 encryption \"secret pass",
         {"Line 3: Error: Password required for 'encryption'", "Line 3: Error: Unclosed quote in configuration data"}},
        {"the next statement shows its tokens again",
         kHosts + "proxyservice P listen 1.2.3.4:1 server H1 encryption abcdefgh\nhostservice X codeset latin",
         {"Line 4: Error: Invalid value for 'codeset': 'latin'"}},
        {"host port out of range", "hostservice H connect 1.2.3.4:0", {"Line 1: Error: Port number out of range (0)"}},
        {"host address malformed", "hostservice H connect 1.2.3.4",
         {"Line 1: Error: Host connect IP address format error: '1.2.3.4'"}},
        {"invalid host values on their own lines",
         "hostservice H connect 1.2.3.4:1\n codeset latin\n ssh maybe\n ssh-verify x\n timeout -\n"
         " reconnect-buffer x\n stationid-bufferlength 0\n undeliverable keep",
         {"Line 2: Error: Invalid value for 'codeset': 'latin'", "Line 3: Error: Invalid value for 'ssh': 'maybe'",
          "Line 4: Error: Invalid value for 'ssh-verify': 'x'", "Line 5: Error: Invalid value for 'timeout': '-'",
          "Line 6: Error: Invalid value for 'reconnect-buffer': 'x'",
          "Line 7: Error: Invalid value for 'stationid-bufferlength': '0'",
          "Line 8: Error: Invalid value for 'undeliverable': 'keep'"}},
        {"negative and overflowing counts", "hostservice H connect 1.2.3.4:1 reconnect-buffer -5 "
                                            "stationid-bufferlength 99999999999",
         {"Line 1: Error: Invalid value for 'reconnect-buffer': '-5'",
          "Line 1: Error: Invalid value for 'stationid-bufferlength': '99999999999'"}},
        {"invalid restart values", "restart 12, X1:00,\n SU25:00, M9:60, 1:00",
         {"Line 1: Error: Invalid value for 'restart': '12'", "Line 1: Error: Invalid value for 'restart': 'X1:00'",
          "Line 2: Error: Invalid value for 'restart': 'SU25:00'",
          "Line 2: Error: Invalid value for 'restart': 'M9:60'"}},
        {"restart list ending in a comma", "restart 1:00, loglevel 3",
         {"Line 1: Error: Misplaced configuration keyword 'loglevel'"}},
        {"duplicate table", "table T a=b\ntable T c=d", {"Line 2: Error: Table name 'T' is already defined."}},
        {"table entry errors", "table T ab=c\n %%=x a\n", {"Line 1: Error: Table definition format error: ab=c",
                                                            "Line 2: Error: Table definition format error: a"}},
        {"table without name", "table\nloglevel 3", {"Line 2: Error: Misplaced configuration keyword 'loglevel'"}},
        {"table name too long", "table " + std::string(128, 'n') + " a=b",
         {"Line 1: Error: Table name longer than 127 characters"}},
        {"invalid log level", "loglevel loud", {"Line 1: Error: Invalid log level: loud"}},
        {"invalid capture values", "capture maybe clear 2", {"Line 1: Error: Invalid value for 'capture': 'maybe'",
                                                             "Line 1: Error: Invalid value for 'clear': '2'"}},
        {"include list ending in a comma", "capture on include 10.0.0.1,",
         {"Line 1: Error: Unexpected end of configuration data"}},
        {"include list too long", "capture on include " + LongIncludeList(4000),
         {"Line 1: Error: Capture include list longer than 3999 characters"}},
        // A mask that the capture filters would refuse at start leaves them
        // empty, and an empty filter list captures every client.
        {"include mask with a slash and no prefix", "capture on include 10.0.0.1/",
         {"Line 1: Error: Invalid CIDR mask for 'include': '10.0.0.1/'"}},
        {"every bad include mask with its own line",
         "loglevel 4\ncapture on include 10.0.0.0/8,\n  10.0.0.1/,\n  host.example, 10.0.0.0/33,\n"
         "  10.0.0.0:80/8, 10.0.0.0/-1, \"\", 10.0.0\nclear yes",
         {"Line 3: Error: Invalid CIDR mask for 'include': '10.0.0.1/'",
          "Line 4: Error: Invalid CIDR mask for 'include': 'host.example'",
          "Line 4: Error: Invalid CIDR mask for 'include': '10.0.0.0/33'",
          "Line 5: Error: Invalid CIDR mask for 'include': '10.0.0.0:80/8'",
          "Line 5: Error: Invalid CIDR mask for 'include': '10.0.0.0/-1'",
          "Line 5: Error: Invalid CIDR mask for 'include': ''", "Line 5: Error: Invalid CIDR mask for 'include': '10.0.0'"}},
        {"a second include option is checked too", "capture off include 10.0.0.0/8\ninclude 10.0.0.0/8x",
         {"Line 2: Error: Invalid CIDR mask for 'include': '10.0.0.0/8x'"}},
        {"two web servers", "httpserver 0.0.0.0:8080\nloglevel 4\nhttpserver 0.0.0.0:8081",
         {"Line 3: Error: Multiple httpserver entries detected"}},
        {"web server without port", "httpserver 0.0.0.0",
         {"Line 1: Error: Invalid or missing HTTP server port: 0.0.0.0"}},
        {"web server port above 65535", "httpserver 0.0.0.0:70000",
         {"Line 1: Error: Invalid or missing HTTP server port: 0.0.0.0:70000"}},
        {"web server port 0", "httpserver 0.0.0.0:0", {"Line 1: Error: Invalid or missing HTTP server port: 0.0.0.0:0"}},
        {"web server port not a number", "httpserver 0.0.0.0:80x",
         {"Line 1: Error: Invalid or missing HTTP server port: 0.0.0.0:80x"}},
        {"web server address malformed", "httpserver 1.2.3:80", {"Line 1: Error: Invalid HTTP server address: 1.2.3:80"}},
        {"invalid web values", "httpserver 0.0.0.0:80 ssl x pool-size 0 pool-size 101",
         {"Line 1: Error: Invalid value for 'ssl': 'x'", "Line 1: Error: Invalid value for 'pool-size': '0'",
          "Line 1: Error: Invalid value for 'pool-size': '101'"}},
        {"unclosed comment after a statement", "loglevel 4\n\n/* open\n", {"Line 3: Error: Unclosed comment in configuration data"}},
        {"unclosed comment met in recovery", "loglevel 4 junk\n/* open\n",
         {"Line 1: Error: Unrecognized configuration value 'junk'", "Line 2: Error: Unclosed comment in configuration data"}},
        {"stray comment end", "loglevel 4\n*/\nloglevel 9",
         {"Line 2: Error: Comment end '*/' without an open comment", "Line 3: Error: Invalid log level: 9"}},
        {"tokenizer errors met in recovery are reported too", "loglevel 4 junk \0 */ more\nloglevel 3 \"x"s,
         {"Line 1: Error: Unrecognized configuration value 'junk'",
          "Line 1: Error: Invalid NUL byte in configuration data",
          "Line 1: Error: Comment end '*/' without an open comment",
          "Line 2: Error: Unclosed quote in configuration data"}},
        {"NUL byte with its line", "loglevel 4\n\nfoo\0bar\nloglevel 9"s,
         {"Line 3: Error: Unrecognized configuration value 'foo'",
          "Line 3: Error: Invalid NUL byte in configuration data", "Line 4: Error: Invalid log level: 9"}},
    };
    for (const ErrorCase& c : cases) {
        CPropertyStore store;
        config_test::ParseOutcome outcome = Parse(c.text, store);
        // The messages carry their line numbers, so this one comparison checks wording, order and
        // position together.
        EXPECT_EQ(outcome.errors, c.errors) << c.name;
        // Checked separately from the messages, because a caller that looks only at the result
        // must also learn of the error.
        EXPECT_EQ(outcome.result, 0) << c.name;
    }
}

// Pins down what is left in the store after errors. A failed parse does not roll back, so the
// presence of a key says nothing about whether the text was valid; only the result does.
TEST(ConfigParserTest, ValuesThatFailSomeChecksAreStoredAllTheSame)
{
    CPropertyStore store;
    Parse("hostservice H connect 1.2.3.4:1 codeset latin undeliverable keep\n"
          "proxyservice P listen 1.2.3.4:70000\nproxyservice P\ntable T\ntable T a=b",
          store);
    // 0 for codeset and 2 for undeliverable are also the values a host service gets without these
    // options, so the refused words leave the keys at their defaults.
    EXPECT_EQ(Value(store, "Host.0.codeset"), "0");
    EXPECT_EQ(Value(store, "Host.0.undeliverable"), "2");
    // The port is stored as written even though 70000 is above the range and reported as an error.
    EXPECT_EQ(Value(store, "Proxy.0.port"), "70000");
    // A duplicate label is reported, yet its statement still takes an index of its own: the first
    // P is 0, the second is 1, and the count becomes 2.
    EXPECT_EQ(Value(store, "Proxy.count"), "2");
    EXPECT_EQ(Value(store, "Proxy.1.label"), "P");
    // Tables behave the same way, and the second T keeps its own line number and map instead of
    // changing those of the first.
    EXPECT_EQ(Value(store, "Xlate.count"), "2");
    EXPECT_EQ(Value(store, "Xlate.1.name.lineno"), "5");
    EXPECT_EQ(Value(store, "Xlate.1.asc.mappings"), MappingsWith({{'a', 'b'}}));
}

// An include list is stored whole or not at all. The first mask is valid here, but the second has
// a slash without a prefix, and that keeps both out of the store.
TEST(ConfigParserTest, ARefusedIncludeListIsNotStored)
{
    CPropertyStore store;
    config_test::ParseOutcome outcome = Parse("capture on include 10.0.0.0/8, 10.0.0.1/", store);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(Value(store, "CaptureInclude"), kMissing);
    // The capture switch itself stays stored as on. The store then says capture without any list,
    // which is why the 0 result must not be ignored.
    EXPECT_EQ(Value(store, "Capture"), "1");
}

TEST(ConfigParserTest, RecoverySkipsTheRestOfTheBrokenStatementOnly)
{
    CPropertyStore store;
    config_test::ParseOutcome outcome =
        Parse("proxyservice\nhostservice H connect 1.2.3.4:1\nhostservice G connect 1.2.3.4:2", store);
    // One error for the missing name and one for the misplaced keyword, both caused by the same
    // token.
    EXPECT_EQ(outcome.errors.size(), 2u);
    // H never became a host service, so it leaves no gap: G is counted as the first one and gets
    // index 0.
    EXPECT_EQ(Value(store, "Host.count"), "1");
    EXPECT_EQ(Value(store, "Host.0.label"), "G");
}

// Follows a password from the text to the store and back: it is hashed, the digest is stored as
// letters, and GetScrambled turns the letters into the digest bytes again.
TEST(ConfigParserTest, StoresTheScrambledSha1DigestOfThePassword)
{
    CPropertyStore store;
    config_test::ParseOutcome outcome = Parse(kHosts + "proxyservice P listen 1.2.3.4:1 server H1 encryption abcdefgh", store);
    ASSERT_EQ(outcome.errors, Strings{});
    EXPECT_EQ(Value(store, "Proxy.0.encryption"), "1");
    // A SHA-1 digest has 20 bytes and each is stored as two letters, which makes 40. The check
    // also gives the next one its meaning, since an empty text would contain no wrong letter
    // either.
    EXPECT_EQ(Value(store, "Proxy.0.password").size(), 40u);
    EXPECT_EQ(Value(store, "Proxy.0.password").find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXY"), std::string::npos);
    // Larger than the 20 bytes of the digest, so the length returned comes from the stored value
    // and not from the end of the buffer.
    unsigned char digest[32] = {};
    // ASSERT, because the loop below reads 20 bytes and would only print noise if the key were
    // missing or of another length.
    ASSERT_EQ(store.GetScrambled("Proxy.0.password", digest, sizeof digest), 20);
    std::string hex;
    for (int i = 0; i < 20; ++i) {
        // Room for two hex digits and the terminating NUL that snprintf adds.
        char pair[3];
        snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    // The plain SHA-1 of the text abcdefgh, so the password is hashed as it stands, without a salt
    // or a line end.
    EXPECT_EQ(hex, "425af12a0743502b322e93a015bcf868e324d56a");

    // 255 characters is the longest password accepted. The separate store makes sure that the
    // digest read back is from this parse and not from the first one.
    CPropertyStore longest;
    outcome = Parse(kHosts + "proxyservice P listen 1.2.3.4:1 server H1 encryption " + std::string(255, 'x'), longest);
    EXPECT_EQ(outcome.errors, Strings{});
    EXPECT_EQ(longest.GetScrambled("Proxy.0.password", digest, sizeof digest), 20);
    EXPECT_EQ(digest[0], 0x63);  // SHA-1 of 255 'x' begins 63aa1a
    EXPECT_EQ(digest[1], 0xaa);
}

// The messages quote the offending token, so a password could easily slip into one. The test looks
// for it in the error list and in the log lines.
TEST(ConfigParserTest, APasswordNeverAppearsInMessagesOrLogLines)
{
    // The first two have 7 characters and fail the length check, which puts the error on the
    // password itself. The third has 8 and is accepted, so there the error comes from what follows
    // it.
    const char* const passwords[] = {"short7!", "unlucky", "abcdefgh"};
    for (const char* password : passwords) {
        // The password is written twice: the first is the value of the option, the second is a
        // stray token that gets reported as an unrecognized value and must appear masked.
        std::string text = kHosts + "proxyservice P listen 1.2.3.4:1 server H1 encryption " + password +
                           " " + password + "\nssl on";
        CPropertyStore store;
        FakeLog log;
        config_test::ParseOutcome outcome = Parse(text, store, &log);
        EXPECT_EQ(outcome.result, 0) << password;
        // Without this check the loop below would pass on an empty list and prove nothing.
        EXPECT_FALSE(outcome.errors.empty()) << password;
        // A substring search, so a password inside a longer message or quoted text is found too.
        for (const std::string& message : outcome.errors)
            EXPECT_EQ(message.find(password), std::string::npos) << message;
        for (const std::string& line : log.Texts())
            EXPECT_EQ(line.find(password), std::string::npos) << line;
    }
}

// The summary depends on the first token alone. Empty text and comments count as a valid start,
// and an error later on does not suppress the summary.
TEST(ConfigParserTest, TheSummaryIsLoggedUnlessTheTextDoesNotBeginWithAStatement)
{
    struct SummaryCase {
        const char* text;
        bool summary;
    };
    // The last two rows begin with a plain word and with an option keyword; neither can open a
    // statement, and the valid loglevel after junk does not help.
    const SummaryCase cases[] = {
        {"", true},
        {"// only a comment", true},
        {"loglevel 4 junk", true},
        {"junk loglevel 4", false},
        {"timeout 5", false},
    };
    for (const SummaryCase& c : cases) {
        CPropertyStore store;
        FakeLog log;
        Parse(c.text, store, &log);
        // Compared with the expected flag rather than just required, so the rows with false also
        // prove that neither the opening nor the closing line is logged.
        EXPECT_EQ(log.Contains("***** Configuration data summary *****"), c.summary) << c.text;
        EXPECT_EQ(log.Contains("***** Configuration data summary end *****"), c.summary) << c.text;
    }
}

// A caller may collect the errors of several steps in one list, so the result must not be derived
// from whether the list is empty.
TEST(ConfigParserTest, ResultCountsOnlyTheErrorsOfThisParse)
{
    CErrorList errors;
    // Stands for an error found before the parse. It must neither turn the result into 0 nor be
    // removed.
    errors.Add(1, "an earlier problem");
    CPropertyStore store;
    EXPECT_EQ(ParseConfig("loglevel 4", store, errors, nullptr), 1);
    // Still 1: the parser has added nothing and has kept the earlier entry.
    EXPECT_EQ(errors.Count(), 1);
}

}  // namespace
