#pragma once
#include <cstdint>

struct SSHVars;

// The detector's hash table: 16-bit block indexes, 0xFFFF for an empty slot.
// It is created at the first check and only grows; the session's allocation
// tracker frees it with the context.
struct SshDeattackState {
    uint16_t* table;
    uint32_t size;
};

// Results of detect_attack.
enum SshDeattackResult {
    DEATTACK_OK = 0,
    DEATTACK_DETECTED = 1,
    DEATTACK_DOS_DETECTED = 2,
};

// Looks at a still enciphered, padded protocol 1 packet (a multiple of 8
// bytes, at most 262144) for the repeated cipher blocks of a CRC
// compensation attack. Any other length is fatal 112.
int detect_attack(SSHVars* ctx, const unsigned char* packet, uint32_t length);

// 1 when the CRC-32 of the sequence that marks every 8-byte block of the
// packet equal to the given block is 0: the trace of a compensation attack.
int attack_crc_match(const unsigned char* packet, uint32_t length, const unsigned char* block);

// XORs word into *value and replaces *value by the CRC-32 of the result's
// four bytes, least significant first.
void crc32_add(uint32_t* value, uint32_t word);
