/*
 * Follows a host service from its configured settings to the address that a connection is given.
 * Most tests parse configuration text into a property store, build host services over a context
 * that answers look-ups from a map, and then check getters, log lines and the number of look-ups
 * made. A name is looked up when the host service is made and, while no address is stored, again
 * at each connection; the first address stored then stays, and a dotted address needs no look-up.
 * Other tests hold look-ups back in threads, save and load SSH key fingerprints, and search the
 * list by label and by address.
 */
#include "proxy/HostService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/SshKeyStore.h"
#include "config/ConfigParser.h"
#include "config/ConfigRecords.h"
#include "config/ErrorList.h"
#include "LookUpGate.h"
#include "proxy/HostServiceContext.h"
#include "proxy/HostServiceList.h"
#include "runtime/EbcdicTables.h"
#include "runtime/LogLevel.h"
#include "runtime/PropertyStore.h"
#include "runtime/XlateTable.h"
#include "runtime/XlateTableList.h"

namespace {

// The address a connection would go to, or "<failed>".
std::string ConnectAddress(CHostService& host, const char* sessionName, size_t size = CHostService::kTextSize)
{
    // The preset text would show up in a comparison if the call reported success without writing
    // an address. A caller may pass a smaller size to test the limit, but not one above kTextSize.
    char address[CHostService::kTextSize] = "untouched";
    if (!host.ResolveForConnect(sessionName, address, size))
        return "<failed>";
    return address;
}

// A context over a store filled from configuration text, with the tables
// that text defines, a resolver answering from a map, and a log that keeps
// its lines.
class TestContext : public IHostServiceContext {
public:
    // Parses the configuration; the test fails when the text has errors.
    explicit TestContext(const std::string& config = "")
    {
        // Without a text the store stays empty, for tests that write their keys by hand or want
        // none at all.
        if (!config.empty()) {
            CErrorList errors;
            EXPECT_EQ(ParseConfig(config.c_str(), store, errors, nullptr), 1) << errors.GetMessage(0);
            // The tables are built from the parsed store, so this has to follow the parsing and
            // come before any host service asks the context for a table.
            LoadXlateTables(store, m_asciiTables, m_ebcdicTables);
        }
    }

    IProxyHost* GetApplication() const override { return nullptr; }
    CPropertyStore* GetProperties() const override { return &store; }
    const CXlateTable* FindXlateTable(const char* name, bool ebcdic) const override
    {
        // The leading :: reaches the free function, which the member of the same name hides; the
        // flag passed on selects between the ASCII and the EBCDIC list.
        return ::FindXlateTable(m_asciiTables, m_ebcdicTables, name, ebcdic);
    }
    // Returns 1 with the address written, or 0 with the buffer left alone. The call is counted
    // before anything can hold it up, so a look-up that is still waiting is already in the count.
    int ResolveAddress(const char* name, char* dotted, size_t size) override
    {
        // fetch_add returns the old value, so the first call is number 1 and no two threads get
        // the same number.
        const int call = resolveCalls.fetch_add(1) + 1;
        // The delay and the gate come before the lock; waiting with the mutex held would block
        // SetName, the log and the other look-ups.
        if (resolveDelay.count() > 0)
            std::this_thread::sleep_for(resolveDelay);
        if (gate)
            gate->Pass();
        // The answer is picked only after the wait, so a held look-up sees the names as they are
        // when it goes on, not as they were when it arrived.
        std::lock_guard<std::mutex> guard(m_mutex);
        std::string answer;
        if (answerOfCall) {
            answer = answerOfCall(call);
        } else if (auto found = names.find(name); found != names.end()) {
            answer = found->second;
        }
        // An empty answer stands for a name that is not known. An answer as long as the buffer is
        // refused too, since the terminator needs one more byte.
        if (answer.empty() || answer.size() >= size)
            return 0;
        memcpy(dotted, answer.c_str(), answer.size() + 1);
        return 1;
    }
    void SetName(const std::string& name, const std::string& address)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        names[name] = address;
    }
    void LogV(int level, const char* format, va_list arguments) override
    {
        char text[1024];
        vsnprintf(text, sizeof text, format, arguments);
        std::lock_guard<std::mutex> guard(m_mutex);
        // Kept with its level, so that tests can compare both at once.
        lines.emplace_back(level, text);
    }
    int CurrentLogLevel() const override { return LOG_VERBOSE2; }

