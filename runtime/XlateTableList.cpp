/*
 * Builds translation tables from the property store and keeps them in lists that are searched by
 * name. LoadXlateTables asks LoadXlateTable for both forms of each index and hands the results to
 * Append, which skips the null of a form that could not be built. A table's place in a list can
 * therefore differ from its index in the store.
 */
#include "runtime/XlateTableList.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"
#include "runtime/PropertyStore.h"
#include "runtime/TextUtil.h"

namespace {
constexpr const char* kCountKey = "Xlate.count";
constexpr const char* kNameKey = "Xlate.%d.name";
constexpr const char* kAsciiMappingsKey = "Xlate.%d.asc.mappings";
constexpr const char* kEbcdicMappingsKey = "Xlate.%d.ebc.mappings";
constexpr size_t kKeySize = 64;
constexpr unsigned kNameSize = CXlateTable::kMaxNameLength + 1;
// 256 values of three digits with 255 semicolons take 1023 characters, so normal mappings fit with
// room to spare.
constexpr unsigned kMappingsSize = 2048;
// One field more than a map needs, so that a text cut inside its last map
// field can be told from one that goes on past it.
constexpr int kFieldCapacity = CXlateTable::kMapSize + 2;
} // namespace

CXlateTableList::~CXlateTableList()
{
    CXlateTable* table = m_first;
    while (table) {
        // Read before the delete, which takes the link away with the table.
        CXlateTable* next = table->m_next;
        delete table;
        table = next;
    }
}

void CXlateTableList::Append(std::unique_ptr<CXlateTable> table)
{
    if (!table)
        return;
    CXlateTable* added = table.release();
    added->m_next = nullptr;
    // m_last points to m_first or to the last table's m_next, so the store below links a first and
    // a later table alike, without a branch.
    added->m_previousNext = m_last;
    *m_last = added;
    m_last = &added->m_next;
}

// The list still owns the result, which is valid only as long as the list.
const CXlateTable* CXlateTableList::FindByName(const char* name) const
{
    if (!name)
        return nullptr;
    for (const CXlateTable* table = m_first; table; table = table->m_next)
        if (strcmp(table->m_name, name) == 0)
            return table;
    return nullptr;
}

std::unique_ptr<CXlateTable> LoadXlateTable(CPropertyStore& store, int index, bool ebcdic)
{
    char key[kKeySize];
    char name[kNameSize];
    store.GetString(FormatKey(kNameKey, index, -1, key, sizeof key), name, sizeof name);

    char mappings[kMappingsSize];
    FormatKey(ebcdic ? kEbcdicMappingsKey : kAsciiMappingsKey, index, -1, key, sizeof key);
    int length = store.GetString(key, mappings, sizeof mappings);

    char* fields[kFieldCapacity];
    int count = kFieldCapacity;
    SplitBySemicolon(mappings, fields, &count);
    if (count < CXlateTable::kMapSize)
        return nullptr;
    // A length of 2047 means the buffer is full. With exactly 256 fields the last may be a cut
    // "12" of "127"; a 257th field proves that the 256th is whole.
    bool mayBeCut = length == static_cast<int>(kMappingsSize) - 1;
    if (mayBeCut && count == CXlateTable::kMapSize)
        return nullptr;

    // A field of 300 is stored as 44, -1 as 255, and one with no leading number as 0.
    unsigned char map[CXlateTable::kMapSize];
    // The low 8 bits of the decimal value; strtol reads like atoi but is
    // defined for values out of the int range.
    for (int i = 0; i < CXlateTable::kMapSize; ++i)
        map[i] = static_cast<unsigned char>(strtol(fields[i], nullptr, 10));

    std::unique_ptr<CXlateTable> table(new (std::nothrow) CXlateTable(name, map));
    if (!table)
        LogToCurrentApplication(LOG_ERROR, "Unable to allocate translation table '%s'", name);
    return table;
}

void LoadXlateTables(CPropertyStore& store, CXlateTableList& asciiList, CXlateTableList& ebcdicList)
{
    int count = store.GetInt(kCountKey, 0);
    // A count of 0 or less loads nothing.
    for (int index = 0; index < count; ++index) {
        asciiList.Append(LoadXlateTable(store, index, false));
        ebcdicList.Append(LoadXlateTable(store, index, true));
    }
}

const CXlateTable* FindXlateTable(const CXlateTableList& asciiList, const CXlateTableList& ebcdicList,
                                  const char* name, bool ebcdic)
{
    if (ebcdic)
        return ebcdicList.FindByName(name);
    const CXlateTable* table = asciiList.FindByName(name);
    return table ? table : ebcdicList.FindByName(name);
}
