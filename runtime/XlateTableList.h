#pragma once
#include <memory>

#include "runtime/XlateTable.h"

class CPropertyStore;

// An intrusive tail queue of translation tables in the order they were
// appended; it owns its tables and deletes them, in list order, when it is
// destroyed. The application keeps one list per code set (ASCII and EBCDIC).
class CXlateTableList {
public:
    CXlateTableList() = default;
    ~CXlateTableList();
    CXlateTableList(const CXlateTableList&) = delete;
    CXlateTableList& operator=(const CXlateTableList&) = delete;

    // Takes the table and puts it at the end; a null table is ignored.
    void Append(std::unique_ptr<CXlateTable> table);
    // The first table whose name equals the name exactly (case-sensitive), or
    // null; a null name finds nothing.
    const CXlateTable* FindByName(const char* name) const;

    const CXlateTable* First() const { return m_first; }
    static const CXlateTable* Next(const CXlateTable* table) { return table->m_next; }

private:
    CXlateTable* m_first = nullptr;
    // The field that points past the last table: m_first while the list is empty.
    CXlateTable** m_last = &m_first;
};

// Builds the table with index `index` of the store, in its EBCDIC form when
// `ebcdic` is set, else in its ASCII form: reads "Xlate.%d.name" and
// "Xlate.%d.ebc.mappings" or "Xlate.%d.asc.mappings", whose first 256 fields
// separated by ";" give the map (the low 8 bits of each decimal value). Null,
// without a message, when fewer than 256 fields are there or when the
// mappings text fills the read buffer and its 256th field may have been cut.
std::unique_ptr<CXlateTable> LoadXlateTable(CPropertyStore& store, int index, bool ebcdic);

// Appends, for each table index from 0 to "Xlate.count" - 1, its ASCII form to
// the ASCII list and its EBCDIC form to the EBCDIC list, each that could be built.
void LoadXlateTables(CPropertyStore& store, CXlateTableList& asciiList, CXlateTableList& ebcdicList);

// The table a host service of the given code set uses: with `ebcdic`, the
// first of the EBCDIC list with that name; otherwise the first of the ASCII
// list, and when none matches, the first of the EBCDIC list.
const CXlateTable* FindXlateTable(const CXlateTableList& asciiList, const CXlateTableList& ebcdicList,
                                  const char* name, bool ebcdic);
