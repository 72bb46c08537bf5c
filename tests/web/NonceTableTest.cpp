#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "web/NonceTable.h"

namespace {

using Check = CNonceTable::Check;
constexpr int64_t kStart = 1700000000;

std::string Issue(CNonceTable& table, int64_t now)
{
    char nonce[CNonceTable::kNonceSize];
    EXPECT_TRUE(table.Issue(nonce, now));
    return nonce;
}

TEST(NonceTable, IssuesDistinctNoncesOfHexDigits)
{
    CNonceTable table;
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string nonce = Issue(table, kStart);
        ASSERT_EQ(nonce.size(), 64u);
        EXPECT_EQ(strspn(nonce.c_str(), "0123456789abcdef"), 64u) << nonce;
        seen.insert(nonce);
    }
    // Nonces issued within the same second differ.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(NonceTable, OnlyNoncesSealedByThisTableAreOurs)
{
    CNonceTable table;
    CNonceTable otherRun;
    std::string nonce = Issue(table, kStart);
    EXPECT_EQ(table.Look(nonce.c_str(), kStart), Check::Valid);
    std::string flipped = nonce;
    std::vector<std::string> strangers = {
        Issue(otherRun, kStart),
        "0123456789abcdef0123456789abcdef",
        nonce.substr(0, 63),
        nonce + "0",
        std::string(64, '0'),
        "",
    };
    // Another issue time, random part or MAC, each a change of one digit.
    for (size_t position : {size_t(15), size_t(20), size_t(63)}) {
        std::string changed = nonce;
        changed[position] = changed[position] == '0' ? '1' : '0';
        strangers.push_back(changed);
    }
    std::string upper = nonce;
    for (char& c : upper)
        c = static_cast<char>(toupper(c));
    if (upper != nonce)
        strangers.push_back(upper);
    for (const std::string& stranger : strangers) {
        EXPECT_EQ(table.Look(stranger.c_str(), kStart), Check::Unknown) << stranger;
        EXPECT_EQ(table.Consume(stranger.c_str(), "00000001", "c", kStart), Check::Unknown) << stranger;
    }
    EXPECT_EQ(table.Look(nullptr, kStart), Check::Unknown);
    EXPECT_EQ(table.Count(), 0u);
}

TEST(NonceTable, APairIsAcceptedOnce)
{
    CNonceTable table;
    std::string nonce = Issue(table, kStart);
    const char* n = nonce.c_str();
    EXPECT_EQ(table.Consume(n, "00000001", "c", kStart), Check::Valid);
    EXPECT_EQ(table.Consume(n, "00000001", "c", kStart + 1), Check::Replayed);
    EXPECT_EQ(table.Consume(n, "00000002", "c", kStart + 1), Check::Valid);
    EXPECT_EQ(table.Consume(n, "00000001", "d", kStart + 1), Check::Valid);
    // The older form without nc and cnonce can use a nonce once.
    EXPECT_EQ(table.Consume(n, "", "", kStart + 2), Check::Valid);
    EXPECT_EQ(table.Consume(n, nullptr, nullptr, kStart + 2), Check::Replayed);
    // A pair too long to be remembered is never taken.
    EXPECT_EQ(table.Consume(n, "00000003", std::string(CNonceTable::kCnonceSize, 'c').c_str(), kStart),
              Check::Replayed);
    EXPECT_EQ(table.Consume(n, "000000004", "c", kStart), Check::Replayed);
    EXPECT_EQ(table.Count(), 4u);
    // Looking uses nothing.
    EXPECT_EQ(table.Look(n, kStart + 3), Check::Valid);
    EXPECT_EQ(table.Count(), 4u);
}

TEST(NonceTable, ExpiredNoncesAreStaleAndTheirPairsForgotten)
{
    CNonceTable table;
    std::string nonce = Issue(table, kStart);
    const char* n = nonce.c_str();
    EXPECT_EQ(table.Consume(n, "1", "c", kStart), Check::Valid);
    EXPECT_EQ(table.Look(n, kStart + CNonceTable::kLifetimeSeconds), Check::Valid);
    int64_t late = kStart + CNonceTable::kLifetimeSeconds + 1;
    EXPECT_EQ(table.Look(n, late), Check::Stale);
    EXPECT_EQ(table.Consume(n, "2", "c", late), Check::Stale);
    // An expired nonce stays ours: long after, it is still stale, not unknown.
    EXPECT_EQ(table.Look(n, kStart + 100 * CNonceTable::kLifetimeSeconds), Check::Stale);
    // Its pair needs no memory any more.
    std::string fresh = Issue(table, late);
    EXPECT_EQ(table.Consume(fresh.c_str(), "1", "c", late), Check::Valid);
    EXPECT_EQ(table.Count(), 1u);
    // A clock that went back does not make an old nonce young.
    EXPECT_EQ(table.Look(Issue(table, kStart).c_str(), kStart - 1), Check::Stale);
}

TEST(NonceTable, IssuingRemembersNothingSoNoFloodPushesANonceOut)
{
    CNonceTable table(8);
    std::string slow = Issue(table, kStart);
    for (int i = 0; i < 5000; ++i) {
        char nonce[CNonceTable::kNonceSize];
        ASSERT_TRUE(table.Issue(nonce, kStart + i / 1000));
    }
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_EQ(table.Consume(slow.c_str(), "00000001", "c", kStart + 10), Check::Valid);
}

TEST(NonceTable, AFullMemoryForgetsItsOldestSecondAndItsNoncesTurnStale)
{
    constexpr size_t kCapacity = 4;
    CNonceTable table(kCapacity);
    std::string first = Issue(table, kStart);
    std::string second = Issue(table, kStart + 1);
    std::string third = Issue(table, kStart + 2);
    const char* pairs[] = {"1", "2"};
    for (const char* nc : pairs) {
        ASSERT_EQ(table.Consume(first.c_str(), nc, "c", kStart + 2), Check::Valid);
        ASSERT_EQ(table.Consume(second.c_str(), nc, "c", kStart + 2), Check::Valid);
    }
    EXPECT_EQ(table.Count(), kCapacity);
    // Room for the third nonce's pair is made by forgetting the first second's pairs.
    EXPECT_EQ(table.Consume(third.c_str(), "1", "c", kStart + 2), Check::Valid);
    EXPECT_EQ(table.Count(), 3u);
    // A forgotten pair cannot come back: its nonce is stale now, for every pair.
    EXPECT_EQ(table.Consume(first.c_str(), "1", "c", kStart + 2), Check::Stale);
    EXPECT_EQ(table.Look(first.c_str(), kStart + 2), Check::Stale);
    EXPECT_EQ(table.Consume(second.c_str(), "1", "c", kStart + 2), Check::Replayed);
    EXPECT_EQ(table.Consume(second.c_str(), "3", "c", kStart + 2), Check::Valid);
    // A nonce older than all that is remembered is stale itself when the
    // memory is full; the newer pairs are kept.
    CNonceTable single(1);
    std::string early = Issue(single, kStart);
    std::string later = Issue(single, kStart + 1);
    ASSERT_EQ(single.Consume(later.c_str(), "1", "c", kStart + 1), Check::Valid);
    EXPECT_EQ(single.Consume(early.c_str(), "1", "c", kStart + 1), Check::Stale);
    EXPECT_EQ(single.Look(early.c_str(), kStart + 1), Check::Stale);
    EXPECT_EQ(single.Consume(later.c_str(), "1", "c", kStart + 1), Check::Replayed);
    EXPECT_EQ(single.Count(), 1u);
}

TEST(NonceTable, TheMemoryStaysWithinItsCapacityUnderManyAuthenticatedRequests)
{
    constexpr size_t kCapacity = 64;
    CNonceTable table(kCapacity);
    int valid = 0;
    for (int i = 0; i < 5000; ++i) {
        int64_t now = kStart + i / 7;
        std::string nonce = Issue(table, now);
        for (int nc = 1; nc <= 3; ++nc) {
            Check check = table.Consume(nonce.c_str(), std::to_string(nc).c_str(), "c", now);
            valid += check == Check::Valid;
            ASSERT_LE(table.Count(), kCapacity);
        }
    }
    EXPECT_EQ(valid, 15000) << "fresh nonces are never stale for lack of room";
}

}  // namespace
