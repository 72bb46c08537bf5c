/*
 * Checks the text summary that is logged for a configuration. Most tests send configuration text
 * through Parse, which hands the log on to the parser, and then compare the recorded lines. The
 * others write store keys directly, to reach values and label lengths without the parser, and call
 * PrintConfigSummary themselves. Together they fix the order of the lines, the settings that get a
 * line only under some condition, and the short form used for repeated host services once there
 * are more than a thousand.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "config/ConfigSummary.h"
#include "runtime/EbcdicTables.h"
#include "runtime/LogLevel.h"

namespace {

using config_test::FakeLog;
using config_test::Parse;
using Strings = std::vector<std::string>;

// The comment is the whole input, so what appears here comes from defaults: the HTTP server line
// is printed even with an empty address, while the pool size line is left out when no size was
// given.
TEST(ConfigSummaryTest, AnEmptyConfigurationShowsNoServices)
{
    CPropertyStore store;
    FakeLog log;
    ASSERT_EQ(Parse("/* nothing */", store, &log).result, 1);
    EXPECT_EQ(log.Texts(), (Strings{"***** Configuration data summary *****", "Log level: INFO",
                                    "HTTP server: , SSL: No", "Configured proxy services: 0",
                                    "Configured host services: 0", "***** Configuration data summary end *****"}));
    for (const FakeLog::Line& line : log.Lines())
        EXPECT_EQ(line.level, LOG_INFO) << line.text;
}

