#pragma once

class CErrorList;
class CPropertyStore;

// The indexed records of a configuration store: host services, proxy
// services and translation tables, written and found by label or name.
// Labels and names compare case-sensitively.

// Entries of a translation map; -1 marks a byte that maps to itself.
constexpr int kXlateMapSize = 256;
constexpr int kUnmapped = -1;

// Adds a host service at the index "Host.count" (which rises by one) with the
// values a new host service starts with (HostServiceSettings): code set,
// undeliverable action, station ID buffer length, the statement's timeout,
// the label and its line. Returns the new index.
int AddHostServiceDefaults(CPropertyStore& store, const char* label, int line);

// Stores a table under the index "Xlate.count" (which rises by one): its name,
// line and both maps as 256 decimal values separated by ";". A name that is
// already defined adds "Error: Table name '%s' is already defined." at the line
// and gives 0 (the table is stored all the same); else 1.
int StoreXlateTable(const char* name, const int* asciiMap, const int* ebcdicMap, CPropertyStore& store,
                    CErrorList& errors, int line);

// 1 when a host service has this label, else 0.
int HostServiceLabelExists(CPropertyStore& store, const char* label);
// The index of the first proxy service with this label, or -1.
int FindProxyServiceIndex(CPropertyStore& store, const char* label);
// The index of the first table with this name, or -1.
int FindXlateTableIndex(CPropertyStore& store, const char* name);
