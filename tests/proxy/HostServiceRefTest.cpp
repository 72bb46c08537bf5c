/*
 * Exercises the connection counters kept for each host service, first on a single record and then
 * on the list that routes a count to the record of the host service it names. The single-record
 * tests cover the split between client and host side, byte totals beyond 32 bits and counting from
 * several threads. The list tests cover look-up by address, the sum over the entries, counts that
 * find no entry, and walks made while entries are appended. Bare addresses take the place of host
 * services, whole records are compared as flat arrays, and log output is read back from a log that
 * stores its lines.
 */
#include "proxy/HostServiceRef.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/HostServiceRefList.h"
#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"

namespace {

// The counters only compare host-service addresses; these stand in for them.
CHostService* FakeHostService(int n)
{
    // Static storage gives the same address for the same n on each call and a different one for a
    // different n. n must stay within 0 to 7, and the pointers are only good for comparing, since
    // no CHostService lives there.
    static char storage[8];
    return reinterpret_cast<CHostService*>(&storage[n]);
}

// Every field of a record, in order, for whole-record comparisons.
std::array<uint64_t, 14> Fields(const ConnectionStatistics& s)
{
    // The two active counts are signed, and braces refuse a narrowing conversion, hence the casts;
    // a count below zero turns into a huge value and so still differs from zero. A field added to
    // the record has to be added here too, or whole-record comparisons will not notice it.
    return {s.clientBytesRead,
            s.hostBytesRead,
            s.clientBytesWritten,
            s.hostBytesWritten,
            s.clientConnectionsAborted,
            s.hostConnectionsAborted,
            static_cast<uint64_t>(s.clientConnectionsActive),
            static_cast<uint64_t>(s.hostConnectionsActive),
            s.hostConnectsFailed,
            s.hostConnectRetries,
            s.clientConnectionsTimedOut,
            s.hostConnectionsTimedOut,
            s.clientConnectionsTotal,
            s.hostConnectionsTotal};
}

// Stores each accepted line as its level number, a space and the text, so one string comparison
// checks both the level and the wording.
class LineLog : public IApplicationLog {
public:
    explicit LineLog(int level) : m_level(level) {}
    void LogV(int level, const char* format, va_list arguments) override
    {
        // A higher number means more detail: a log made with LOG_INFO drops LOG_DEBUG lines.
        if (level > m_level)
            return;
        // Formatting uses a local buffer and so needs no lock; a text longer than 255 characters
        // is cut.
        char text[256];
        vsnprintf(text, sizeof text, format, arguments);
        std::lock_guard<std::mutex> guard(m_mutex);
        lines.push_back(std::to_string(level) + " " + text);
    }
    int CurrentLogLevel() const override { return m_level; }

