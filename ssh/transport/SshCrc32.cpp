/*
 * Builds the 256-entry table of a reflected CRC-32 at compile time and folds the input through it,
 * one lookup per byte.
 */
#include "ssh/transport/SshCrc32.h"

#include <array>

namespace {

constexpr uint32_t kReflectedPolynomial = 0xEDB88320u;

constexpr std::array<uint32_t, 256> MakeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? kReflectedPolynomial ^ (c >> 1) : c >> 1;
        // For n = 0x80, seven plain shifts leave 1 and the eighth gives 0xEDB88320.
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

uint32_t crc32_compute(const unsigned char* bytes, size_t n)
{
    uint32_t c = 0;
    for (size_t i = 0; i < n; ++i)
        c = kCrcTable[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    return c;
}
