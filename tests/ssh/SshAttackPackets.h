#pragma once
// Protocol 1 cipher-text patterns for the attack detector's tests: ordinary
// packets without repeated blocks, and the inserted-block pattern that a CRC
// compensation attack leaves, built with zlib's CRC so that it does not
// depend on the code under test.
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace ssh_test {

constexpr size_t kAttackBlock = 8;

// Distinct pseudo-random cipher blocks; the block index is mixed in so that
// no two blocks are ever equal.
inline std::vector<unsigned char> OrdinaryPacket(size_t blocks, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<unsigned char> packet(blocks * kAttackBlock);
    for (size_t i = 0; i < blocks; ++i) {
        for (size_t j = 0; j < kAttackBlock; ++j)
            packet[i * kAttackBlock + j] = static_cast<unsigned char>(random());
        packet[i * kAttackBlock + 6] = static_cast<unsigned char>(i >> 8);
        packet[i * kAttackBlock + 7] = static_cast<unsigned char>(i);
    }
    return packet;
}

// One step of the marking CRC, computed with zlib's CRC-32 so that the
// constructed attack does not depend on the code under test: the word XORed
// in, then the plain CRC (no inversions) of its four bytes, low byte first.
inline uint32_t MarkingStep(uint32_t crc, uint32_t word)
{
    uint32_t mixed = crc ^ word;
    const unsigned char bytes[4] = {static_cast<unsigned char>(mixed), static_cast<unsigned char>(mixed >> 8),
                                    static_cast<unsigned char>(mixed >> 16), static_cast<unsigned char>(mixed >> 24)};
    return static_cast<uint32_t>(crc32(0xFFFFFFFFul, bytes, 4) ^ 0xFFFFFFFFul);
}

// The detector's CRC when only the given block positions hold the repeated block.
inline uint32_t MarkingCrc(size_t blocks, const std::vector<bool>& marked)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < blocks; ++i)
        crc = MarkingStep(MarkingStep(crc, marked[i] ? 1 : 0), 0);
    return crc;
}

// The CRC is linear, so the marking CRC of a set of positions is the XOR of
// the CRCs of its single positions. Among any 33 positions some subset XORs
// to zero (33 vectors of 32 bits); Gaussian elimination finds it. Filling
// exactly those positions with one block gives the inserted-block pattern
// that a CRC compensation attack leaves.
inline std::vector<unsigned char> AttackPacket(size_t blocks, const std::vector<size_t>& candidates, size_t* repeatedAt)
{
    EXPECT_EQ(candidates.size(), 33u);
    struct Row {
        uint32_t value;
        uint64_t combination;
    };
    std::array<Row, 32> basis{};
    uint64_t dependency = 0;
    for (size_t k = 0; k < candidates.size() && dependency == 0; ++k) {
        std::vector<bool> marked(blocks);
        marked[candidates[k]] = true;
        Row row{MarkingCrc(blocks, marked), uint64_t{1} << k};
        for (int bit = 31; bit >= 0 && row.value != 0; --bit) {
            if (!(row.value >> bit & 1))
                continue;
            if (basis[bit].value == 0) {
                basis[bit] = row;
                row.value = 0;
                row.combination = 0;
            } else {
                row.value ^= basis[bit].value;
                row.combination ^= basis[bit].combination;
            }
        }
        if (row.combination != 0)
            dependency = row.combination;
    }
    std::vector<unsigned char> packet = OrdinaryPacket(blocks, 124);
    const unsigned char inserted[kAttackBlock] = {0xA5, 0x5A, 0xC3, 0x3C, 0x0F, 0xF0, 0x99, 0x66};
    std::vector<bool> marked(blocks);
    int used = 0;
    for (size_t k = 0; k < candidates.size(); ++k) {
        if (dependency >> k & 1) {
            memcpy(&packet[candidates[k] * kAttackBlock], inserted, kAttackBlock);
            marked[candidates[k]] = true;
            *repeatedAt = candidates[k];
            ++used;
        }
    }
    EXPECT_GE(used, 2);
    EXPECT_EQ(MarkingCrc(blocks, marked), 0u);
    return packet;
}

}  // namespace ssh_test
