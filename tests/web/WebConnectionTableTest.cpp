#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "web/WebConnectionTable.h"

namespace {

using Clock = CWebConnectionTable::Clock;

constexpr uint32_t kAdmin = 0x0100007f;
constexpr uint32_t kOther = 0x0200000a;

Clock::time_point At(int seconds)
{
    return Clock::time_point() + std::chrono::seconds(seconds);
}

TEST(WebConnectionTable, RoomIsMadeByClosingTheOldestWaitOfTheAddressFirst)
{
    CWebConnectionTable table(100, 3);
    table.Add(10, kAdmin, At(5));
    table.Add(11, kAdmin, At(1));
    table.Add(12, kAdmin, At(3));
    table.Add(20, kOther, At(0));
    std::vector<uint64_t> victims;
    ASSERT_TRUE(table.MakeRoom(kAdmin, victims));
    // The wait that began first goes, never another address's connection.
    EXPECT_EQ(victims, std::vector<uint64_t>{11});
    EXPECT_EQ(table.CountOf(kAdmin), 2);
    EXPECT_EQ(table.CountOf(kOther), 1);
    // Another address has room of its own.
    victims.clear();
    ASSERT_TRUE(table.MakeRoom(kOther, victims));
    EXPECT_TRUE(victims.empty());
}

TEST(WebConnectionTable, AConnectionBeingServedIsNeverClosedForRoom)
{
    CWebConnectionTable table(100, 2);
    table.Add(1, kAdmin, At(0));
    table.Add(2, kAdmin, At(1));
    table.SetServed(1);
    std::vector<uint64_t> victims;
    ASSERT_TRUE(table.MakeRoom(kAdmin, victims));
    EXPECT_EQ(victims, std::vector<uint64_t>{2});
    table.Add(3, kAdmin, At(2));
    table.SetServed(3);
    // Both are served: the new connection finds no room and nothing closes.
    victims.clear();
    EXPECT_FALSE(table.MakeRoom(kAdmin, victims));
    EXPECT_TRUE(victims.empty());
    EXPECT_EQ(table.Count(), 2);
    // Once answered, a connection waits again from then on and may go.
    table.SetWaiting(1, At(9));
    ASSERT_TRUE(table.MakeRoom(kAdmin, victims));
    EXPECT_EQ(victims, std::vector<uint64_t>{1});
}

TEST(WebConnectionTable, TheTotalCapClosesTheOldestWaitOfAnyAddress)
{
    struct Case {
        const char* name;
        uint32_t newcomer;
        std::vector<uint64_t> expected;
    } cases[] = {
        // The full address's own oldest goes, which makes room in the total too.
        {"from a full address", kAdmin, {2}},
        {"from an address of its own", 0x03000000, {1}},
    };
    for (const Case& c : cases) {
        CWebConnectionTable table(3, 2);
        table.Add(1, kOther, At(0));
        table.Add(2, kAdmin, At(1));
        table.Add(3, kAdmin, At(2));
        std::vector<uint64_t> victims;
        ASSERT_TRUE(table.MakeRoom(c.newcomer, victims)) << c.name;
        EXPECT_EQ(victims, c.expected) << c.name;
        EXPECT_LE(table.Count(), 2) << c.name;
    }
}

TEST(WebConnectionTable, ACrowdOfSlowConnectionsNeverClosesTheNewestOrTheServed)
{
    // A crowd that reconnects as fast as it is closed: each newcomer closes
    // the oldest waiting connection, so a browser's request that is being
    // answered stays, and its fresh connection outlives older crowd ones.
    CWebConnectionTable table(512, 64);
    uint64_t next = 1;
    for (int i = 0; i < 64; ++i, ++next)
        table.Add(next, kAdmin, At(i));
    std::vector<uint64_t> victims;
    ASSERT_TRUE(table.MakeRoom(kAdmin, victims));
    uint64_t browser = next++;
    table.Add(browser, kAdmin, At(100));
    table.SetServed(browser);
    for (int i = 0; i < 1000; ++i) {
        victims.clear();
        ASSERT_TRUE(table.MakeRoom(kAdmin, victims));
        ASSERT_EQ(victims.size(), 1u);
        EXPECT_NE(victims[0], browser);
        table.Add(next++, kAdmin, At(101 + i));
    }
    EXPECT_EQ(table.CountOf(kAdmin), 64);
    // Its next wait begins later than any crowd connection's: it is closed
    // only after every one of them.
    table.SetWaiting(browser, At(5000));
    for (int i = 0; i < 63; ++i) {
        victims.clear();
        ASSERT_TRUE(table.MakeRoom(kAdmin, victims));
        EXPECT_NE(victims[0], browser) << i;
        table.Add(next++, kAdmin, At(6000 + i));
    }
}

TEST(WebConnectionTable, AClientBetweenTheRequestsOfALoginOutlivesACrowdThatNeverFinishesOne)
{
    // A digest login is two requests on one connection: after the 401 the
    // client waits a moment before it sends its answer. A crowd that never
    // finishes a request and reconnects as fast as it is closed must not
    // push it out in that moment, however many newcomers arrive; an answer
    // to a request that was never whole (a 408, a 400) earns nothing.
    struct Case {
        const char* name;
        bool wholeRequest;
        bool survives;
    } cases[] = {
        {"answered a whole request", true, true},
        {"answered only a broken request", false, false},
    };
    for (const Case& c : cases) {
        CWebConnectionTable table(512, 64);
        uint64_t next = 1;
        uint64_t client = next++;
        table.Add(client, kAdmin, At(0));
        for (int i = 0; i < 63; ++i)
            table.Add(next++, kAdmin, At(1 + i));
        if (c.wholeRequest)
            table.SetServedRequest(client);
        else
            table.SetServed(client);
        table.SetWaiting(client, At(100));
        bool closed = false;
        std::vector<uint64_t> victims;
        for (int i = 0; i < 1000 && !closed; ++i) {
            victims.clear();
            ASSERT_TRUE(table.MakeRoom(kAdmin, victims)) << c.name;
            closed = std::find(victims.begin(), victims.end(), client) != victims.end();
            table.Add(next++, kAdmin, At(101 + i));
        }
        EXPECT_EQ(!closed, c.survives) << c.name;
    }
}

TEST(WebConnectionTable, AConnectionWhoseRequestHasArrivedIsSpared)
{
    // The loop may accept a burst of newcomers before it reads a request
    // that has already arrived: that connection is not a slow peer.
    struct Case {
        const char* name;
        std::vector<uint64_t> arrived;  // connections whose input waits unread
        bool room;
        std::vector<uint64_t> expected;
    } cases[] = {
        {"nothing arrived: the oldest wait goes", {}, true, {1}},
        {"the oldest has input: the next goes", {1}, true, {2}},
        {"every wait has input: no room, nothing closed", {1, 2, 3}, false, {}},
    };
    for (const Case& c : cases) {
        CWebConnectionTable table(100, 3);
        table.Add(1, kAdmin, At(0));
        table.Add(2, kAdmin, At(1));
        table.Add(3, kAdmin, At(2));
        std::vector<uint64_t> victims;
        auto arrived = [&](uint64_t id) { return std::count(c.arrived.begin(), c.arrived.end(), id) > 0; };
        EXPECT_EQ(table.MakeRoom(kAdmin, victims, arrived), c.room) << c.name;
        EXPECT_EQ(victims, c.expected) << c.name;
        EXPECT_EQ(table.Count(), 3 - static_cast<int>(c.expected.size())) << c.name;
    }
}

TEST(WebConnectionTable, CapsOfZeroTakeTheDefaults)
{
    CWebConnectionTable table(0, -1);
    EXPECT_EQ(table.MaxConnections(), CWebConnectionTable::kDefaultMaxConnections);
    EXPECT_EQ(table.MaxPerAddress(), CWebConnectionTable::kDefaultMaxPerAddress);
}

}  // namespace
