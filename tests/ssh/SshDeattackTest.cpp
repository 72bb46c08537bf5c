/*
 * Runs detect_attack over hand-built packets of 8-byte blocks and compares its verdict, its error
 * text and the size of its per-session table with fixed expectations. Packets come from
 * AttackPacket, from OrdinaryPacket or from blocks filled in place, and Detect passes them on with
 * their byte length. The table lives in the session, so tests that share one TestSession across
 * packets also exercise what earlier packets left behind, while those needing a clean start build
 * a new session per case.
 */
#include "ssh/transport/SshDeattack.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "SshAttackPackets.h"
#include "SshTestSession.h"

namespace {

using Bytes = std::vector<unsigned char>;
using ssh_test::Abandoned;
using ssh_test::AttackPacket;
using ssh_test::OrdinaryPacket;
using ssh_test::TestSession;
constexpr size_t kBlock = 8;

int Detect(TestSession& session, const Bytes& packet)
{
    return detect_attack(session.get(), packet.data(), static_cast<uint32_t>(packet.size()));
}

TEST(SshDeattackTest, ConstructedAttackIsDetected)
{
    struct Case {
        size_t blocks;
        size_t firstCandidate;
        size_t step;
    };
    // Candidates run from firstCandidate in 33 steps, so firstCandidate + 32 * step must stay
    // below blocks: 31 + 32 * 5 = 191 of 200, and 32735 + 32 = 32767, the last block of the
    // largest packet.
    const Case cases[] = {{64, 0, 1}, {200, 31, 5}, {32768, 0, 1000}, {32768, 32735, 1}};
    for (const Case& c : cases) {
        std::vector<size_t> candidates;
        for (size_t k = 0; k < 33; ++k)
            candidates.push_back(c.firstCandidate + k * c.step);
        size_t repeatedAt = 0;
        Bytes packet = AttackPacket(c.blocks, candidates, &repeatedAt);
        TestSession session;
        EXPECT_EQ(Detect(session, packet), DEATTACK_DETECTED) << c.blocks << " blocks";
        const unsigned char* repeated = &packet[repeatedAt * kBlock];
        EXPECT_EQ(attack_crc_match(packet.data(), static_cast<uint32_t>(packet.size()), repeated), 1);
        // Walks to the first block that differs from the repeated one, as a counterexample for
        // attack_crc_match. The loop has no end check, so the packet must hold at least one such
        // block.
        const unsigned char* other = packet.data();
        while (memcmp(other, repeated, kBlock) == 0)
            other += kBlock;
        EXPECT_EQ(attack_crc_match(packet.data(), static_cast<uint32_t>(packet.size()), other), 0);
    }
}

TEST(SshDeattackTest, OrdinaryPacketsPassQuietly)
{
    // One session serves all 300 packets, so entries left by a longer packet must not cause a
    // false alarm in a shorter one. The fixed seed makes a failure repeatable.
    TestSession session;
    std::mt19937 random(5);
    for (uint32_t n = 0; n < 300; ++n) {
        size_t blocks = 1 + random() % 1024;
        ASSERT_EQ(Detect(session, OrdinaryPacket(blocks, n)), DEATTACK_OK) << blocks << " blocks";
    }
    EXPECT_EQ(Detect(session, Bytes()), DEATTACK_OK);
}

// Equal cipher blocks alone are no attack; past 32 repeats in one packet the
// check stops and reports a denial of service.
TEST(SshDeattackTest, RepeatedBlocksWithoutCompensation)
{
    struct Case {
        size_t blocks;
        int expected;
    };
    // The first block is no repeat: 33 identical blocks make 32 repeats and pass, 34 make 33 and
    // are refused.
    const Case cases[] = {
        {2, DEATTACK_OK},  {7, DEATTACK_OK},  {8, DEATTACK_OK},
        {33, DEATTACK_OK}, {34, DEATTACK_DOS_DETECTED}, {4096, DEATTACK_DOS_DETECTED},
    };
    for (const Case& c : cases) {
        TestSession session;
        Bytes packet(c.blocks * kBlock, 0x42);
        EXPECT_EQ(Detect(session, packet), c.expected) << c.blocks << " identical blocks";
    }
    TestSession session;
    Bytes mixed = OrdinaryPacket(100, 9);
    // Blocks 10, 20 up to 90 become copies of block 0, nine repeats scattered among ordinary
    // blocks and well under the limit.
    for (size_t i = 10; i < 100; i += 10)
        memcpy(&mixed[i * kBlock], &mixed[0], kBlock);
    EXPECT_EQ(Detect(session, mixed), DEATTACK_OK);
}

TEST(SshDeattackTest, BadLengthsAreFatal)
{
    // 13 and 4 are not multiples of 8; 262152 is one block over the maximum of 262144, and 262145
    // breaks both rules. The buffer holds just 8 bytes, so the length has to be refused before any
    // block is read.
    for (uint32_t length : {13u, 4u, 262152u, 262145u, 0x80000000u}) {
        TestSession session;
        Bytes packet(8);
        EXPECT_TRUE(Abandoned([&] { detect_attack(session.get(), packet.data(), length); })) << length;
        EXPECT_EQ(session->state, SSH_ERR_ATTACK);
        // The message prints the length as a signed number, so 0x80000000 appears as -2147483648.
        EXPECT_EQ(std::string(session->error_text), "detect_attack: bad length " + std::to_string(static_cast<int>(length)));
    }
}

// The table keeps at least 1.5 slots per block, grows by fours from 4096 and
// never shrinks; it is installed once per session.
TEST(SshDeattackTest, TableGrowsWithThePacketsAndNeverShrinks)
{
    TestSession session;
    int tracked = session.TrackedBlocks();
    struct Step {
        size_t blocks;
        uint32_t size;
    };
    // 2730 blocks need 4095 slots. 2731 need 4096.5, which still counts as 4096, and 2732 need
    // 4098, so the table goes to 16384. 32768 blocks need 49152, which takes one more step to
    // 65536.
    const Step steps[] = {{8, 4096}, {2730, 4096}, {2731, 4096}, {2732, 16384}, {32768, 65536}, {8, 65536}, {20000, 65536}};
    for (const Step& step : steps) {
        EXPECT_EQ(Detect(session, OrdinaryPacket(step.blocks, 1)), DEATTACK_OK);
        EXPECT_EQ(session->deattack.size, step.size) << step.blocks << " blocks";
    }
    int installed = 0;
    for (const ssh_test::LoggedLine& logged : session.host.lines)
        installed += logged.line.ends_with(": SSH: Installing crc compensation attack detector.");
    EXPECT_EQ(installed, 1);
    // Although the table grew twice, the session holds one more tracked block than at the start,
    // so no outgrown table is left behind.
    EXPECT_EQ(session.TrackedBlocks(), tracked + 1);
}

TEST(SshDeattackTest, LargestPacketStillDetectsTheLastBlocksRepeat)
{
    TestSession session;
    Bytes packet(262144, 0);
    // The index, split over two bytes, makes each block unique, since 32768 block numbers fit in
    // 16 bits. The first check therefore sees no repeats at all.
    for (size_t i = 0; i < packet.size() / kBlock; ++i) {
        packet[i * kBlock] = static_cast<unsigned char>(i);
        packet[i * kBlock + 1] = static_cast<unsigned char>(i >> 8);
        packet[i * kBlock + 2] = 0x77;
    }
    EXPECT_EQ(Detect(session, packet), DEATTACK_OK);
    // 33 copies of the first block at the end: 32 repeats are still looked at.
    for (size_t i = 32768 - 32; i < 32768; ++i)
        memcpy(&packet[i * kBlock], &packet[0], kBlock);
    EXPECT_EQ(Detect(session, packet), DEATTACK_OK);
    // Block 32735 becomes the 34th equal block and so the 33rd repeat. The limit is crossed only
    // at the very last block, which shows that the scan reaches the packet's end.
    memcpy(&packet[(32768 - 33) * kBlock], &packet[0], kBlock);
    EXPECT_EQ(Detect(session, packet), DEATTACK_DOS_DETECTED);
}

}  // namespace