TEST(ConfigSummaryTest, ListsEveryServiceAndTableInOrder)
{
    // The values are picked so that each unit shows in the result. 90061s is 86400 + 3600 + 60 +
    // 1, one of each unit, 150s is 2 minutes 30 seconds, and 16k is 16 * 1024 = 16384 bytes. P, Q
    // and R give the write timeout and send buffer as a number, as zero and not at all, because
    // zero and unset must print differently. H1 and H2 do the same for the optional host settings:
    // H2 has no reconnect string or station ID template, so its two buffer size lines are absent.
    const std::string text =
        "loglevel debug\n"
        "httpserver 0.0.0.0:8080 ssl yes pool-size 6\n"
        "hostservice H1 connect 10.1.1.1:23 reconnect-string abc reconnect-buffer 2048 stationid-template T%n "
        "stationid-bufferlength 8 codeset ebcdic undeliverable abort translate-fromhost T\n"
        "hostservice H2 connect host.example:22 ssh yes ssh-verify no timeout 1h undeliverable discard\n"
        "proxyservice P listen 10.0.0.1:2300 server H1, H2 timeout 90061s testmode yes encryption abcdefgh "
        "writetimeout 150s sendbuffer 16k\n"
        "proxyservice Q listen 10.0.0.2:2300 server * ssl on writetimeout 0 sendbuffer 0\n"
        "proxyservice R listen 10.0.0.3:2300 server *\n"
        "table T a=b\n";
    CPropertyStore store;
    FakeLog log;
    ASSERT_EQ(Parse(text, store, &log).errors, Strings{});
    // The table entry a=b is listed once as ASCII codes, 97=98, and once as EBCDIC codes. The
    // EBCDIC pair is computed with the runtime's own conversion, so the test follows that table
    // instead of repeating its numbers.
    const std::string ebcdicPair = std::to_string(AsciiToEbcdicByte('a')) + "=" +
                                   std::to_string(AsciiToEbcdicByte('b')) + ";";
    // The whole list is compared, so an extra, missing or moved line fails. The order is general
    // settings, then proxies, hosts and translation tables, each group in the order of the text.
    // The timeouts not set in the text show the defaults: one day for proxies Q and R, and 15
    // minutes for host H1.
    EXPECT_EQ(log.Texts(),
              (Strings{
                  "***** Configuration data summary *****",
                  "Log level: DEBUG",
                  "HTTP server: 0.0.0.0:8080, SSL: Yes",
                  "HTTP server: Request thread pool size: 6",
                  "Configured proxy services: 3",
                  "P: Proxy address: 10.0.0.1:2300",
                  "P: Host services: \"H1\",\"H2\"",
                  "P: Timeout for inactive client connection: 1 days, 1 hrs, 1 mins, 1 secs",
                  "P: Write timeout for client connection: 0 days, 0 hrs, 2 mins, 30 secs",
                  "P: Send buffer for client connection: 16384 bytes",
                  "P: Testmode flag: Yes",
                  "P: Clients are using SSL protocol: No",
                  "P: Clients are using custom encryption: Yes",
                  "P: Clients are selecting host service: Yes",
                  "Q: Proxy address: 10.0.0.2:2300",
                  "Q: Host services: \"*\"",
                  "Q: Unrestricted Mode: Yes",
                  "Q: Timeout for inactive client connection: 1 days, 0 hrs, 0 mins, 0 secs",
                  "Q: Write timeout for client connection: Never",
                  "Q: Send buffer for client connection: No limit",
                  "Q: Testmode flag: No",
                  "Q: Clients are using SSL protocol: Yes",
                  "Q: Clients are using custom encryption: No",
                  "Q: Clients are selecting host service: Yes",
                  // Not configured: no line, the proxy engine's default applies.
                  "R: Proxy address: 10.0.0.3:2300",
                  "R: Host services: \"*\"",
                  "R: Unrestricted Mode: Yes",
                  "R: Timeout for inactive client connection: 1 days, 0 hrs, 0 mins, 0 secs",
                  "R: Testmode flag: No",
                  "R: Clients are using SSL protocol: No",
                  "R: Clients are using custom encryption: No",
                  "R: Clients are selecting host service: Yes",
                  "Configured host services: 2",
                  "H1: Host address: 10.1.1.1:23",
                  "H1: Hosts are using SSH protocol: No",
                  "H1: Timeout for inactive host connection: 0 days, 0 hrs, 15 mins, 0 secs",
                  "H1: Reconnect string: 'abc'",
                  "H1: Reconnect buffer size: 2048 Byte(s)",
                  "H1: Station ID template: 'T%n'",
                  "H1: Station ID buffer length: 8",
                  "H1: Transmission protocol code set: EBCDIC",
                  "H1: Undeliverable host data action flag: Abort Session",
                  "H1: Translation table for traffic from host: 'T'",
                  "H1: Translation table for traffic to host: ''",
                  "H2: Host address: host.example:22 (to be resolved)",
                  "H2: Hosts are using SSH protocol: Yes",
                  "H2: Hosts are verifying SSH host keys: No",
                  "H2: Timeout for inactive host connection: 0 days, 1 hrs, 0 mins, 0 secs",
                  "H2: Reconnect string: ''",
                  "H2: Station ID template: ''",
                  "H2: Transmission protocol code set: ASCII",
                  "H2: Undeliverable host data action flag: Discard data",
                  "H2: Translation table for traffic from host: ''",
                  "H2: Translation table for traffic to host: ''",
                  "T: Translation table (ASCII) 97=98;",
                  "T: Translation table (EBCDIC) " + ebcdicPair,
                  "***** Configuration data summary end *****",
              }));
}

// Host services h0, h1, ...; every one has the same settings except those
// given by index.
std::string ManyHostServices(int count, const std::vector<std::pair<int, std::string>>& options)
{
    // Service i gets port 1 + i, so every address is different and h999 ends up on port 1000. That
    // keeps the address from ever being what makes two services equal.
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "hostservice h" + std::to_string(i) + " connect 10.0.0.1:" + std::to_string(1 + i);
        // Options are matched by service number, not by position in the list. Several entries for
        // one index would all be appended, in list order.
        for (const auto& [index, option] : options)
            if (index == i)
                text += " " + option;
        text += "\n";
    }
    return text;
}

