/*
 * Checks the rules that tie parsed records together: labels that must exist, addresses that must
 * not clash and options that a service cannot do without. The first test sends whole configuration
 * texts through Parse, while the fixture tests write Host and Proxy keys straight into a property
 * store and call the Validate functions on it. Both routes compare the complete list of rendered
 * messages, so a change in wording, line number or order fails here. In the fixture tests the
 * store has to be filled before a validator runs, and the messages gather in the fixture's own
 * error list.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ConfigTestSupport.h"
#include "config/ConfigRecords.h"
#include "config/ConfigValidation.h"

namespace {

using config_test::Messages;
using config_test::Parse;
using Strings = std::vector<std::string>;

// The errors are the exact messages in their expected order, not a subset. An empty list also
// means that the parse must return 1.
struct CrossCheckCase {
    const char* name;
    std::string text;
    Strings errors;
};

TEST(ConfigValidationTest, CrossChecksRunAfterAParseWithoutErrors)
{
    const CrossCheckCase cases[] = {
        {"proxy names an unknown host service",
         "hostservice H connect 1.2.3.4:1\n\nproxyservice P listen 1.2.3.4:2\n server X",
         {"Line 3: Error: Proxy 'P' host service 'X' not found"}},
        {"the star skips the host service check", "proxyservice P listen 1.2.3.4:2 server *", {}},
        {"labels compare case-sensitively", "hostservice H connect 1.2.3.4:1\nproxyservice P listen 1.2.3.4:2 server h",
         {"Line 2: Error: Proxy 'P' host service 'h' not found"}},
        {"same address: reported for each, at the other's line",
         "hostservice H connect 1.2.3.4:1\nproxyservice A listen 10.0.0.1:23 server H\n"
         "proxyservice B listen 10.0.0.1:23 server H",
         {"Line 3: Error: Duplicate proxy service address '10.0.0.1:23' for proxies 'A' and 'B'",
          "Line 2: Error: Duplicate proxy service address '10.0.0.1:23' for proxies 'B' and 'A'"}},
        {"same port on another address is fine",
         "hostservice H connect 1.2.3.4:1\nproxyservice A listen 10.0.0.1:23 server H\n"
         "proxyservice B listen 10.0.0.2:23 server H",
         {}},
        {"proxy without listen address", "hostservice H connect 1.2.3.4:1\nproxyservice P server H",
         {"Line 2: Error: Proxy 'P' has no listen address configured"}},
        {"proxy without server option", "proxyservice P listen 1.2.3.4:2",
         {"Line 1: Error: Proxy 'P' has no host services configured"}},
        {"star mixed with labels", "hostservice H connect 1.2.3.4:1\nproxyservice P listen 1.2.3.4:2 server *, H",
         {"Line 2: Error: Proxy 'P' has an incompatible mix of host services configured ('*' and others)"}},
        {"the same host service twice in one list",
         "hostservice H connect 1.2.3.4:1\nproxyservice P listen 1.2.3.4:2 server H, H",
         {"Line 2: Error: Proxy 'P' duplicate host service 'H'", "Line 2: Error: Proxy 'P' duplicate host service 'H'"}},
        {"host service without connect address", "\nhostservice H timeout 5",
         {"Line 2: Error: Host service 'H' has no connect address configured"}},
        {"a table defined later in the file is found",
         "hostservice H connect 1.2.3.4:1 translate-tohost T translate-fromhost T\ntable T a=b", {}},
        {"table names compare case-sensitively, from-host first",
         "hostservice H connect 1.2.3.4:1\n translate-tohost t translate-fromhost F\ntable T a=b",
         {"Line 1: Error: Host service 'H' translate-fromhost table 'F' not found",
          "Line 1: Error: Host service 'H' translate-tohost table 't' not found"}},
        {"checks in order: tables, hosts, proxies",
         "proxyservice P listen 1.2.3.4:2 server X\nhostservice H translate-tohost T",
         {"Line 2: Error: Host service 'H' translate-tohost table 'T' not found",
          "Line 2: Error: Host service 'H' has no connect address configured",
          "Line 1: Error: Proxy 'P' host service 'X' not found"}},
        {"no cross-check after a parse error", "proxyservice P listen 1.2.3.4:2 server X\nloglevel 0",
         {"Line 2: Error: Invalid log level: 0"}},
    };
    // Each case gets a store of its own, since records left over from an earlier text would count
    // as services and could clash with the next ones.
    for (const CrossCheckCase& c : cases) {
        CPropertyStore store;
        config_test::ParseOutcome outcome = Parse(c.text, store);
        EXPECT_EQ(outcome.errors, c.errors) << c.name;
        // The result has to agree with the list: 1 when no message was added, otherwise 0.
        EXPECT_EQ(outcome.result, c.errors.empty() ? 1 : 0) << c.name;
    }
}

// Stores filled by other means than the parser reach checks the parser cannot.
class HandFilledStoreTest : public testing::Test {
protected:
    // Writes one proxy record key by key, without any of the parser's checks. The port is the same
    // for all proxies, so two of them clash on their address exactly when the address arguments
    // are equal.
    void AddProxy(int index, const char* label, int line, const char* address, int hostSelection, int unrestricted,
                  const std::vector<const char*>& hosts)
    {
        // The count is overwritten and not raised, so proxies must be added in rising order from
        // index 0. Adding index 0 after index 2 would set it back to 1.
        store.SetInt("Proxy.count", index + 1);
        store.SetString(Key("Proxy.%d.label", index).c_str(), label);
        store.SetInt(Key("Proxy.%d.label.lineno", index).c_str(), line);
        store.SetString(Key("Proxy.%d.ip", index).c_str(), address);
        store.SetString(Key("Proxy.%d.port", index).c_str(), "23");
        store.SetInt(Key("Proxy.%d.hostselection", index).c_str(), hostSelection);
        store.SetInt(Key("Proxy.%d.unrestrictedmode", index).c_str(), unrestricted);
        // The count must match the labels written below, which are numbered from 0. The labels
        // need two indexes, the proxy's and their own, so their keys are joined by hand; Key fills
        // in just one number.
        store.SetInt(Key("Proxy.%d.hostservice.count", index).c_str(), static_cast<int>(hosts.size()));
        for (size_t k = 0; k < hosts.size(); ++k)
            store.SetString(("Proxy." + std::to_string(index) + ".hostservice." + std::to_string(k) + ".label").c_str(),
                            hosts[k]);
    }
    // Host services with these labels at these lines; the first "withAddress" of them get one.
    void AddHosts(const std::vector<std::pair<const char*, int>>& labelsAndLines, int withAddress)
    {
        // All records are created before any address is set, because the second loop finds them by
        // position: Host.0 is the first pair in the list. A record beyond withAddress keeps no ip
        // key, which ValidateHostServices reports as a missing connect address.
        for (const auto& [label, line] : labelsAndLines)
            AddHostServiceDefaults(store, label, line);
        for (int i = 0; i < withAddress; ++i)
            store.SetString(Key("Host.%d.ip", i).c_str(), "1.2.3.4");
    }
    // The format must contain exactly one %d and no other conversion. Callers use c_str() on the
    // returned temporary, which lives until the end of the full expression, long enough for the
    // store call it is passed to.
    static std::string Key(const char* format, int index)
    {
        // snprintf cuts a longer key to 63 characters. The longest format used with it,
        // "Proxy.%d.hostservice.count", stays far below that.
        char key[64];
        snprintf(key, sizeof key, format, index);
        return key;
    }

    // GoogleTest builds a new fixture object for each test, so the store and the error list both
    // start out empty.
    CPropertyStore store;
    CErrorList errors;
};

TEST_F(HandFilledStoreTest, DuplicateHostLabelsAreReportedAtEachOthersLine)
{
    AddHosts({{"H", 2}, {"G", 4}, {"H", 5}}, 3);
    EXPECT_EQ(ValidateHostServices(store, errors), 0);
    EXPECT_EQ(Messages(errors), (Strings{"Line 5: Error: Host Service 'H' is a duplicate",
                                         "Line 2: Error: Host Service 'H' is a duplicate"}));
}

// Three services under one label, one of them without an address: each
// service's own errors, then every other holder of its label in file order.
TEST_F(HandFilledStoreTest, ManyHoldersOfOneHostLabelAreReportedInFileOrder)
{
    AddHosts({{"H", 2}, {"G", 4}, {"H", 5}, {"H", 6}}, 3);
    EXPECT_EQ(ValidateHostServices(store, errors), 0);
    EXPECT_EQ(Messages(errors), (Strings{
                                    "Line 5: Error: Host Service 'H' is a duplicate",
                                    "Line 6: Error: Host Service 'H' is a duplicate",
                                    "Line 2: Error: Host Service 'H' is a duplicate",
                                    "Line 6: Error: Host Service 'H' is a duplicate",
                                    "Line 6: Error: Host service 'H' has no connect address configured",
                                    "Line 2: Error: Host Service 'H' is a duplicate",
                                    "Line 5: Error: Host Service 'H' is a duplicate",
                                }));
}

// Proxy services that share a label, an address or both: for each service
// in turn, the others in file order, the label before the address where
// both match; then the service's own server list, label by label.
TEST_F(HandFilledStoreTest, SharedProxyLabelsAndAddressesAreReportedInFileOrder)
{
    // H is the only host service in the store, so the label X below cannot be found. H has no
    // address either, but ValidateProxyServices adds no message about that.
    AddHostServiceDefaults(store, "H", 1);
    // The three H entries each report the two others. In list order that gives two messages for
    // the first H, then the one for X, then four for the last two.
    AddProxy(0, "P", 10, "10.0.0.1", 1, 0, {"H", "X", "H", "H"});
    AddProxy(1, "Q", 11, "10.0.0.1", 1, 0, {"H"});
    // This proxy shares the label P with two others but has an address of its own, so it must
    // appear in label errors only.
    AddProxy(2, "P", 12, "10.0.0.2", 1, 0, {"H"});
    AddProxy(3, "P", 13, "10.0.0.1", 1, 0, {"H"});
    EXPECT_EQ(ValidateProxyServices(store, errors), 0);
    const std::string sameAddress = "Error: Duplicate proxy service address '10.0.0.1:23' for proxies ";
    const std::string sameLabel = "Error: Duplicate proxy service label 'P'";
    const std::string hostTwice = "Line 10: Error: Proxy 'P' duplicate host service 'H'";
    EXPECT_EQ(Messages(errors), (Strings{
                                    // P at line 10
                                    "Line 11: " + sameAddress + "'P' and 'Q'",
                                    "Line 12: " + sameLabel,
                                    "Line 13: " + sameLabel,
                                    "Line 13: " + sameAddress + "'P' and 'P'",
                                    hostTwice,
                                    hostTwice,
                                    "Line 10: Error: Proxy 'P' host service 'X' not found",
                                    hostTwice,
                                    hostTwice,
                                    hostTwice,
                                    hostTwice,
                                    // Q at line 11
                                    "Line 10: " + sameAddress + "'Q' and 'P'",
                                    "Line 13: " + sameAddress + "'Q' and 'P'",
                                    // P at line 12, on another address
                                    "Line 10: " + sameLabel,
                                    "Line 13: " + sameLabel,
                                    // P at line 13
                                    "Line 10: " + sameLabel,
                                    "Line 10: " + sameAddress + "'P' and 'P'",
                                    "Line 11: " + sameAddress + "'P' and 'Q'",
                                    "Line 12: " + sameLabel,
                                }));
}

TEST_F(HandFilledStoreTest, DuplicateProxyLabelsAreReportedAtEachOthersLine)
{
    AddHostServiceDefaults(store, "H", 1);
    // The addresses differ, so the shared label is the only clash, and it is reported once from
    // each side.
    AddProxy(0, "P", 3, "10.0.0.1", 1, 0, {"H"});
    AddProxy(1, "P", 7, "10.0.0.2", 1, 0, {"H"});
    EXPECT_EQ(ValidateProxyServices(store, errors), 0);
    EXPECT_EQ(Messages(errors), (Strings{"Line 7: Error: Duplicate proxy service label 'P'",
                                         "Line 3: Error: Duplicate proxy service label 'P'"}));
}

TEST_F(HandFilledStoreTest, HostSelectionOffAllowsOneHostServiceAndNoStar)
{
    AddHostServiceDefaults(store, "H", 1);
    AddHostServiceDefaults(store, "G", 2);
    // A single named host service is accepted with host selection off, so this proxy must add no
    // message. It also shows that the errors of the next two come from their own lists and not
    // from the switch alone.
    AddProxy(0, "One", 3, "10.0.0.1", 0, 0, {"H"});
    AddProxy(1, "Two", 4, "10.0.0.2", 0, 0, {"H", "G"});
    // This is the one proxy with unrestricted mode set. Its list has a single entry, so the rule
    // about more than one host service does not apply, and the star brings no "not found" error.
    AddProxy(2, "Star", 5, "10.0.0.3", 0, 1, {"*"});
    EXPECT_EQ(ValidateProxyServices(store, errors), 0);
    EXPECT_EQ(Messages(errors),
              (Strings{"Line 4: Error: Proxy 'Two' has host selection turned OFF but more than one host service",
                       "Line 5: Error: Proxy 'Star' unrestricted mode requires host selection"}));
}

TEST_F(HandFilledStoreTest, EachCheckReportsOnlyWhetherItAddedErrors)
{
    // The list already holds an entry before the checks run. A check that judged by whether the
    // list is empty would return 0 here, although it had found nothing itself.
    errors.Add(1, "earlier");
    AddHostServiceDefaults(store, "H", 1);
    // The address is needed for the result 1 below, since ValidateHostServices would otherwise
    // report the missing connect address.
    store.SetString("Host.0.ip", "1.2.3.4");
    AddProxy(0, "P", 2, "10.0.0.1", 1, 0, {"H"});
    EXPECT_EQ(ValidateHostXlateTables(store, errors), 1);
    EXPECT_EQ(ValidateHostServices(store, errors), 1);
    EXPECT_EQ(ValidateProxyServices(store, errors), 1);
    // The count shows that the earlier entry is still there and that none of the three checks
    // added to it or cleared it.
    EXPECT_EQ(errors.Count(), 1);
}

}  // namespace
