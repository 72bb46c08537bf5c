#include "ssh/transport/SshCrc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

uint32_t CrcOf(const char* text)
{
    return crc32_compute(reinterpret_cast<const unsigned char*>(text), strlen(text));
}

// zlib's CRC-32 starts from the inverted value and inverts its result; giving
// it the inverted start and inverting back yields the plain CRC computed here.
uint32_t ZlibPlainCrc(const std::vector<unsigned char>& bytes)
{
    return static_cast<uint32_t>(crc32(0xFFFFFFFFul, bytes.data(), static_cast<uInt>(bytes.size())) ^ 0xFFFFFFFFul);
}

TEST(SshCrc32Test, KnownValuesHaveNoInitialOrFinalInversion)
{
    struct Case {
        const char* text;
        uint32_t crc;
    };
    const Case cases[] = {
        {"", 0x00000000u},
        {"a", 0x3AB551CEu},
        {"abc", 0xCA6598D0u},
        {"123456789", 0x2DFD2D88u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CrcOf(c.text), c.crc) << '"' << c.text << '"';
}

TEST(SshCrc32Test, AgreesWithZlibOnEveryLengthUpTo300)
{
    std::mt19937 random(17);
    std::vector<unsigned char> bytes;
    for (size_t length = 1; length <= 300; ++length) {
        bytes.push_back(static_cast<unsigned char>(random()));
        EXPECT_EQ(crc32_compute(bytes.data(), bytes.size()), ZlibPlainCrc(bytes)) << "length " << length;
    }
}

// The attack detector depends on this: with start value 0 and no inversion
// the CRC of two equally long inputs XORed is the XOR of their CRCs.
TEST(SshCrc32Test, IsLinearOverXor)
{
    std::mt19937 random(3);
    for (size_t length : {1u, 4u, 8u, 57u, 1024u}) {
        std::vector<unsigned char> a(length), b(length), mixed(length);
        for (size_t i = 0; i < length; ++i) {
            a[i] = static_cast<unsigned char>(random());
            b[i] = static_cast<unsigned char>(random());
            mixed[i] = a[i] ^ b[i];
        }
        EXPECT_EQ(crc32_compute(mixed.data(), length), crc32_compute(a.data(), length) ^ crc32_compute(b.data(), length))
            << "length " << length;
    }
}

}  // namespace
