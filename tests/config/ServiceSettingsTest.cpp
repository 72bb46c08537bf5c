/*
 * Checks that the typed settings records of host services, proxy services and the web server match
 * the keys in a property store. A store is filled by hand, by Parse or by loading a configuration
 * file; the Read functions turn its keys into records, whose members are then compared with fixed
 * values or with a second, key-by-key reading of the same store. Three states are kept apart
 * throughout: a key that is absent, the value that a bare statement stores, and the value derived
 * from either at the time of use.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "config/ConfigFile.h"
#include "config/ServiceSettings.h"
#include "runtime/LogLevel.h"

namespace {

using config_test::FakeLog;
using config_test::Parse;
using Strings = std::vector<std::string>;

// Plain decimal text, so that a number read from the store can be compared directly with the
// string that was stored, such as "17".
std::string Shown(int value)
{
    return std::to_string(value);
}

// The word for an empty optional cannot be mistaken for a number, so an absent port and a stored
// port 0 give different text.
std::string Shown(const std::optional<int>& value)
{
    return value ? std::to_string(*value) : "<absent>";
}

// Every member of a host service's record, one line each.
std::string Fields(const HostServiceSettings& h)
{
    // Records are compared through this text, so a mismatch shows the name of the member that
    // differs. A new member has to be added both here and in ReadKeyByKey; if it is missing here,
    // a wrong value in it goes unnoticed.
    std::string shown;
    for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
             {"label", h.label},
             {"labelLine", Shown(h.labelLine)},
             {"address", h.address},
             {"port", Shown(h.port)},
             {"ipResolve", Shown(h.ipResolve)},
             {"timeout", Shown(h.timeout)},
             {"codeSet", Shown(h.codeSet)},
             {"undeliverable", Shown(h.undeliverable)},
             {"ssh", Shown(h.ssh)},
             {"sshVerify", Shown(h.sshVerify)},
             {"reconnect", h.reconnect},
             {"reconnectBufferSize", Shown(h.reconnectBufferSize)},
             {"stationIdTemplate", h.stationIdTemplate},
             {"stationIdBufferLength", Shown(h.stationIdBufferLength)},
             {"fromHostTable", h.fromHostTable},
             {"toHostTable", h.toHostTable},
         })
        shown += std::string(name) + "=" + value + "\n";
    return shown;
}

// A host service's record read as the store's own look-ups give each key:
// GetString into a token-sized buffer for texts, GetInt for numbers, a
// present key for the port. The record read in one pass must equal it.
HostServiceSettings ReadKeyByKey(CPropertyStore& store, int index)
{
    // Builds a full key from the captured index, so index 3 and "ip" give "Host.3.ip".
    auto key = [index](const char* name) { return "Host." + std::to_string(index) + "." + name; };
    // The buffer is not initialised, so this relies on GetString leaving a terminated string even
    // when the key is absent. Building the std::string from a char pointer also ends the text at
    // the first NUL, so "ab", NUL, "cd" reads as "ab".
    auto text = [&](const char* name) {
        char value[kSettingsTextSize];
        store.GetString(key(name).c_str(), value, sizeof value);
        return std::string(value);
    };
    auto number = [&](const char* name, int absent) { return store.GetInt(key(name).c_str(), absent); };
    // A new record carries its own defaults, and each number below passes the member's current
    // value as the result for an absent key. The defaults are thus not repeated here, and this
    // reader follows when one of them changes.
    HostServiceSettings h;
    h.label = text("label");
    h.labelLine = number("label.lineno", h.labelLine);
    h.address = text("ip");
    // Only the return value of this look-up matters: a negative one means that the key is absent.
    // One byte is enough because the text is thrown away. A port key that is present but holds no
    // number still gives an engaged optional, unlike a missing key.
    char probe[1];
    if (store.GetString(key("port").c_str(), probe, sizeof probe) >= 0)
        h.port = number("port", 0);
    h.ipResolve = number("ipresolve", h.ipResolve);
    h.timeout = number("timeout", h.timeout);
    h.codeSet = number("codeset", h.codeSet);
    h.undeliverable = number("undeliverable", h.undeliverable);
    h.ssh = number("ssh", h.ssh);
    h.sshVerify = number("ssh.verify", h.sshVerify);
    h.reconnect = text("reconnect");
    h.reconnectBufferSize = number("reconnect.buffer", h.reconnectBufferSize);
    h.stationIdTemplate = text("stationid.template");
    h.stationIdBufferLength = number("stationid.bufferlength", h.stationIdBufferLength);
    h.fromHostTable = text("xlate.fromhost");
    h.toHostTable = text("xlate.tohost");
    return h;
}

// Stores whose values and neighbouring keys test the one pass over a host
// service's keys: each record it reads equals the one read key by key.
TEST(ServiceSettingsTest, ARecordReadInOnePassEqualsItsKeysReadOneByOne)
{
    // These are the sixteen keys of one record. Some are the beginning of others, such as "ssh"
    // and "ssh.verify" or "label" and "label.lineno", so a pass that compared only prefixes would
    // fill the wrong member.
    const std::string every[] = {"label",     "label.lineno", "ip",         "port",       "ipresolve",
                                 "timeout",   "codeset",      "undeliverable", "ssh",     "ssh.verify",
                                 "reconnect", "reconnect.buffer", "stationid.template", "stationid.bufferlength",
                                 "xlate.fromhost", "xlate.tohost"};
    using Entries = std::vector<std::pair<std::string, std::string>>;
    // Gives all sixteen keys of index 3 the same value. Text members thus meet numbers and number
    // members meet text, which brings out any difference in how the two readings convert a value.
    auto everyKey = [&every](const std::string& value) {
        Entries entries;
        for (const std::string& name : every)
            entries.emplace_back("Host.3." + name, value);
        return entries;
    };
    struct Case {
        const char* name;
        Entries entries;
    };
    // The NUL case passes an explicit length of 5, because a string built from the literal alone
    // would end after "ab". In the last case only ssh and timeout belong to record 3. The other
    // keys sort close to them: a name cut short, a name with something added, or an index that
    // begins with or lies next to 3.
    const Case cases[] = {
        {"an empty store", {}},
        {"every key a number", everyKey("42")},
        {"every key a sign and digits after blanks", everyKey(" \t-17")},
        {"every key digits and letters", everyKey("12abc")},
        {"every key letters", everyKey("abc")},
        {"every key empty", everyKey("")},
        {"every key beyond an int", everyKey("99999999999")},
        {"every key below an int", everyKey("-99999999999")},
        {"every key longer than a token", everyKey(std::string(3000, 'x'))},
        {"every key with a NUL inside", everyKey(std::string("ab\0cd", 5))},
        {"a few keys, the rest absent", {{"Host.3.label", "H"}, {"Host.3.port", "0"}, {"Host.3.xlate.tohost", "T"}}},
        {"neighbouring keys that are not the record's",
         {{"Host.3", "x"},
          {"Host.3.", "x"},
          {"Host.3.a", "x"},
          {"Host.3.label.lineno.x", "9"},
          {"Host.3.ipx", "x"},
          {"Host.3.zzz", "x"},
          {"Host.3x.label", "x"},
          {"Host.30.label", "x"},
          {"Host.2.ssh", "1"},
          {"Host.4.ssh", "1"},
          {"Host.3.ssh", "0"},
          {"Host.3.timeout", "5"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPropertyStore store;
        // SetBytes takes the length from the string, so the bytes after an embedded NUL reach the
        // store too. A call that takes only a C string would lose them.
        for (const auto& [key, value] : c.entries)
            store.SetBytes(key.c_str(), value.data(), static_cast<int>(value.size()));
        // Index 3 holds the entries under test, 30 shares its first digit and has at most a label,
        // and 0 has no keys in any case. The last two show that a read neither picks up a
        // neighbour's keys nor needs its own to exist.
        for (int index : {3, 30, 0}) {
            // Look-ups between the reads leave the tree in other shapes.
            store.GetInt("Host.30.label", 0);
            EXPECT_EQ(Fields(ReadHostServiceSettings(store, index)), Fields(ReadKeyByKey(store, index)))
                << "index " << index;
        }
    }
}

// A load hands on the records of every host service as they read back from
// the store, with or without a summary; a load with errors hands on nothing.
TEST(ServiceSettingsTest, ALoadHandsOnTheRecordsThatReadBackFromTheStore)
{
    // The records must be handed on at both log levels, so filling the vector may not depend on
    // whether a summary is written.
    for (int level : {LOG_WARNING, LOG_INFO}) {
        SCOPED_TRACE(level);
        FakeLog log(level);
        CPropertyStore store;
        std::vector<HostServiceSettings> handedOn;
        ASSERT_EQ(LoadConfigFile(QUILLARCH_TEST_DATA "/config/every-statement.cfg", store, &log, &handedOn), 1);
        const int count = store.GetInt("Host.count", 0);
        ASSERT_EQ(count, 2);
        // The size is checked before the loop because the loop indexes the vector by the store's
        // count. Entry i has to be the record of Host.i, so the order counts as well.
        ASSERT_EQ(handedOn.size(), 2u);
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(Fields(handedOn[i]), Fields(ReadKeyByKey(store, i))) << "host service " << i;
    }

    // The second line uses the label H again, which makes the parse fail.
    const std::string withErrors = "hostservice H connect 10.0.0.1:23\nhostservice H connect 10.0.0.2:23\n";
    for (int level : {LOG_WARNING, LOG_INFO}) {
        SCOPED_TRACE(level);
        FakeLog log(level);
        CPropertyStore store;
        CErrorList errors;
        // The vector starts with one marked entry. If a failed parse cleared the vector, added to
        // it or replaced the entry, the size or the label below would show it.
        std::vector<HostServiceSettings> handedOn(1);
        handedOn[0].label = "untouched";
        EXPECT_EQ(ParseConfig(withErrors.data(), withErrors.size(), store, errors, &log, &handedOn), 0);
        ASSERT_EQ(handedOn.size(), 1u);
        EXPECT_EQ(handedOn[0].label, "untouched");
    }
}

// The values the services run with when the store has none of their keys.
TEST(ServiceSettingsTest, AnEmptyStoreGivesEveryDefault)
{
    // No count is stored either: the readers take the index as given and fall back to defaults for
    // a record that does not exist.
    CPropertyStore store;

    const HostServiceSettings host = ReadHostServiceSettings(store, 0);
    EXPECT_EQ(host.label, "");
    EXPECT_EQ(host.labelLine, 0);
    EXPECT_EQ(host.address, "");
    // The port has no default number, because a stored 0 must stay distinct from a port that was
    // never set.
    EXPECT_EQ(host.port, std::nullopt);
    EXPECT_EQ(host.ipResolve, 0);
    // This 0 applies only when the key is missing. A hostservice statement stores 900, as the next
    // test shows, so the two defaults must not be merged.
    EXPECT_EQ(host.timeout, 0);
    EXPECT_EQ(host.codeSet, CODESET_ASCII);
    EXPECT_EQ(host.undeliverable, UNDELIVERABLE_RETAIN);
    EXPECT_EQ(host.ssh, 0);
    // This default is 1, as is hostSelection below, so a missing key must not be read as a plain 0
    // or the setting would be switched off.
    EXPECT_EQ(host.sshVerify, 1);
    EXPECT_EQ(host.reconnect, "");
    EXPECT_EQ(host.reconnectBufferSize, 0);
    EXPECT_EQ(host.stationIdTemplate, "");
    // The member keeps the raw 0, and only the accessor on the next line turns it into 400. Code
    // that needs the usable length has to call the accessor.
    EXPECT_EQ(host.stationIdBufferLength, 0);
    EXPECT_EQ(host.StationIdBufferLength(), 400);
    EXPECT_EQ(host.fromHostTable, "");
    EXPECT_EQ(host.toHostTable, "");

    const ProxyServiceSettings proxy = ReadProxyServiceSettings(store, 0);
    EXPECT_EQ(proxy.label, "");
    EXPECT_EQ(proxy.labelLine, 0);
    EXPECT_EQ(proxy.address, "");
    EXPECT_EQ(proxy.port, std::nullopt);
    EXPECT_EQ(proxy.timeout, 0);
    // The write timeout is optional because 0 is a setting of its own. Were the member a plain
    // number with default 0, the accessor could not tell when to return 30.
    EXPECT_EQ(proxy.writeTimeout, std::nullopt);
    EXPECT_EQ(proxy.WriteTimeoutSeconds(), 30);
    EXPECT_EQ(proxy.testMode, 0);
    EXPECT_EQ(proxy.ssl, 0);
    EXPECT_EQ(proxy.encryption, 0);
    EXPECT_EQ(proxy.hostSelection, 1);
    EXPECT_EQ(proxy.unrestricted, 0);
    EXPECT_EQ(proxy.hostServiceLabels, Strings{});
    EXPECT_EQ(proxy.hostServices, "");

    const WebServerSettings web = ReadWebServerSettings(store);
    EXPECT_EQ(web.address, "");
    EXPECT_EQ(web.ssl, 0);
    EXPECT_EQ(web.requestPool, 0);
    EXPECT_EQ(web.RequestPoolSize(), 4);
}

// What a statement stores before its options reads back as the values a
// configured service starts with; the record's constants are those values.
TEST(ServiceSettingsTest, AStatementWithoutOptionsReadsAsTheStatementDefaults)
{
    CPropertyStore store;
    // The statements carry only what the cross-checks demand: a connect address, a listen address
    // and a known host service. Without these the parse would report errors and the comparison
    // with an empty list would fail.
    ASSERT_EQ(Parse("hostservice H connect 10.0.0.9:23\n"
                    "proxyservice P listen 10.0.0.1:2300 server H\n"
                    "httpserver 127.0.0.1:8080\n",
                    store)
                  .errors,
              Strings{});

    const HostServiceSettings host = ReadHostServiceSettings(store, 0);
    // The value is checked against the number and then against the constant. Changing the constant
    // alone, or the statement alone, therefore fails the test.
    EXPECT_EQ(host.timeout, 900);
    EXPECT_EQ(host.timeout, HostServiceSettings::kStatementTimeout);
    EXPECT_EQ(host.codeSet, CODESET_ASCII);
    EXPECT_EQ(host.undeliverable, UNDELIVERABLE_RETAIN);
    EXPECT_EQ(host.sshVerify, 1);
    EXPECT_EQ(host.ssh, 0);
    EXPECT_EQ(host.StationIdBufferLength(), 400);
    EXPECT_EQ(host.port, 23);

    const ProxyServiceSettings proxy = ReadProxyServiceSettings(store, 0);
    EXPECT_EQ(proxy.timeout, 86400);
    EXPECT_EQ(proxy.timeout, ProxyServiceSettings::kStatementTimeout);
    EXPECT_EQ(proxy.hostSelection, 1);
    EXPECT_EQ(proxy.ssl, 0);
    EXPECT_EQ(proxy.encryption, 0);
    EXPECT_EQ(proxy.unrestricted, 0);
    // The proxyservice statement stores no write timeout, so the member stays empty and the 30 on
    // the next line comes from the accessor.
    EXPECT_EQ(proxy.writeTimeout, std::nullopt);
    EXPECT_EQ(proxy.WriteTimeoutSeconds(), 30);
    // The same server option is kept in two forms: a list of plain labels, and one text in which
    // the label stands in double quotes.
    EXPECT_EQ(proxy.hostServiceLabels, Strings{"H"});
    EXPECT_EQ(proxy.hostServices, "\"H\"");

    const WebServerSettings web = ReadWebServerSettings(store);
    EXPECT_EQ(web.address, "127.0.0.1:8080");
    EXPECT_EQ(web.ssl, 0);
    EXPECT_EQ(web.RequestPoolSize(), 4);
}

// Each key, stored alone under index 3, lands in its own member and in no
// other index's record.
TEST(ServiceSettingsTest, EveryKeyRoundTripsToItsMember)
{
    using Field = std::function<std::string(CPropertyStore&, int index)>;
    // This wrapper and the two below turn a getter for one member into a function of store and
    // index, so that members of three record types fit into one table. Each call reads the whole
    // record again, so it sees keys stored since the last call.
    auto host = [](std::function<std::string(const HostServiceSettings&)> member) -> Field {
        return [member](CPropertyStore& store, int index) { return member(ReadHostServiceSettings(store, index)); };
    };
    auto proxy = [](std::function<std::string(const ProxyServiceSettings&)> member) -> Field {
        return [member](CPropertyStore& store, int index) { return member(ReadProxyServiceSettings(store, index)); };
    };
    // The web server's keys carry no index, so the argument is accepted and ignored.
    auto web = [](std::function<std::string(const WebServerSettings&)> member) -> Field {
        return [member](CPropertyStore& store, int) { return member(ReadWebServerSettings(store)); };
    };
    struct Case {
        const char* key;
        const char* value;
        Field field;
    };
    // A stored value has to differ from the default, or a reader that missed the key would still
    // pass. That is why ssh.verify and hostselection, which default to 1, are stored as 0. The
    // reconnect text contains a percent sign and a blank to show that it comes back unformatted
    // and uncut.
    const Case cases[] = {
        {"Host.3.label", "Mainframe", host([](auto& s) { return s.label; })},
        {"Host.3.label.lineno", "17", host([](auto& s) { return Shown(s.labelLine); })},
        {"Host.3.ip", "db.example", host([](auto& s) { return s.address; })},
        {"Host.3.port", "2323", host([](auto& s) { return Shown(s.port); })},
        {"Host.3.ipresolve", "1", host([](auto& s) { return Shown(s.ipResolve); })},
        {"Host.3.timeout", "30", host([](auto& s) { return Shown(s.timeout); })},
        {"Host.3.codeset", "1", host([](auto& s) { return Shown(s.codeSet); })},
        {"Host.3.undeliverable", "0", host([](auto& s) { return Shown(s.undeliverable); })},
        {"Host.3.ssh", "1", host([](auto& s) { return Shown(s.ssh); })},
        {"Host.3.ssh.verify", "0", host([](auto& s) { return Shown(s.sshVerify); })},
        {"Host.3.reconnect", "%0d x", host([](auto& s) { return s.reconnect; })},
        {"Host.3.reconnect.buffer", "8192", host([](auto& s) { return Shown(s.reconnectBufferSize); })},
        {"Host.3.stationid.template", "T&N", host([](auto& s) { return s.stationIdTemplate; })},
        {"Host.3.stationid.bufferlength", "8", host([](auto& s) { return Shown(s.stationIdBufferLength); })},
        {"Host.3.xlate.fromhost", "A", host([](auto& s) { return s.fromHostTable; })},
        {"Host.3.xlate.tohost", "B", host([](auto& s) { return s.toHostTable; })},
        {"Proxy.3.label", "main", proxy([](auto& s) { return s.label; })},
        {"Proxy.3.label.lineno", "5", proxy([](auto& s) { return Shown(s.labelLine); })},
        {"Proxy.3.ip", "10.0.0.1", proxy([](auto& s) { return s.address; })},
        {"Proxy.3.port", "2300", proxy([](auto& s) { return Shown(s.port); })},
        {"Proxy.3.timeout", "60", proxy([](auto& s) { return Shown(s.timeout); })},
        {"Proxy.3.writetimeout", "45", proxy([](auto& s) { return Shown(s.writeTimeout); })},
        {"Proxy.3.sendbuffer", "16384", proxy([](auto& s) { return Shown(s.sendBuffer); })},
        {"Proxy.3.testmode", "1", proxy([](auto& s) { return Shown(s.testMode); })},
        {"Proxy.3.ssl", "1", proxy([](auto& s) { return Shown(s.ssl); })},
        {"Proxy.3.encryption", "1", proxy([](auto& s) { return Shown(s.encryption); })},
        {"Proxy.3.hostselection", "0", proxy([](auto& s) { return Shown(s.hostSelection); })},
        {"Proxy.3.unrestrictedmode", "1", proxy([](auto& s) { return Shown(s.unrestricted); })},
        {"Proxy.3.hostservices", "\"H1\",\"H2\"", proxy([](auto& s) { return s.hostServices; })},
        {"Web.addr", "0.0.0.0:8080", web([](auto& s) { return s.address; })},
        {"Web.ssl", "1", web([](auto& s) { return Shown(s.ssl); })},
        {"Web.requestpool", "10", web([](auto& s) { return Shown(s.requestPool); })},
        {"Web.maxconnections", "100", web([](auto& s) { return Shown(s.maxConnections); })},
        {"Web.maxperaddress", "8", web([](auto& s) { return Shown(s.maxPerAddress); })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        CPropertyStore store;
        // The baseline is read before the key is stored. It is what the records of other indexes
        // must still show afterwards.
        const std::string absent = c.field(store, 3);
        store.SetString(c.key, c.value);
        EXPECT_EQ(c.field(store, 3), c.value);
        // rfind with position 0 matches only at the start, so this leaves out the Web keys. They
        // have no index, and reading them for another one would return the value just stored.
        if (std::string(c.key).rfind("Web.", 0) != 0) {
            EXPECT_EQ(c.field(store, 2), absent) << "another index";
            // Index 13 ends in the digit 3 that the stored key uses, so a key built or matched
            // from only part of the index would show up here.
            EXPECT_EQ(c.field(store, 13), absent) << "an index that shares the digit";
        }
    }
}

// Settings whose stored value stands for another one at use.
TEST(ServiceSettingsTest, DerivedValuesTakeTheirDefaultsOnlyWhereTheyMust)
{
    struct Case {
        const char* name;
        const char* key;
        const char* value;  // null: the key is absent
        std::function<int(CPropertyStore&)> derived;
        int expected;
    };
    // The six readers below all use index 0, which matches the Host.0 and Proxy.0 keys in the
    // table.
    auto writeTimeout = [](CPropertyStore& s) { return ReadProxyServiceSettings(s, 0).WriteTimeoutSeconds(); };
    auto sendBuffer = [](CPropertyStore& s) { return ReadProxyServiceSettings(s, 0).SendBufferBytes(); };
    auto stationId = [](CPropertyStore& s) { return ReadHostServiceSettings(s, 0).StationIdBufferLength(); };
    auto pool = [](CPropertyStore& s) { return ReadWebServerSettings(s).RequestPoolSize(); };
    // A value of -1 stands for an empty optional, so that the table can tell an absent port from a
    // port stored as 0.
    auto proxyPort = [](CPropertyStore& s) { return ReadProxyServiceSettings(s, 0).port.value_or(-1); };
    auto hostPort = [](CPropertyStore& s) { return ReadHostServiceSettings(s, 0).port.value_or(-1); };
    // What 0 means depends on the setting. For the write timeout and the send buffer it is a real
    // choice and is kept, and only an absent or negative value gives way to the default of 30 or
    // 131072 (128 * 1024). For the station ID length and the request pool, 0 gives way to the
    // default too.
    const Case cases[] = {
        {"write timeout absent", "Proxy.0.writetimeout", nullptr, writeTimeout, 30},
        {"write timeout negative", "Proxy.0.writetimeout", "-1", writeTimeout, 30},
        {"write timeout never", "Proxy.0.writetimeout", "0", writeTimeout, 0},
        {"write timeout configured", "Proxy.0.writetimeout", "45", writeTimeout, 45},
        {"send buffer absent", "Proxy.0.sendbuffer", nullptr, sendBuffer, 131072},
        {"send buffer negative", "Proxy.0.sendbuffer", "-1", sendBuffer, 131072},
        {"send buffer without a cap", "Proxy.0.sendbuffer", "0", sendBuffer, 0},
        {"send buffer configured", "Proxy.0.sendbuffer", "16384", sendBuffer, 16384},
        {"station ID length absent", "Host.0.stationid.bufferlength", nullptr, stationId, 400},
        {"station ID length zero", "Host.0.stationid.bufferlength", "0", stationId, 400},
        {"station ID length negative", "Host.0.stationid.bufferlength", "-3", stationId, 400},
        {"station ID length configured", "Host.0.stationid.bufferlength", "8", stationId, 8},
        {"request pool absent", "Web.requestpool", nullptr, pool, 4},
        {"request pool zero", "Web.requestpool", "0", pool, 4},
        {"request pool configured", "Web.requestpool", "10", pool, 10},
        {"proxy port absent", "Proxy.0.port", nullptr, proxyPort, -1},
        {"proxy port stored as 0", "Proxy.0.port", "0", proxyPort, 0},
        {"host port absent", "Host.0.port", nullptr, hostPort, -1},
        {"host port stored as 0", "Host.0.port", "0", hostPort, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPropertyStore store;
        // A null value leaves the store empty, which is how the cases named "absent" are set up.
        if (c.value)
            store.SetString(c.key, c.value);
        EXPECT_EQ(c.derived(store), c.expected);
    }
}

TEST(ServiceSettingsTest, ServerLabelsKeepTheirOrderAndSkipAbsentIndexes)
{
    CPropertyStore store;
    // The count sets how far the reader looks, not how many labels it finds. Index 1 is missing
    // and is passed over without an empty entry, and the reading goes on to index 3, which gives
    // three labels from a count of 4.
    store.SetInt("Proxy.1.hostservice.count", 4);
    store.SetString("Proxy.1.hostservice.0.label", "B");
    store.SetString("Proxy.1.hostservice.2.label", "A");
    store.SetString("Proxy.1.hostservice.3.label", "C");
    // Past the count: not a server of the proxy service.
    store.SetString("Proxy.1.hostservice.4.label", "D");
    EXPECT_EQ(ReadProxyServiceSettings(store, 1).hostServiceLabels, (Strings{"B", "A", "C"}));
    // Proxy 0 has no count, so its list is empty even though proxy 1 has labels in the same store.
    EXPECT_EQ(ReadProxyServiceSettings(store, 0).hostServiceLabels, Strings{});
}

TEST(ServiceSettingsTest, TextsAreReadUpToOneTokensLength)
{
    CPropertyStore store;
    const std::string longText(3000, 'x');
    store.SetString("Host.0.reconnect", longText.c_str());
    store.SetString("Proxy.0.label", longText.c_str());
    // Of the 3000 characters 1023 remain, which is what a buffer of 1024 bytes holds beside its
    // terminating NUL. Longer texts are cut silently, and host and proxy records share this limit.
    EXPECT_EQ(ReadHostServiceSettings(store, 0).reconnect, longText.substr(0, 1023));
    EXPECT_EQ(ReadProxyServiceSettings(store, 0).label, longText.substr(0, 1023));
}

}  // namespace
