#include "runtime/XlateTable.h"

#include <cstdio>

CXlateTable::CXlateTable(const char* name, const unsigned char (&map)[kMapSize])
{
    snprintf(m_name, sizeof m_name, "%s", name ? name : "");
    for (int high = 0; high < kMapSize; ++high)
        for (int low = 0; low < kMapSize; ++low)
            m_pairs[high << 8 | low] = static_cast<uint16_t>(map[high] << 8 | map[low]);
}

void CXlateTable::Translate(void* buffer, int length) const
{
    // Pairs are read and written byte by byte, first byte low, so the buffer
    // needs no alignment and the result does not depend on the host's byte order.
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    int i = 0;
    for (; i + 1 < length; i += 2) {
        uint16_t pair = m_pairs[bytes[i] | bytes[i + 1] << 8];
        bytes[i] = static_cast<unsigned char>(pair);
        bytes[i + 1] = static_cast<unsigned char>(pair >> 8);
    }
    if (i < length)
        bytes[i] = static_cast<unsigned char>(m_pairs[bytes[i]]);
}
