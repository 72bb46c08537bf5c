// Which plaintext of a channel's writes has reached the socket: bytewise
// writes (clear and link-cipher channels) are delivered byte by byte with
// the stream, record writes (TLS) only once their last byte is sent; bytes
// that no write noted (a reply, a handshake) deliver no plaintext.

#include "proxy/channels/DeliveryLedger.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct LedgerStep {
    uint64_t sent;   // the held stream is sent up to here
    int delivered;   // plaintext newly delivered
    int undelivered; // plaintext still held afterwards
};

struct LedgerCase {
    const char* name;
    bool bytewise;
    std::vector<LedgerStep> steps;
};

class DeliveryLedgerTest : public ::testing::TestWithParam<LedgerCase> {};

// Stream: 10 bytes of a reply [0, 10), a write of 20 plaintext bytes held as
// [10, 40) (bytewise: [10, 30)), 5 bytes of a handshake behind it, then a
// write of 8 plaintext bytes; 3 more went to the socket at once.
TEST_P(DeliveryLedgerTest, CountsEachWritesPlaintextOnceWhenItLeaves)
{
    const LedgerCase& c = GetParam();
    CDeliveryLedger ledger;
    uint64_t firstEnd = c.bytewise ? 30 : 40;
    ledger.Add(10, firstEnd, 20, c.bytewise);
    uint64_t secondStart = firstEnd + 5;
    ledger.Add(secondStart, secondStart + (c.bytewise ? 8 : 12), 8, c.bytewise);
    ledger.AddDirect(3);
    EXPECT_EQ(ledger.Undelivered(), 28);
    for (const LedgerStep& step : c.steps) {
        EXPECT_EQ(ledger.TakeDelivered(step.sent), step.delivered) << "sent up to " << step.sent;
        EXPECT_EQ(ledger.Undelivered(), step.undelivered) << "sent up to " << step.sent;
    }
    EXPECT_TRUE(ledger.Empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeliveryLedgerTest,
    ::testing::Values(LedgerCase{"Bytewise", true, {{0, 3, 28}, {10, 0, 28}, {15, 5, 23}, {30, 15, 8},
                                                     {35, 0, 8}, {39, 4, 4}, {43, 4, 0}}},
                      LedgerCase{"Records", false, {{0, 3, 28}, {15, 0, 28}, {39, 0, 28}, {40, 20, 8},
                                                    {56, 0, 8}, {57, 8, 0}}}),
    [](const ::testing::TestParamInfo<LedgerCase>& info) { return info.param.name; });

TEST(DeliveryLedgerOddTest, AWriteWhoseHeldBytesDifferFromItsPlaintextLeavesWhole)
{
    CDeliveryLedger ledger;
    // Said to be bytewise, but 10 plaintext bytes held as 14: whole or nothing.
    ledger.Add(0, 14, 10, true);
    EXPECT_EQ(ledger.TakeDelivered(13), 0);
    EXPECT_EQ(ledger.TakeDelivered(14), 10);
    ledger.Add(14, 14, 0, true);
    EXPECT_TRUE(ledger.Empty());
}

}  // namespace
