/*
 * Searches an enciphered packet for 8-byte blocks that occur more than once and puts such repeats
 * to attack_crc_match. detect_attack refuses bad lengths, makes sure the session's table is large
 * enough and picks the search: short packets are compared block by block, longer ones go through
 * the hash table with linear probing. The table's memory is kept between packets, but its slots
 * are emptied before each search, so a result never depends on an earlier packet.
 */
#include "ssh/transport/SshDeattack.h"

#include <cstring>

#include "ssh/SshAlloc.h"
#include "ssh/transport/SshCrc32.h"
#include "ssh/SshLog.h"
#include "ssh/SshVars.h"

namespace {

constexpr uint32_t kBlockSize = 8;
constexpr uint32_t kMaxPacketLength = 0x40000;
constexpr uint32_t kFirstTableSize = 4096;
// Cannot collide with a block index: the longest packet has 32768 blocks, so indexes end at 32767.
constexpr uint16_t kEmptySlot = 0xFFFF;
// Packets of up to this many bytes are checked by comparing every pair of blocks.
constexpr uint32_t kDirectCheckLength = 7 * kBlockSize;
// More repeated blocks than this in one packet cannot be an attack that a CRC
// compensates, only an attempt to make the check expensive.
constexpr int kMaxRepeats = 32;

bool SameBlock(const unsigned char* a, const unsigned char* b)
{
    return memcmp(a, b, kBlockSize) == 0;
}

// Blocks that share their first four bytes land on the same slot; SameBlock tells them apart while
// probing.
uint32_t BlockHash(const unsigned char* block)
{
    return static_cast<uint32_t>(block[0]) << 24 | static_cast<uint32_t>(block[1]) << 16 |
           static_cast<uint32_t>(block[2]) << 8 | block[3];
}

// Grows the table to hold at least 1.5 slots per block of the packet, so
// that linear probing stays short and always finds an empty slot.
void EnsureTable(SSHVars* ctx, uint32_t length)
{
    SshDeattackState& state = ctx->deattack;
    uint32_t size = state.table ? state.size : kFirstTableSize;
    uint32_t wanted = length / kBlockSize * 3 / 2;
    // Growing by 4 keeps the size a power of two, which the slot mask in TableCheck needs. A
    // packet of 262144 bytes has 32768 blocks and wants 49152 slots, so 4096 grows to 16384 and
    // then 65536.
    while (size < wanted)
        size *= 4;
    if (!state.table) {
        debug(ctx, "Installing crc compensation attack detector.");
        state.table = static_cast<uint16_t*>(xcalloc(ctx, size, sizeof(uint16_t)));
    } else if (size > state.size) {
        state.table = static_cast<uint16_t*>(xrealloc(ctx, state.table, size, sizeof(uint16_t)));
    }
    state.size = size;
}

int DirectCheck(const unsigned char* packet, uint32_t length)
{
    for (const unsigned char* c = packet + kBlockSize; c < packet + length; c += kBlockSize) {
        for (const unsigned char* d = packet; d < c; d += kBlockSize) {
            if (SameBlock(c, d)) {
                if (attack_crc_match(packet, length, c))
                    return DEATTACK_DETECTED;
                // One earlier copy is enough: attack_crc_match depends only on the block's
                // content, so a further copy would give the same answer.
                break;
            }
        }
    }
    return DEATTACK_OK;
}

int TableCheck(SshDeattackState& state, const unsigned char* packet, uint32_t length)
{
    uint16_t* table = state.table;
    uint32_t mask = state.size - 1;
    for (uint32_t i = 0; i < state.size; ++i)
        table[i] = kEmptySlot;
    int repeats = 0;
    uint32_t blocks = length / kBlockSize;
    for (uint32_t j = 0; j < blocks; ++j) {
        const unsigned char* c = packet + j * kBlockSize;
        uint32_t slot = BlockHash(c) & mask;
        for (; table[slot] != kEmptySlot; slot = (slot + 1) & mask) {
            if (SameBlock(c, packet + table[slot] * kBlockSize)) {
                // The 33rd repeat ends the search, which bounds the number of full passes that
                // attack_crc_match makes over the packet.
                if (++repeats > kMaxRepeats)
                    return DEATTACK_DOS_DETECTED;
                if (attack_crc_match(packet, length, c))
                    return DEATTACK_DETECTED;
                break;
            }
        }
        // After a repeat this overwrites the index of the equal block, so each distinct block
        // takes one slot.
        table[slot] = static_cast<uint16_t>(j);
    }
    return DEATTACK_OK;
}

}  // namespace

void crc32_add(uint32_t* value, uint32_t word)
{
    uint32_t mixed = *value ^ word;
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(mixed),
        static_cast<unsigned char>(mixed >> 8),
        static_cast<unsigned char>(mixed >> 16),
        static_cast<unsigned char>(mixed >> 24),
    };
    *value = crc32_compute(bytes, sizeof bytes);
}

int attack_crc_match(const unsigned char* packet, uint32_t length, const unsigned char* block)
{
    uint32_t crc = 0;
    for (const unsigned char* c = packet; c < packet + length; c += kBlockSize) {
        // Each block adds two 32-bit words, its mark and a 0. Until the first match the CRC stays
        // 0, because four zero bytes leave a CRC that starts at 0 unchanged.
        crc32_add(&crc, SameBlock(c, block) ? 1 : 0);
        crc32_add(&crc, 0);
    }
    return crc == 0;
}

int detect_attack(SSHVars* ctx, const unsigned char* packet, uint32_t length)
{
    if (length > kMaxPacketLength || length % kBlockSize != 0)
        fatal(ctx, SSH_ERR_ATTACK, "detect_attack: bad length %d", static_cast<int>(length));
    EnsureTable(ctx, length);
    if (length <= kDirectCheckLength)
        return DirectCheck(packet, length);
    return TableCheck(ctx->deattack, packet, length);
}