// A match counts only at position 0, and callers pass the label with its colon and blank. Thus
// "h1: " selects the lines of h1 but not those of h10 or h1000.
std::vector<std::string> LinesOf(const FakeLog& log, const std::string& prefix)
{
    std::vector<std::string> lines;
    for (const std::string& text : log.Texts())
        if (text.rfind(prefix, 0) == 0)
            lines.push_back(text);
    return lines;
}

// A thousand is the last count with full output. All services here have equal settings, so h999
// would be shortened if the limit were one lower, and the notice about the short form must be
// absent too.
TEST(ConfigSummaryTest, UpToAThousandHostServicesEachIsShownInFull)
{
    CPropertyStore store;
    FakeLog log;
    ASSERT_EQ(Parse(ManyHostServices(1000, {}), store, &log).errors, Strings{});
    EXPECT_FALSE(log.Contains("Host services whose settings equal an earlier one's are shown in one line naming it"));
    EXPECT_EQ(LinesOf(log, "h999: "),
              (Strings{"h999: Host address: 10.0.0.1:1000", "h999: Hosts are using SSH protocol: No",
                       "h999: Timeout for inactive host connection: 0 days, 0 hrs, 15 mins, 0 secs",
                       "h999: Reconnect string: ''", "h999: Station ID template: ''",
                       "h999: Transmission protocol code set: ASCII",
                       "h999: Undeliverable host data action flag: Retain data",
                       "h999: Translation table for traffic from host: ''",
                       "h999: Translation table for traffic to host: ''"}));
}

TEST(ConfigSummaryTest, BeyondAThousandARepeatOfEarlierSettingsTakesOneLine)
{
    // h1 differs from h0 in one setting shown (ssh-verify shows only with ssh);
    // h3 repeats h1, h4 repeats h2 with a name to resolve; h5 differs from h0
    // only in a setting that is not shown.
    CPropertyStore store;
    FakeLog log;
    // 1001 generated services and the one named below give 1002, enough to turn the short form on.
    // h7 has "ab" where h2 has "abc", so a setting that is merely a prefix of an earlier one must
    // not count as equal. h6 differs from h1 only by the host key line, which is printed because
    // ssh is on.
    const std::string text = ManyHostServices(1001, {{1, "ssh yes"},
                                                     {2, "reconnect-string abc"},
                                                     {3, "ssh yes"},
                                                     {4, "reconnect-string abc"},
                                                     {5, "ssh-verify no ssh no"},
                                                     {6, "ssh yes ssh-verify no"},
                                                     {7, "reconnect-string ab"},
                                                     {8, "codeset ebcdic"}}) +
                             "hostservice named connect host.example:22 reconnect-string abc\n";
    ASSERT_EQ(Parse(text, store, &log).errors, Strings{});
    EXPECT_TRUE(log.Contains("Configured host services: 1002"));
    EXPECT_TRUE(log.Contains("Host services whose settings equal an earlier one's are shown in one line naming it"));
    // The short form still prints each service's own address, with the note about resolving where
    // it applies, and then names the first service with the same settings: h4 and named both point
    // to h2, not to each other.
    const struct {
        const char* label;
        Strings lines;
    } cases[] = {
        {"h0", {"h0: Host address: 10.0.0.1:1", "h0: Hosts are using SSH protocol: No",
                "h0: Timeout for inactive host connection: 0 days, 0 hrs, 15 mins, 0 secs", "h0: Reconnect string: ''",
                "h0: Station ID template: ''", "h0: Transmission protocol code set: ASCII",
                "h0: Undeliverable host data action flag: Retain data",
                "h0: Translation table for traffic from host: ''", "h0: Translation table for traffic to host: ''"}},
        {"h3", {"h3: Host address: 10.0.0.1:4, other settings as h1"}},
        {"h4", {"h4: Host address: 10.0.0.1:5, other settings as h2"}},
        {"h5", {"h5: Host address: 10.0.0.1:6, other settings as h0"}},
        {"h1000", {"h1000: Host address: 10.0.0.1:1001, other settings as h0"}},
        {"named", {"named: Host address: host.example:22 (to be resolved), other settings as h2"}},
    };
    // LinesOf returns all lines of a label, so this also proves that a shortened service has no
    // further lines.
    for (const auto& c : cases)
        EXPECT_EQ(LinesOf(log, std::string(c.label) + ": "), c.lines) << c.label;
    // Settings shown differently are shown in full.
    for (const char* label : {"h1", "h2", "h6", "h7", "h8"})
        EXPECT_GT(LinesOf(log, std::string(label) + ": ").size(), 1u) << label;
    EXPECT_TRUE(log.Contains("h6: Hosts are verifying SSH host keys: No"));
    EXPECT_TRUE(log.Contains("h8: Transmission protocol code set: EBCDIC"));
}

