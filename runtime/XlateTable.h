#pragma once
#include <cstdint>

class CXlateTableList;

// A named translation of the 256 byte values, expanded into a table of all
// 65536 byte pairs so that one lookup translates two bytes. Each table costs
// 128 KB, so tables live on the heap and are owned by a CXlateTableList.
class CXlateTable {
public:
    static constexpr int kMaxNameLength = 127;
    static constexpr int kMapSize = 256;

    // Copies at most kMaxNameLength characters of the name (null counts as
    // empty) and builds the pair table from the map.
    CXlateTable(const char* name, const unsigned char (&map)[kMapSize]);
    CXlateTable(const CXlateTable&) = delete;
    CXlateTable& operator=(const CXlateTable&) = delete;

    const char* GetName() const { return m_name; }

    // Translates `length` bytes in place, two at a time, and an odd last byte
    // on its own; a length of 0 or less does nothing. Any alignment works.
    void Translate(void* buffer, int length) const;

private:
    friend class CXlateTableList;

    static constexpr int kPairCount = 65536;

    // The list link: the next table, and the field that points to this one.
    CXlateTable* m_next = nullptr;
    CXlateTable** m_previousNext = nullptr;
    // The entry for low byte a and high byte b holds map[a] | map[b] << 8.
    uint16_t m_pairs[kPairCount];
    char m_name[kMaxNameLength + 1];
};