    // Mutable because the const GetProperties hands out a pointer through which the store may be
    // changed.
    mutable CPropertyStore store;
    std::map<std::string, std::string> names;
    std::vector<std::pair<int, std::string>> lines;
    std::atomic<int> resolveCalls{0};
    std::chrono::milliseconds resolveDelay{0};
    // Look-ups wait at the gate (after the delay) when one is given.
    lookup_test::LookUpGate* gate = nullptr;
    // When set, the answer of the look-up with that number (from 1), instead
    // of the names; empty for none.
    std::function<std::string(int call)> answerOfCall;

private:
    // Guards the names and the lines. The delay, the gate and the answer function are not covered,
    // so tests set them before starting the threads that look up.
    std::mutex m_mutex;
    CXlateTableList m_asciiTables;
    CXlateTableList m_ebcdicTables;
};

// Gives the bytes an EBCDIC host expects for an ASCII text. The cast to unsigned char keeps bytes
// above 0x7F from becoming negative.
std::string E(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        c = static_cast<char>(AsciiToEbcdicByte(static_cast<unsigned char>(c)));
    return out;
}

// Turns a missing table into a text, so that one string comparison covers both a named table and
// none.
const char* TableName(const CXlateTable* table)
{
    return table ? table->GetName() : "<none>";
}

// The cases fill this by position, so a field that is moved or inserted shifts the values of every
// case after it.
struct Settings {
    std::string label;
    std::string address;
    int port;
    int ipResolve;
    int timeout;
    int undeliverable;
    int codeSet;
    int stationIdBufferLength;
    const char* stationIdTemplate;  // null: none
    std::string reconnect;
    int reconnectBufferSize;
    int ssh;
    int sshVerify;
    const char* fromHostTable;
    const char* toHostTable;
};

// Also requires both failure flags to be clear, so it suits a host service that has not tried a
// connection yet.
void ExpectSettings(const CHostService& host, const Settings& expected)
{
    EXPECT_STREQ(host.GetLabel(), expected.label.c_str());
    EXPECT_STREQ(host.GetAddress(), expected.address.c_str());
    EXPECT_EQ(host.GetPort(), expected.port);
    EXPECT_EQ(host.GetIpResolve(), expected.ipResolve);
    EXPECT_EQ(host.GetTimeout(), expected.timeout);
    EXPECT_EQ(host.GetUndeliverable(), expected.undeliverable);
    EXPECT_EQ(host.GetCodeset(), expected.codeSet);
    EXPECT_EQ(host.GetStationIdBufferLength(), expected.stationIdBufferLength);
    if (expected.stationIdTemplate) {
        EXPECT_STREQ(host.GetStationIdTemplate(), expected.stationIdTemplate);
    } else {
        EXPECT_EQ(host.GetStationIdTemplate(), nullptr);
    }
    // Compared by length and not as a terminated string, because the reconnect string may hold any
    // byte value.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(host.GetReconnectString()),
                          static_cast<size_t>(host.GetReconnectLength())),
              expected.reconnect);
    EXPECT_EQ(host.GetReconnectBufferSize(), expected.reconnectBufferSize);
    EXPECT_EQ(host.IsSsh(), expected.ssh);
    EXPECT_EQ(host.GetSshVerify(), expected.sshVerify);
    EXPECT_STREQ(TableName(host.GetFromHostTable()), expected.fromHostTable);
    EXPECT_STREQ(TableName(host.GetToHostTable()), expected.toHostTable);
    EXPECT_FALSE(host.IsConnectFailed());
    EXPECT_FALSE(host.IsResolveFailed());
}