TEST(ConfigSummaryTest, IsLoggedAlsoWhenTheParseFoundErrors)
{
    CPropertyStore store;
    FakeLog log;
    // The unknown code set makes the parse fail with result 0, but the host record already exists
    // with its defaults. The summary therefore still lists H, with ASCII as its code set, and runs
    // through to its closing line.
    EXPECT_EQ(Parse("hostservice H connect 1.2.3.4:1 codeset latin", store, &log).result, 0);
    EXPECT_TRUE(log.Contains("H: Transmission protocol code set: ASCII"));
    EXPECT_TRUE(log.Contains("***** Configuration data summary end *****"));
}

TEST(ConfigSummaryTest, ValuesOutsideTheNamedOnesAndLongLabels)
{
    CPropertyStore store;
    // The store is filled by hand to get numbers that have no name. An unknown code set prints
    // nothing after the colon, while an unknown undeliverable action is shown as Retain data, so
    // the two settings fall back differently.
    store.SetInt("Host.count", 1);
    std::string label(200, 'L');
    store.SetString("Host.0.label", label.c_str());
    store.SetInt("Host.0.codeset", 5);
    store.SetInt("Host.0.undeliverable", 9);
    FakeLog log;
    PrintConfigSummary(store, &log);
    // "label:" is cut to 127 characters, so the colon goes first.
    std::string prefix(127, 'L');
    EXPECT_TRUE(log.Contains(prefix + " Transmission protocol code set: "));
    EXPECT_TRUE(log.Contains(prefix + " Undeliverable host data action flag: Retain data"));
}

// Around the cut: the colon stays while "label:" fits in 127 characters.
TEST(ConfigSummaryTest, ThePrefixKeepsItsColonWhileItFits)
{
    // The colon counts towards the 127 characters. A label of 126 makes exactly 127 with it and
    // stays whole, and one of 127 would need 128, so the colon is dropped. At 128 the label itself
    // loses a character, which gives the same prefix as 127.
    struct Case {
        size_t labelLength;
        std::string prefix;
    };
    const Case cases[] = {
        {1, "L:"},
        {125, std::string(125, 'L') + ":"},
        {126, std::string(126, 'L') + ":"},
        {127, std::string(127, 'L')},
        {128, std::string(127, 'L')},
    };
    // Each case gets a new store and log, so a line from an earlier length cannot satisfy a later
    // check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.labelLength);
        CPropertyStore store;
        store.SetInt("Host.count", 1);
        store.SetString("Host.0.label", std::string(c.labelLength, 'L').c_str());
        FakeLog log;
        PrintConfigSummary(store, &log);
        // No host or port key is set, so the address consists of the separating colon alone.
        EXPECT_TRUE(log.Contains(c.prefix + " Host address: :"));
    }
}

// There is nothing to compare here: the test passes when the call returns without touching the
// null log.
TEST(ConfigSummaryTest, WithoutLogNothingHappens)
{
    CPropertyStore store;
    PrintConfigSummary(store, nullptr);
}

}  // namespace