    // Tests read this without the mutex, which is sound only while no other thread is logging.
    std::vector<std::string> lines;

private:
    int m_level;
    std::mutex m_mutex;
};

// The events are counted in uneven numbers, so that a count landing on the wrong side or in the
// wrong field shows: two client starts and one end give a total of 2 and 1 active.
TEST(HostServiceRefTest, CountersStartAtZeroAndCountPerSide)
{
    CHostServiceRef ref(FakeHostService(0));
    EXPECT_EQ(ref.GetHostService(), FakeHostService(0));
    EXPECT_EQ(Fields(ref.GetStatistics()), Fields(ConnectionStatistics{}));

    ref.CountConnectionStarted(CONNECTION_CLIENT);
    ref.CountConnectionStarted(CONNECTION_CLIENT);
    ref.CountConnectionEnded(CONNECTION_CLIENT);
    ref.CountConnectionStarted(CONNECTION_HOST);
    // An abort does not end the connection: the host side still has one active connection below,
    // next to one aborted.
    ref.CountConnectionAborted(CONNECTION_HOST);
    ref.CountConnectionTimedOut(CONNECTION_CLIENT);
    ref.CountConnectionTimedOut(CONNECTION_CLIENT);
    for (int i = 0; i < 3; ++i)
        ref.CountHostConnectRetry();
    ref.CountHostConnectFailure();
    // Four different amounts, so that swapped directions or sides cannot pass.
    ref.AddClientBytesRead(5);
    ref.AddClientBytesWritten(6);
    ref.AddHostBytesRead(7);
    ref.AddHostBytesWritten(8);

    ConnectionStatistics s = ref.GetStatistics();
    EXPECT_EQ(s.clientConnectionsTotal, 2u);
    EXPECT_EQ(s.clientConnectionsActive, 1);
    EXPECT_EQ(s.hostConnectionsTotal, 1u);
    EXPECT_EQ(s.hostConnectionsActive, 1);
    EXPECT_EQ(s.hostConnectionsAborted, 1u);
    EXPECT_EQ(s.clientConnectionsAborted, 0u);
    EXPECT_EQ(s.clientConnectionsTimedOut, 2u);
    EXPECT_EQ(s.hostConnectionsTimedOut, 0u);
    EXPECT_EQ(s.hostConnectRetries, 3u);
    EXPECT_EQ(s.hostConnectsFailed, 1u);
    EXPECT_EQ(s.clientBytesRead, 5u);
    EXPECT_EQ(s.clientBytesWritten, 6u);
    EXPECT_EQ(s.hostBytesRead, 7u);
    EXPECT_EQ(s.hostBytesWritten, 8u);
}

// Each amount fits in 32 bits, but the totals do not: 3 * 0xFFFFFFFF is 12884901885 and 3 *
// 0x80000000 is 6442450944. A 32-bit counter would be left with 0xFFFFFFFD and 0x80000000.
TEST(HostServiceRefTest, ByteCountersCarryPastFourGiB)
{
    CHostServiceRef ref(FakeHostService(0));
    for (int i = 0; i < 3; ++i) {
        ref.AddHostBytesRead(0xFFFFFFFFu);
        ref.AddClientBytesWritten(0x80000000u);
    }
    ConnectionStatistics s = ref.GetStatistics();
    EXPECT_EQ(s.hostBytesRead, 3ull * 0xFFFFFFFFull);
    EXPECT_EQ(s.clientBytesWritten, 3ull * 0x80000000ull);
}

TEST(HostServiceRefTest, ConcurrentCountsAreNotLost)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 20000;
    CHostServiceRef ref(FakeHostService(0));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ref, t] {
            // Even threads count for the client and odd ones for the host, so three threads
            // compete for each side's counters and all six for the byte and retry counters.
            ConnectionSide side = t % 2 ? CONNECTION_HOST : CONNECTION_CLIENT;
            for (int i = 0; i < kRounds; ++i) {
                ref.CountConnectionStarted(side);
                // 120000 additions of 0x10000 make 7864320000, past 4 GiB, so the carry beyond 32
                // bits also happens while threads compete.
                ref.AddHostBytesRead(0x10000);
                ref.AddClientBytesRead(1);
                ref.CountHostConnectRetry();
                // Only odd rounds end their connection, so each thread leaves 10000 of its 20000
                // connections active.
                if (i % 2)
                    ref.CountConnectionEnded(side);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    ConnectionStatistics s = ref.GetStatistics();
    // 6 / 2 * 20000 is 60000 starts per side, of which 30000 stay active. Both constants must stay
    // even for these halves to be exact.
    constexpr uint32_t perSide = kThreads / 2 * kRounds;
    EXPECT_EQ(s.clientConnectionsTotal, perSide);
    EXPECT_EQ(s.hostConnectionsTotal, perSide);
    EXPECT_EQ(s.clientConnectionsActive, static_cast<int32_t>(perSide / 2));
    EXPECT_EQ(s.hostConnectionsActive, static_cast<int32_t>(perSide / 2));
    EXPECT_EQ(s.hostConnectRetries, static_cast<uint32_t>(kThreads * kRounds));
    // Starting with a uint64_t keeps the whole product in 64 bits; as int it would overflow.
    EXPECT_EQ(s.hostBytesRead, uint64_t{kThreads} * kRounds * 0x10000);
    EXPECT_EQ(s.clientBytesRead, uint64_t{kThreads} * kRounds);
}

TEST(HostServiceRefListTest, CountsGoToTheEntryOfTheHostService)
{
    LineLog log(LOG_DEBUG);
    CHostServiceRefList list(&log);
    CHostServiceRef* first = list.Append(FakeHostService(1));
    CHostServiceRef* second = list.Append(FakeHostService(2));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(list.First(), first);
    EXPECT_EQ(CHostServiceRefList::Next(first), second);
    EXPECT_EQ(CHostServiceRefList::Next(second), nullptr);
    EXPECT_EQ(list.Find(FakeHostService(2)), second);
    EXPECT_EQ(list.Find(FakeHostService(3)), nullptr);
    // A null host service finds nothing, even in a list that has entries.
    EXPECT_EQ(list.Find(nullptr), nullptr);

    // These counts go through the list, which picks the entry by address; the entry that was not
    // named must keep its zeros.
    list.CountConnectionStarted(FakeHostService(2), CONNECTION_CLIENT);
    list.AddHostBytesWritten(FakeHostService(2), 10);
    list.CountHostConnectFailure(FakeHostService(1));
    EXPECT_EQ(second->GetStatistics().clientConnectionsTotal, 1u);
    EXPECT_EQ(second->GetStatistics().hostBytesWritten, 10u);
    EXPECT_EQ(second->GetStatistics().hostConnectsFailed, 0u);
    EXPECT_EQ(first->GetStatistics().hostConnectsFailed, 1u);
    EXPECT_EQ(first->GetStatistics().clientConnectionsTotal, 0u);
    EXPECT_TRUE(log.lines.empty());
}

// Runs every counting call of the list with a null host service and with one that is not listed.
// Where the call takes a side, the message holds its number, 0 for client and 1 for host; the tag
// in brackets tells the calls apart.
TEST(HostServiceRefListTest, CountsWithoutListedHostServiceAreLoggedAsLost)
{
    struct LostCase {
        const char* expected;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        void (*count)(CHostServiceRefList&, const CHostService*);
    };
    const LostCase cases[] = {
        {"Connection statistics lost, no host service (1) [bcs]",
         [](CHostServiceRefList& l, const CHostService* h) { l.CountConnectionStarted(h, CONNECTION_HOST); }},
        {"Connection statistics lost, no host service (0) [racc]",
         [](CHostServiceRefList& l, const CHostService* h) { l.CountConnectionEnded(h, CONNECTION_CLIENT); }},
        {"Connection statistics lost, no host service (0) [bcac]",
         [](CHostServiceRefList& l, const CHostService* h) { l.CountConnectionAborted(h, CONNECTION_CLIENT); }},
        {"Connection statistics lost, no host service (1) [bctc]",
         [](CHostServiceRefList& l, const CHostService* h) { l.CountConnectionTimedOut(h, CONNECTION_HOST); }},
        {"Connection statistics lost, no host service [bcbrc]",
         [](CHostServiceRefList& l, const CHostService* h) { l.AddClientBytesRead(h, 1); }},
        {"Connection statistics lost, no host service [bcbwc]",
         [](CHostServiceRefList& l, const CHostService* h) { l.AddClientBytesWritten(h, 1); }},
        {"Connection statistics lost, no host service [bhbrc]",
         [](CHostServiceRefList& l, const CHostService* h) { l.AddHostBytesRead(h, 1); }},
        {"Connection statistics lost, no host service [bhbwc]",
         [](CHostServiceRefList& l, const CHostService* h) { l.AddHostBytesWritten(h, 1); }},
        {"Connection statistics lost, no host service [bhcrc]",
         [](CHostServiceRefList& l, const CHostService* h) { l.CountHostConnectRetry(h); }},
        {"Connection statistics lost, no host service [bhfc]",
         [](CHostServiceRefList& l, const CHostService* h) { l.CountHostConnectFailure(h); }},
    };
    for (const LostCase& c : cases) {
        SCOPED_TRACE(c.expected);
        LineLog log(LOG_DEBUG);
        CHostServiceRefList list(&log);
        // One entry is listed, so that a lost count wrongly falling on an existing entry would
        // show in its record.
        CHostServiceRef* listed = list.Append(FakeHostService(1));
        c.count(list, nullptr);
        c.count(list, FakeHostService(4));
        const std::string line = std::to_string(LOG_DEBUG) + " " + c.expected;
        EXPECT_EQ(log.lines, (std::vector<std::string>{line, line}));

        EXPECT_EQ(Fields(listed->GetStatistics()), Fields(ConnectionStatistics{})) << "no counter changed";

        // Below DEBUG the loss is not logged, and a list without a log is quiet.
        LineLog quiet(LOG_INFO);
        CHostServiceRefList quietList(&quiet);
        c.count(quietList, nullptr);
        EXPECT_TRUE(quiet.lines.empty());
        CHostServiceRefList silent(nullptr);
        c.count(silent, nullptr);
    }
}

// Entry n runs the round n times, so a counter raised by one per round sums to 1 + 2 + 3 = 6, and
// an entry skipped or added twice gives another total.
TEST(HostServiceRefListTest, SumAddsEveryFieldOfEveryEntryIntoTheRecord)
{
    CHostServiceRefList list(nullptr);
    for (int n = 1; n <= 3; ++n) {
        CHostServiceRef* ref = list.Append(FakeHostService(n));
        ASSERT_NE(ref, nullptr);
        for (int i = 0; i < n; ++i) {
            ref->CountConnectionStarted(CONNECTION_CLIENT);
            ref->CountConnectionStarted(CONNECTION_HOST);
            ref->CountConnectionAborted(CONNECTION_CLIENT);
            ref->CountConnectionAborted(CONNECTION_HOST);
            ref->CountConnectionTimedOut(CONNECTION_CLIENT);
            ref->CountConnectionTimedOut(CONNECTION_HOST);
            ref->CountHostConnectRetry();
            ref->CountHostConnectFailure();
            ref->AddClientBytesRead(1);
            ref->AddHostBytesRead(0xFFFFFFFFu);
            ref->AddClientBytesWritten(3);
            ref->AddHostBytesWritten(4);
        }
        // One end per entry, outside the rounds: 6 host starts less 3 ends leave 3 active, while
        // the client side keeps 6.
        ref->CountConnectionEnded(CONNECTION_HOST);
    }

    // The record is added into, not overwritten.
    ConnectionStatistics sum;
    // Starting values that the sum has to keep: 100 + 6 gives 106, and the host bytes come to 1 +
    // 6 * 0xFFFFFFFF, which is 25769803771.
    sum.clientConnectionsTotal = 100;
    sum.hostBytesRead = 1;
    list.SumStatistics(sum);
    EXPECT_EQ(sum.clientConnectionsTotal, 106u);
    EXPECT_EQ(sum.hostConnectionsTotal, 6u);
    EXPECT_EQ(sum.clientConnectionsActive, 6);
    EXPECT_EQ(sum.hostConnectionsActive, 3);
    EXPECT_EQ(sum.clientConnectionsAborted, 6u);
    EXPECT_EQ(sum.hostConnectionsAborted, 6u);
    EXPECT_EQ(sum.clientConnectionsTimedOut, 6u);
    EXPECT_EQ(sum.hostConnectionsTimedOut, 6u);
    EXPECT_EQ(sum.hostConnectRetries, 6u);
    EXPECT_EQ(sum.hostConnectsFailed, 6u);
    EXPECT_EQ(sum.clientBytesRead, 6u);
    EXPECT_EQ(sum.hostBytesRead, 1 + 6 * 0xFFFFFFFFull);
    EXPECT_EQ(sum.clientBytesWritten, 18u);
    EXPECT_EQ(sum.hostBytesWritten, 24u);

    // Summing into a second record gives the same counts: the sum reads only.
    ConnectionStatistics again;
    list.SumStatistics(again);
    EXPECT_EQ(again.clientConnectionsTotal, 6u);
    EXPECT_EQ(again.hostBytesRead, 6 * 0xFFFFFFFFull);
}

// A drop takes two counts, the abort and the end. Only the end lowers the active count, so two
// starts and one end leave a total of 2 and 1 active.
TEST(HostServiceRefListTest, ReconnectedClientShowsTwoStartsAndOneActive)
{
    CHostServiceRefList list(nullptr);
    list.Append(FakeHostService(1));
    const CHostService* hs = FakeHostService(1);
    // First client, its drop, and the returning client's selection.
    list.CountConnectionStarted(hs, CONNECTION_CLIENT);
    list.CountConnectionAborted(hs, CONNECTION_CLIENT);
    list.CountConnectionEnded(hs, CONNECTION_CLIENT);
    list.CountConnectionStarted(hs, CONNECTION_CLIENT);
    ConnectionStatistics s = list.Find(hs)->GetStatistics();
    EXPECT_EQ(s.clientConnectionsTotal, 2u);
    EXPECT_EQ(s.clientConnectionsActive, 1);
}

TEST(HostServiceRefListTest, WalkersSeeWholeEntriesWhileOneThreadAppends)
{
    constexpr int kEntries = 6;
    CHostServiceRefList list(nullptr);
    std::atomic<bool> done{false};
    std::thread counter([&] {
        // Counts into whichever entries exist so far; bounded by the appender.
        for (int round = 0; round < 200000 && !done.load(); ++round) {
            // Host services not appended yet are counted as well; those counts find no entry and
            // vanish quietly, as this list has no log.
            for (int n = 0; n < kEntries; ++n)
                list.AddClientBytesRead(FakeHostService(n), 1);
            ConnectionStatistics sum;
            list.SumStatistics(sum);
        }
    });
    for (int n = 0; n < kEntries; ++n) {
        // The pause after each append gives the other thread time to walk the list at each of its
        // lengths.
        ASSERT_NE(list.Append(FakeHostService(n)), nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Must come before the join, or the counting thread would run on to its round limit.
    done = true;
    counter.join();

    int seen = 0;
    // The walk follows the order of appending, so the running number is also the number of the
    // expected host service.
    for (CHostServiceRef* ref = list.First(); ref; ref = CHostServiceRefList::Next(ref))
        EXPECT_EQ(ref->GetHostService(), FakeHostService(seen++));
    EXPECT_EQ(seen, kEntries);
}

} // namespace
