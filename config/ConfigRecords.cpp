/*
 * Appends host service and translation table records to the property store and looks records up by
 * label or name. Each kind of record lies under keys built from a base key and an index, with a
 * count property that gives the next free index. All lookups share one helper that searches by
 * count key and label key, so a record can be found only once its count covers it.
 */
#include "config/ConfigRecords.h"

#include <cstdio>
#include <cstring>

#include "config/ConfigKeys.h"
#include "config/ConfigLabelIndex.h"
#include "config/ErrorList.h"
#include "config/ServiceSettings.h"
#include "runtime/PropertyStore.h"

using namespace config_keys;

namespace {

// 256 values of at most three digits and their separators.
constexpr size_t kMappingsSize = kXlateMapSize * 4;

// The first index below "countKey" whose "labelKey" value equals the label, or -1.
int FindIndexByLabel(CPropertyStore& store, const char* countKey, const char* labelKey, const char* label)
{
    return ConfigLabelIndex::FromStore(store, countKey, labelKey).First(label);
}

void FormatMappings(const int* map, char* text, size_t size)
{
    // With three-digit values the text needs at most 256 * 3 digits, 255 separators and the NUL,
    // 1024 characters, exactly kMappingsSize.
    size_t used = 0;
    for (int i = 0; i < kXlateMapSize && used < size; ++i) {
        // An unmapped byte is written as its own value, so entry 65 holding -1 becomes "65" and
        // readers never meet the marker.
        int value = map[i] == kUnmapped ? i : map[i];
        int written = snprintf(text + used, size - used, i == 0 ? "%d" : ";%d", value);
        if (written < 0)
            break;
        // snprintf returns the untruncated length, so used can pass size; the loop condition then
        // stops before size - used wraps around.
        used += static_cast<size_t>(written);
    }
}

}  // namespace

int AddHostServiceDefaults(CPropertyStore& store, const char* label, int line)
{
    const HostServiceSettings defaults;
    // The old count is the new index: with two services stored, the record goes to index 2 and the
    // count becomes 3.
    int index = store.GetInt(kHostCount, 0);
    store.SetInt(kHostCount, index + 1);
    store.SetInt(PropertyKey(kHostCodeSet, index), defaults.codeSet);
    store.SetInt(PropertyKey(kHostUndeliverable, index), defaults.undeliverable);
    store.SetInt(PropertyKey(kHostTimeout, index), HostServiceSettings::kStatementTimeout);
    store.SetString(PropertyKey(kHostLabel, index), label);
    store.SetInt(PropertyKey(kHostLabelLine, index), line);
    store.SetInt(PropertyKey(kHostStationIdBufferLength, index), defaults.stationIdBufferLength);
    return index;
}

int StoreXlateTable(const char* name, const int* asciiMap, const int* ebcdicMap, CPropertyStore& store,
                    CErrorList& errors, int line)
{
    int result = 1;
    // Must run before the count rises below, or the table would find itself as a duplicate.
    if (FindXlateTableIndex(store, name) >= 0) {
        errors.Add(line, "Error: Table name '%s' is already defined.", name);
        result = 0;
    }
    char ascii[kMappingsSize];
    char ebcdic[kMappingsSize];
    FormatMappings(asciiMap, ascii, sizeof ascii);
    FormatMappings(ebcdicMap, ebcdic, sizeof ebcdic);

    int index = store.GetInt(kXlateCount, 0);
    store.SetString(PropertyKey(kXlateName, index), name);
    store.SetInt(PropertyKey(kXlateNameLine, index), line);
    store.SetString(PropertyKey(kXlateAsciiMappings, index), ascii);
    store.SetString(PropertyKey(kXlateEbcdicMappings, index), ebcdic);
    store.SetInt(kXlateCount, index + 1);
    return result;
}

int HostServiceLabelExists(CPropertyStore& store, const char* label)
{
    // Index 0 is a valid match, so only a negative result means absent.
    return FindIndexByLabel(store, kHostCount, kHostLabel, label) >= 0 ? 1 : 0;
}

int FindProxyServiceIndex(CPropertyStore& store, const char* label)
{
    return FindIndexByLabel(store, kProxyCount, kProxyLabel, label);
}

int FindXlateTableIndex(CPropertyStore& store, const char* name)
{
    return FindIndexByLabel(store, kXlateCount, kXlateName, name);
}
