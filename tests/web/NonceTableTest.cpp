#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "web/NonceTable.h"

namespace {

using Check = CNonceTable::Check;
constexpr int64_t kStart = 1700000000;

TEST(NonceTable, IssuesDistinctRandomNoncesOfHexDigits)
{
    CNonceTable table;
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        char nonce[CNonceTable::kNonceSize];
        ASSERT_TRUE(table.Issue(nonce, kStart));
        ASSERT_EQ(strlen(nonce), 32u);
        EXPECT_EQ(strspn(nonce, "0123456789abcdef"), 32u) << nonce;
        seen.insert(nonce);
    }
    // Nonces issued within the same second differ.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(NonceTable, APairIsAcceptedOnceAndOnlyForOurNonces)
{
    CNonceTable table;
    char nonce[CNonceTable::kNonceSize];
    ASSERT_TRUE(table.Issue(nonce, kStart));
    EXPECT_EQ(table.Look(nonce, kStart), Check::Valid);
    EXPECT_EQ(table.Look("0123456789abcdef0123456789abcdef", kStart), Check::Unknown);
    EXPECT_EQ(table.Consume("0123456789abcdef0123456789abcdef", "00000001", "c", kStart), Check::Unknown);
    EXPECT_EQ(table.Consume(nonce, "00000001", "c", kStart), Check::Valid);
    EXPECT_EQ(table.Consume(nonce, "00000001", "c", kStart + 1), Check::Replayed);
    EXPECT_EQ(table.Consume(nonce, "00000002", "c", kStart + 1), Check::Valid);
    EXPECT_EQ(table.Consume(nonce, "00000001", "d", kStart + 1), Check::Valid);
    // The older form without nc and cnonce can use a nonce once.
    EXPECT_EQ(table.Consume(nonce, "", "", kStart + 2), Check::Valid);
    EXPECT_EQ(table.Consume(nonce, "", "", kStart + 2), Check::Replayed);
    // A pair too long to be remembered is never taken.
    EXPECT_EQ(table.Consume(nonce, "00000003", std::string(CNonceTable::kCnonceSize, 'c').c_str(), kStart),
              Check::Replayed);
}

TEST(NonceTable, ExpiredOrUsedUpNoncesAreStaleUntilForgotten)
{
    CNonceTable table;
    char nonce[CNonceTable::kNonceSize];
    ASSERT_TRUE(table.Issue(nonce, kStart));
    EXPECT_EQ(table.Look(nonce, kStart + CNonceTable::kLifetimeSeconds), Check::Valid);
    EXPECT_EQ(table.Look(nonce, kStart + CNonceTable::kLifetimeSeconds + 1), Check::Stale);
    EXPECT_EQ(table.Consume(nonce, "1", "c", kStart + CNonceTable::kLifetimeSeconds + 1), Check::Stale);
    EXPECT_EQ(table.Look(nonce, kStart + 2 * CNonceTable::kLifetimeSeconds + 1), Check::Unknown);
    // A clock that went back does not make an old nonce young.
    ASSERT_TRUE(table.Issue(nonce, kStart));
    EXPECT_EQ(table.Look(nonce, kStart - 1), Check::Stale);

    ASSERT_TRUE(table.Issue(nonce, kStart));
    for (int i = 0; i < CNonceTable::kUsesPerNonce; ++i)
        ASSERT_EQ(table.Consume(nonce, std::to_string(i).c_str(), "c", kStart), Check::Valid) << i;
    EXPECT_EQ(table.Consume(nonce, "new", "c", kStart), Check::Stale);
}

TEST(NonceTable, AFullTableForgetsItsOldestNonce)
{
    CNonceTable table;
    char first[CNonceTable::kNonceSize];
    char second[CNonceTable::kNonceSize];
    ASSERT_TRUE(table.Issue(first, kStart));
    ASSERT_TRUE(table.Issue(second, kStart));
    char nonce[CNonceTable::kNonceSize];
    for (int i = 2; i < CNonceTable::kCapacity; ++i)
        ASSERT_TRUE(table.Issue(nonce, kStart + 1));
    EXPECT_EQ(table.Count(), CNonceTable::kCapacity);
    EXPECT_EQ(table.Look(first, kStart + 1), Check::Valid);
    ASSERT_TRUE(table.Issue(nonce, kStart + 1));
    EXPECT_EQ(table.Count(), CNonceTable::kCapacity);
    EXPECT_EQ(table.Look(first, kStart + 1), Check::Unknown);
    EXPECT_EQ(table.Look(second, kStart + 1), Check::Valid);
    EXPECT_EQ(table.Look(nonce, kStart + 1), Check::Valid);
}

}  // namespace
