#pragma once
#include <cstddef>
#include <cstdint>

// The CRC-32 that guards SSH protocol 1 packets: the table-driven reflected
// polynomial 0xEDB88320, start value 0 and no final inversion, so it is
// linear in its input (the attack detector relies on that). Pure; any thread.
uint32_t crc32_compute(const unsigned char* bytes, size_t n);