// Each case builds the host service twice, once reading the store itself and once from settings
// read beforehand, and both must give the same values.
TEST(HostServiceTest, TakesEverySettingFromTheConfiguration)
{
    struct Case {
        const char* name;
        std::string config;
        int index;
        Settings expected;
    };
    // Times end up in seconds: 30s gives 30 and 5m gives 300, while a statement without a timeout
    // gets 900. In the EBCDIC case the escapes %0d and %FF stay the bytes they name and only the
    // plain " x" is translated; "%%" stands for one percent sign.
    const Case cases[] = {
        {"defaults of a host statement",
         "hostservice H connect 10.1.1.1:23",
         0,
         {"H", "10.1.1.1", 23, 0, 900, UNDELIVERABLE_RETAIN, CODESET_ASCII, 400, nullptr, "", 0, 0, 1, "<none>",
          "<none>"}},
        {"every option, EBCDIC host",
         "table A a=b table B c=d\n"
         "hostservice Mainframe connect 10.0.0.5:2323 codeset ebcdic ssh on timeout 30s "
         "reconnect-string \"%0d x%FF\" reconnect-buffer 8192 stationid-template \"T&N\" "
         "stationid-bufferlength 8 translate-fromhost A translate-tohost B undeliverable discard",
         0,
         {"Mainframe", "10.0.0.5", 2323, 0, 30, UNDELIVERABLE_DISCARD, CODESET_EBCDIC, 8, "T&N",
          "\x0d" + E(" x") + "\xff", 8192, 1, 1, "A", "B"}},
        {"ASCII reconnect string with a percent sign, abort",
         "hostservice H connect 10.1.1.1:1 reconnect \"abc%%\" reconnect-buffer 0 undeliverable abort codeset ascii",
         0,
         {"H", "10.1.1.1", 1, 0, 900, UNDELIVERABLE_ABORT, CODESET_ASCII, 400, nullptr, "abc%", 0, 0, 1, "<none>",
          "<none>"}},
        {"ssh-verify no turns SSH on without verification",
         "hostservice S connect 10.1.1.1:22 ssh-verify no",
         0,
         {"S", "10.1.1.1", 22, 0, 900, UNDELIVERABLE_RETAIN, CODESET_ASCII, 400, nullptr, "", 0, 1, 0, "<none>",
          "<none>"}},
        {"the second of two host services reads its own index",
         "hostservice One connect 10.1.1.1:23\nhostservice Two connect 10.2.2.2:24 timeout 5m",
         1,
         {"Two", "10.2.2.2", 24, 0, 300, UNDELIVERABLE_RETAIN, CODESET_ASCII, 400, nullptr, "", 0, 0, 1, "<none>",
          "<none>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestContext context(c.config);
        // Read from the store, and taken as a configuration load read them.
        CHostService fromStore(&context, c.index);
        CHostService handedOn(&context, c.index, ReadHostServiceSettings(context.store, c.index));
        for (CHostService* host : {&fromStore, &handedOn}) {
            SCOPED_TRACE(host == &handedOn ? "settings handed on" : "settings read from the store");
            EXPECT_EQ(host->GetIndex(), c.index);
            EXPECT_EQ(host->Start(), 1);
            ExpectSettings(*host, c.expected);
            // A dotted address is not copied into the resolved address, not even by Start.
            EXPECT_FALSE(host->HasResolvedAddress());
        }
        EXPECT_EQ(context.resolveCalls.load(), 0) << "a dotted address is never looked up";
    }
}

// A host service made from handed-on settings resolves its name at start as
// one that reads them does.
TEST(HostServiceTest, HandedOnSettingsResolveANameAtStart)
{
    TestContext context("hostservice H connect db.example:23");
    context.SetName("db.example", "10.9.9.9");
    CHostService host(&context, 0, ReadHostServiceSettings(context.store, 0));
    // Start is not called here: the constructor alone does the look-up and logs its result.
    EXPECT_STREQ(host.GetResolvedAddress(), "10.9.9.9");
    ASSERT_EQ(context.lines.size(), 1u);
    EXPECT_EQ(context.lines[0].second, "H: Address 'db.example' resolved to 10.9.9.9");
}

// The same table statement serves both code sets. For the EBCDIC host, a=b has to map 0x81 to
// 0x82, the EBCDIC codes of the two letters, and not 0x61 to 0x62.
TEST(HostServiceTest, TablesComeFromTheListOfTheHostsCodeSet)
{
    const char* tables = "table T a=b\n";
    struct Case {
        const char* name;
        const char* host;
        unsigned char in;
        unsigned char out;
    };
    const Case cases[] = {
        {"ASCII host", "hostservice H connect 10.1.1.1:23 translate-tohost T", 'a', 'b'},
        {"EBCDIC host", "hostservice H connect 10.1.1.1:23 codeset ebcdic translate-tohost T", AsciiToEbcdicByte('a'),
         AsciiToEbcdicByte('b')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestContext context(std::string(tables) + c.host);
        CHostService host(&context, 0);
        ASSERT_NE(host.GetToHostTable(), nullptr);
        // Only the direction named in the configuration gets a table.
        EXPECT_EQ(host.GetFromHostTable(), nullptr);
        unsigned char byte = c.in;
        // Translates in place, so the byte itself holds the result.
        host.GetToHostTable()->Translate(&byte, 1);
        EXPECT_EQ(byte, c.out);
    }
}

// These defaults are not the ones a parsed host statement gets: with no timeout key the value is
// 0, where the statement stores 900.
TEST(HostServiceTest, MissingKeysTakeTheirDefaults)
{
    // Keys written by hand, as the application does for a temporary host service.
    TestContext context;
    context.store.SetString("Host.0.ip", "10.3.3.3");
    context.store.SetInt("Host.0.port", 992);
    // No table has this name, and the host service ends up without one instead of failing.
    context.store.SetString("Host.0.xlate.fromhost", "Nope");
    CHostService host(&context, 0);
    ExpectSettings(host, {"", "10.3.3.3", 992, 0, 0, UNDELIVERABLE_RETAIN, CODESET_ASCII, 400, nullptr, "", 0, 0, 1,
                          "<none>", "<none>"});

    TestContext nothing;
    // No key exists for index 7, which still gives a usable object with port 0 and an empty
    // address.
    CHostService empty(&nothing, 7);
    EXPECT_EQ(empty.GetPort(), 0);
    EXPECT_STREQ(empty.GetAddress(), "");
}

// Label and template keep 255 of their 600 characters and the reconnect string 1023 of its 2000
// bytes; the length getter reports the cut length.
TEST(HostServiceTest, LongTextsAreCutToTheirFields)
{
    TestContext context;
    const std::string longText(600, 'x');
    context.store.SetString("Host.0.label", longText.c_str());
    context.store.SetString("Host.0.stationid.template", longText.c_str());
    context.store.SetString("Host.0.reconnect", std::string(2000, 'r').c_str());
    CHostService host(&context, 0);
    EXPECT_EQ(strlen(host.GetLabel()), 255u);
    EXPECT_EQ(strlen(host.GetStationIdTemplate()), 255u);
    EXPECT_EQ(host.GetReconnectLength(), 1023);
}

TEST(HostServiceTest, ANameResolvedAtStartIsKeptForEveryConnection)
{
    TestContext context("hostservice H connect db.example:23");
    context.SetName("db.example", "10.9.9.9");
    CHostService host(&context, 0);
    // 1 marks an address that is a name to be looked up; the dotted addresses in the other tests
    // give 0.
    EXPECT_EQ(host.GetIpResolve(), 1);
    EXPECT_TRUE(host.HasResolvedAddress());
    EXPECT_STREQ(host.GetResolvedAddress(), "10.9.9.9");
    ASSERT_EQ(context.lines.size(), 1u);
    EXPECT_EQ(context.lines[0], std::make_pair(static_cast<int>(LOG_INFO),
                                               std::string("H: Address 'db.example' resolved to 10.9.9.9")));

    // The name's address changes; the stored one stays.
    context.SetName("db.example", "10.8.8.8");
    EXPECT_EQ(ConnectAddress(host, "S1"), "10.9.9.9");
    EXPECT_EQ(ConnectAddress(host, "S2"), "10.9.9.9");
    // The single look-up is the constructor's; neither connection added one.
    EXPECT_EQ(context.resolveCalls.load(), 1);
    EXPECT_FALSE(host.IsResolveFailed());
}

// Three look-ups in all: one fails in the constructor, one fails at the first connection, and one
// succeeds at the second, once the name is known.
TEST(HostServiceTest, ANameThatFailsAtStartIsTriedAgainAtEachConnection)
{
    TestContext context("hostservice H connect db.example:23");
    CHostService host(&context, 0);
    EXPECT_FALSE(host.HasResolvedAddress());
    EXPECT_STREQ(host.GetResolvedAddress(), "");
    ASSERT_EQ(context.lines.size(), 1u);
    EXPECT_EQ(context.lines[0], std::make_pair(static_cast<int>(LOG_WARNING),
                                               std::string("H: Host service IP address not resolved: db.example")));

    // Set beforehand to show that the failed look-up below replaces it, leaving only the resolve
    // failure set.
    host.SetConnectFailed(true);
    EXPECT_EQ(ConnectAddress(host, "10.0.0.1-5"), "<failed>");
    EXPECT_TRUE(host.IsResolveFailed());
    EXPECT_FALSE(host.IsConnectFailed());
    ASSERT_EQ(context.lines.size(), 2u);
    // At a connection the line starts with the session's name and is only informational; at start
    // it begins with the host service's label and is a warning.
    EXPECT_EQ(context.lines[1],
              std::make_pair(static_cast<int>(LOG_INFO),
                             std::string("10.0.0.1-5: Cannot resolve host name db.example for host service 'H'")));

    context.SetName("db.example", "10.7.7.7");
    EXPECT_EQ(ConnectAddress(host, "10.0.0.1-6"), "10.7.7.7");
    // The successful look-up also clears the failure left by the earlier attempt.
    EXPECT_FALSE(host.IsResolveFailed());
    EXPECT_STREQ(host.GetResolvedAddress(), "10.7.7.7");
    EXPECT_EQ(context.resolveCalls.load(), 3);
    EXPECT_EQ(context.lines.size(), 2u) << "a late resolution logs nothing";
}

TEST(HostServiceTest, ADottedAddressConnectsAsConfigured)
{
    TestContext context("hostservice H connect 10.1.1.1:23");
    CHostService host(&context, 0);
    EXPECT_EQ(ConnectAddress(host, "S"), "10.1.1.1");
    EXPECT_EQ(ConnectAddress(host, "S", 8), "<failed>") << "an address that does not fit is never cut";
    EXPECT_EQ(ConnectAddress(host, "S", 9), "10.1.1.1");
    EXPECT_EQ(context.resolveCalls.load(), 0);
    EXPECT_TRUE(context.lines.empty());
}

// Several sessions may look the name up at once, but the first address stored wins, and the others
// must return that one and not their own find.
TEST(HostServiceTest, SessionsConnectingAtOnceAllUseTheFirstStoredAddress)
{
    TestContext context("hostservice H connect db.example:23");
    // The name is not known yet, so the constructor's look-up fails and it is left to the threads
    // to find an address.
    CHostService host(&context, 0);
    ASSERT_EQ(context.resolveCalls.load(), 1);
    // Every look-up answers differently, so an address that a later look-up
    // overwrote would show.
    context.answerOfCall = [](int call) { return "10.6.6." + std::to_string(call); };
    // Long enough for the threads to overlap inside their look-ups.
    context.resolveDelay = std::chrono::milliseconds(20);

    constexpr int kThreads = 8;
    // Sized before the threads start, so each one writes its own element and no lock is needed.
    std::vector<std::string> answers(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            answers[static_cast<size_t>(i)] = ConnectAddress(host, "S");
        });
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_TRUE(host.HasResolvedAddress());
    for (const std::string& answer : answers)
        EXPECT_EQ(answer, host.GetResolvedAddress());
    EXPECT_EQ(ConnectAddress(host, "S"), host.GetResolvedAddress());
    // A limit and not an exact count: a thread that starts after the address was stored looks
    // nothing up. At most there are the one at start and one for each of the 8 threads, 9 in all.
    EXPECT_LE(context.resolveCalls.load(), 1 + kThreads) << "a stored address is never looked up again";
    EXPECT_FALSE(host.IsResolveFailed());
}

// A session whose look-up is slow holds up neither the host service's lock
// nor a second session that resolves the name meanwhile; the address the
// second one stored stays, whatever the slow look-up finds in the end.
TEST(HostServiceTest, ALateLookUpHoldsNoLockAndTheFirstStoredAddressStays)
{
    struct Case {
        const char* name;
        const char* slowAnswer;  // what the held look-up finds once released; "" for nothing
    };
    const Case cases[] = {
        {"the slow look-up finds another address", "10.5.5.1"},
        {"the slow look-up finds nothing", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestContext context("hostservice H connect db.example:23");
        CHostService host(&context, 0);
        lookup_test::LookUpGate gate;
        // Attached only after the host service was made, so the look-up at start, which fails
        // here, does not pass through the gate.
        context.gate = &gate;
        // The warning of that failed look-up is already in the log; only lines added after it
        // would count against the test.
        const size_t linesAtStart = context.lines.size();

        // Only the slow session's look-up is to be caught. The test waits until it is held before
        // letting later arrivals pass; otherwise it could slip through as well.
        gate.HoldArrivals(true);
        std::string slowAnswer;
        lookup_test::GatedThread slow(gate, [&] { slowAnswer = ConnectAddress(host, "slow"); });
        ASSERT_TRUE(gate.WaitForHeld(1));
        gate.HoldArrivals(false);

        // If the look-up ran with the host service's lock held, this thread could not get the lock
        // and would not end.
        EXPECT_TRUE(lookup_test::EndsWhileLookUpsAreHeld(gate, [&] {
            host.Lock();
            host.Unlock();
        })) << "the host service's lock is free during the look-up";
        // The name becomes known while the slow look-up is still held, so the fast session is the
        // first to store an address.
        context.SetName("db.example", "10.5.5.2");
        std::string fastAnswer;
        EXPECT_TRUE(lookup_test::EndsWhileLookUpsAreHeld(gate, [&] { fastAnswer = ConnectAddress(host, "fast"); }));
        EXPECT_EQ(fastAnswer, "10.5.5.2");

        // Set before the join, because the slow look-up reads the names only after it has left the
        // gate.
        context.SetName("db.example", c.slowAnswer);
        slow.Join();
        // The slow session gets the stored address even if its own look-up found nothing, and that
        // must not mark the host service as failed.
        EXPECT_EQ(slowAnswer, "10.5.5.2");
        EXPECT_STREQ(host.GetResolvedAddress(), "10.5.5.2");
        EXPECT_FALSE(host.IsResolveFailed());
        EXPECT_EQ(context.lines.size(), linesAtStart) << "neither look-up logs: the name did resolve";
        // One look-up at start, then the slow one and the fast one.
        EXPECT_EQ(context.resolveCalls.load(), 3);
    }
}

// A host service made after its name was looked up elsewhere (outside the
// application's list lock) takes that outcome and looks nothing up itself,
// with the same log lines as a look-up of its own.
TEST(HostServiceTest, TakesAnOutcomeLookedUpBeforehand)
{
    struct Case {
        const char* name;
        const char* known;  // the address the resolver knows for the name; null: none
        bool resolved;
        std::pair<int, std::string> line;
    };
    const Case cases[] = {
        {"resolved", "10.4.4.4", true, {LOG_INFO, "H: Address 'db.example' resolved to 10.4.4.4"}},
        {"not resolved", nullptr, false, {LOG_WARNING, "H: Host service IP address not resolved: db.example"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestContext context("hostservice H connect db.example:23");
        if (c.known)
            context.SetName("db.example", c.known);
        // Does the only look-up of the case; the constructor below is given the outcome and must
        // leave the count at 1.
        const HostNameResolution lookedUp = CHostService::ResolveName(&context, "db.example");
        EXPECT_EQ(lookedUp.resolved, c.resolved);
        ASSERT_EQ(context.resolveCalls.load(), 1);

        CHostService host(&context, 0, &lookedUp);
        EXPECT_EQ(context.resolveCalls.load(), 1) << "the host service looked the name up again";
        EXPECT_EQ(host.HasResolvedAddress(), c.resolved);
        EXPECT_STREQ(host.GetResolvedAddress(), c.known ? c.known : "");
        ASSERT_EQ(context.lines.size(), 1u);
        EXPECT_EQ(context.lines[0], c.line);
    }

    // A dotted address is never looked up, whatever outcome comes with it.
    TestContext numeric("hostservice N connect 10.1.1.1:23");
    // The address differs from the configured one, so that it would show if the host service took
    // it over.
    HostNameResolution stray;
    stray.resolved = true;
    snprintf(stray.address, sizeof stray.address, "10.9.9.9");
    CHostService dotted(&numeric, 0, &stray);
    EXPECT_FALSE(dotted.HasResolvedAddress());
    EXPECT_EQ(ConnectAddress(dotted, "S"), "10.1.1.1");
    EXPECT_TRUE(numeric.lines.empty());
}

TEST(HostServiceTest, MatchesTheResolvedOrConfiguredAddressOnItsPort)
{
    TestContext context("hostservice H connect DB.Example:23");
    // The map of names is case-sensitive, so the name is entered just as the configuration spells
    // it.
    context.SetName("DB.Example", "10.9.9.9");
    CHostService host(&context, 0);
    struct Case {
        const char* name;
        int port;
        int expected;
    };
    const Case cases[] = {
        {"10.9.9.9", 23, 1},   {"DB.Example", 23, 1}, {"db.example", 23, 1}, {"DB.EXAMPLE", 23, 1},
        {"10.9.9.9", 24, 0},   {"db.example", 24, 0}, {"other.example", 23, 0}, {"10.9.9.90", 23, 0},
        {nullptr, 23, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host.Matches(c.name, c.port), c.expected) << (c.name ? c.name : "null") << ":" << c.port;

    TestContext numeric("hostservice N connect 10.1.1.1:23");
    CHostService dotted(&numeric, 0);
    EXPECT_EQ(dotted.Matches("10.1.1.1", 23), 1);
    // This host service has an empty resolved address, which an empty name must not match.
    EXPECT_EQ(dotted.Matches("", 23), 0);
}

// Each call to either setter replaces the whole outcome. Setting one failure clears the other, as
// in the second step, and passing false clears both: the third step clears a resolve failure
// through the connect setter.
TEST(HostServiceTest, KeepsOnlyTheLatestOutcome)
{
    TestContext context("hostservice H connect 10.1.1.1:23");
    CHostService host(&context, 0);
    struct Step {
        bool connect;  // which setter
        bool flag;
        bool connectFailed;
        bool resolveFailed;
    };
    const Step steps[] = {
        {true, true, true, false},
        {false, true, false, true},
        {true, false, false, false},
        {false, true, false, true},
        {false, false, false, false},
        {true, true, true, false},
    };
    for (const Step& step : steps) {
        if (step.connect)
            host.SetConnectFailed(step.flag);
        else
            host.SetResolveFailed(step.flag);
        EXPECT_EQ(host.IsConnectFailed(), step.connectFailed);
        EXPECT_EQ(host.IsResolveFailed(), step.resolveFailed);
    }
}

// Slot 0 belongs to protocol 1 and any other number to protocol 2, so slots 2, 1 and -1 all reach
// the same text.
TEST(HostServiceTest, FingerprintSlotsPerProtocol)
{
    TestContext context("hostservice S connect 10.1.1.1:22 ssh on");
    CHostService host(&context, 0);
    EXPECT_EQ(host.GetSavedKeyFingerprint(0), nullptr);
    EXPECT_EQ(host.GetSavedKeyFingerprint(1), nullptr);

    host.SetSavedKeyFingerprint("ssh1-print", 0);
    host.SetSavedKeyFingerprint("ssh2-print", 2);  // any non-zero slot is protocol 2
    EXPECT_STREQ(host.GetSavedKeyFingerprint(0), "ssh1-print");
    EXPECT_STREQ(host.GetSavedKeyFingerprint(1), "ssh2-print");
    EXPECT_STREQ(host.GetSavedKeyFingerprint(-1), "ssh2-print");

    // Longer than a slot, which keeps 99 characters; the other slot is read afterwards to show
    // that nothing ran over into it.
    const std::string longPrint(120, 'f');
    host.SetSavedKeyFingerprint(longPrint.c_str(), 1);
    EXPECT_EQ(std::string(host.GetSavedKeyFingerprint(1)), longPrint.substr(0, 99));
    EXPECT_STREQ(host.GetSavedKeyFingerprint(0), "ssh1-print") << "the long print stays in its slot";

    // Storing null empties that one slot; the clearing call below then empties the one still
    // filled.
    host.SetSavedKeyFingerprint(nullptr, 0);
    EXPECT_EQ(host.GetSavedKeyFingerprint(0), nullptr);
    host.ClearSavedKeyFingerprints();
    EXPECT_EQ(host.GetSavedKeyFingerprint(1), nullptr);
}

// The setter accepts the texts, but with SSH off both slots read as empty.
TEST(HostServiceTest, AHostWithoutSshShowsNoFingerprint)
{
    TestContext context("hostservice H connect 10.1.1.1:23");
    CHostService host(&context, 0);
    host.SetSavedKeyFingerprint("print-1", 0);
    host.SetSavedKeyFingerprint("print-2", 1);
    EXPECT_EQ(host.GetSavedKeyFingerprint(0), nullptr);
    EXPECT_EQ(host.GetSavedKeyFingerprint(1), nullptr);
    // The same holds through the interface by which the key store sees a host service.
    const ISshKeyHolder& holder = host;
    EXPECT_EQ(holder.GetSavedKeySlot(kSshKeySlotProtocol1), nullptr);
    EXPECT_EQ(holder.GetSavedKeySlot(kSshKeySlotProtocol2), nullptr);
}

// The host services of a test, as the saved-keys file walks them.
class HostList : public ISshKeyHolderList {
public:
    void VisitSshKeyHolders(const std::function<void(ISshKeyHolder&)>& visit) override
    {
        for (CHostService* host : hosts)
            visit(*host);
    }
    // Plain pointers that are not owned: the host services must live as long as a store walks this
    // list.
    std::vector<CHostService*> hosts;
};

// Returns an empty text when the file cannot be opened, which makes the searches for saved lines
// fail and so reveals a missing file.
std::string ReadFile(const std::string& path)
{
    std::string text;
    if (FILE* file = fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t count;
        while ((count = fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, count);
        fclose(file);
    }
    return text;
}

// Writes fingerprints with one set of objects and reads them back with a new set, so that what the
// second set holds can only have come from the file.
TEST(HostServiceTest, SavedKeysFileFillsAndWritesTheSlots)
{
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char directory[] = "/tmp/quillarch-hostservice-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string path = std::string(directory) + "/sshkeys.sav";

    // The first name does not resolve here, which does not matter: the key is saved under the
    // configured address, not under a resolved one.
    TestContext context("hostservice A connect db.example:22 ssh on\nhostservice B connect 10.1.1.1:2222 ssh on");
    {
        CHostService a(&context, 0);
        CHostService b(&context, 1);
        HostList list;
        list.hosts = {&a, &b};
        CSshKeyStore store(path.c_str(), nullptr, &list);
        // The slots are changed and read under the store's lock, and the lock is released again
        // before the store is asked to save or delete.
        store.Lock();
        a.SetSavedKeyFingerprint("aa:bb", kSshKeySlotProtocol2);
        b.SetSavedKeyFingerprint("cc:dd", kSshKeySlotProtocol1);
        store.Unlock();
        EXPECT_EQ(store.Save(false), 2);
    }
    const std::string text = ReadFile(path);
    // A line holds the protocol number, the address with its port, and the fingerprint, separated
    // by semicolons.
    EXPECT_NE(text.find("2;db.example:22;aa:bb"), std::string::npos) << text;
    EXPECT_NE(text.find("1;10.1.1.1:2222;cc:dd"), std::string::npos) << text;

    CHostService a(&context, 0);
    CHostService b(&context, 1);
    HostList list;
    list.hosts = {&a, &b};
    CSshKeyStore store(path.c_str(), nullptr, &list);
    EXPECT_EQ(store.Load(false), 2);
    store.Lock();
    EXPECT_STREQ(a.GetSavedKeyFingerprint(kSshKeySlotProtocol2), "aa:bb");
    EXPECT_EQ(a.GetSavedKeyFingerprint(kSshKeySlotProtocol1), nullptr);
    EXPECT_STREQ(b.GetSavedKeyFingerprint(kSshKeySlotProtocol1), "cc:dd");
    store.Unlock();

    store.Delete(false);
    EXPECT_EQ(a.GetSavedKeyFingerprint(kSshKeySlotProtocol2), nullptr);
    // rmdir only removes an empty directory, so the saved file has to be gone by now.
    rmdir(directory);
}

// The list finds a label through its index: the first host service listed
// under it, as a walk of the list would; a label cut to its field is found
// only as cut; nothing is found once the list is emptied.
TEST(HostServiceListTest, FindsTheFirstHostServiceOfALabelUntilDeleted)
{
    // Ten characters more than kTextSize, so the label cannot fit its field whole.
    const std::string longLabel(CHostService::kTextSize + 10, 'L');
    TestContext context("hostservice H connect 1.2.3.4:1\nhostservice G connect 1.2.3.5:2\n"
                        "hostservice " + longLabel + " connect 1.2.3.6:3\n");
    // A second "H", as a store filled otherwise than by the parser may hold.
    int second = AddHostServiceDefaults(context.store, "H", 9);
    CHostServiceList list;
    std::vector<CHostService*> services;
    for (int i = 0; i <= second; ++i) {
        services.push_back(new CHostService(&context, i));
        list.Append(services.back());
    }
    EXPECT_EQ(list.FindByLabel("H"), services[0]);
    EXPECT_EQ(list.FindByLabel("G"), services[1]);
    // Labels are matched with their case, unlike addresses.
    EXPECT_EQ(list.FindByLabel("h"), nullptr);
    EXPECT_EQ(list.FindByLabel(longLabel.c_str()), nullptr);
    // kTextSize - 1 characters are what the field keeps beside its terminator.
    EXPECT_EQ(list.FindByLabel(longLabel.substr(0, CHostService::kTextSize - 1).c_str()), services[2]);
    // The pointers in the vector must not be used after this; they only served for comparing.
    list.DeleteAll(nullptr);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.FindByLabel("H"), nullptr);
}

// The list finds an address and port through its index as a walk of the
// list would: the first host service whose configured address (any case) or
// resolved address answers, also when a name resolves after it was listed.
TEST(HostServiceListTest, FindsTheFirstHostServiceOfAnAddressAsAWalkWould)
{
    TestContext context("hostservice A connect 10.0.0.1:23\n"
                        "hostservice B connect db.example:23\n"
                        "hostservice C connect 10.0.0.2:23\n"
                        "hostservice D connect 10.0.0.1:23\n"
                        "hostservice E connect DB.EXAMPLE:24\n"
                        "hostservice F connect 10.0.0.3:23\n"
                        "hostservice G connect late.example:23\n");
    // Only this name is known while the host services are made: G resolves to F's address, while B
    // and E stay unresolved.
    context.SetName("late.example", "10.0.0.3");
    CHostServiceList list;
    std::map<std::string, CHostService*> byLabel;
    for (int i = 0; i < 7; ++i) {
        auto* hostService = new CHostService(&context, i);
        byLabel[hostService->GetLabel()] = hostService;
        list.Append(hostService);
    }
    // A null label means that no host service is expected to answer.
    auto expect = [&](const char* address, int port, const char* label) {
        EXPECT_EQ(list.FindByAddress(address, port), label ? byLabel.at(label) : nullptr)
            << (address ? address : "null") << ":" << port;
    };
    // A and D share address and port, so the earlier A must answer. B and E share a name in
    // different case and are told apart by port alone.
    const struct {
        const char* address;
        int port;
        const char* label;
    } cases[] = {
        {"10.0.0.1", 23, "A"},     {"10.0.0.2", 23, "C"},     {"db.example", 23, "B"}, {"Db.Example", 23, "B"},
        {"db.example", 24, "E"},   {"10.0.0.1", 24, nullptr}, {"10.0.0.9", 23, nullptr}, {nullptr, 23, nullptr},
        // F is listed before G, whose name resolved to the same address at start.
        {"10.0.0.3", 23, "F"},     {"late.example", 23, "G"},
    };
    for (const auto& c : cases)
        expect(c.address, c.port, c.label);

    // B's name resolves only now, to C's address: B is listed first.
    context.SetName("db.example", "10.0.0.2");
    // This connection makes B look its name up. The resolved address changes after B was listed,
    // and the list has to find it under the new address as well.
    EXPECT_EQ(ConnectAddress(*byLabel.at("B"), "S"), "10.0.0.2");
    expect("10.0.0.2", 23, "B");
    // E has the same name on port 24, but no connection has made it look the name up again, so it
    // does not answer to this address.
    expect("10.0.0.2", 24, nullptr);

    list.DeleteAll(nullptr);
    EXPECT_EQ(list.FindByAddress("10.0.0.1", 23), nullptr);
}

}  // namespace
