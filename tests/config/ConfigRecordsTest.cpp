/*
 * Checks the helpers that write configuration records into a property store as numbered text keys
 * such as Host.1.label, with a separate count key for each kind of record. Each test fills its own
 * store through a helper or by hand, then reads keys back as text or searches for a record by its
 * label. Failed stores are also checked through the error list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "config/ConfigRecords.h"

namespace {

using config_test::Messages;
using config_test::Value;

// The returned index is the count before the call, and the count then grows by one: the second
// call returns 1 and leaves Host.count at 2.
TEST(ConfigRecordsTest, AddHostServiceDefaultsTakesTheNextIndex)
{
    CPropertyStore store;
    EXPECT_EQ(AddHostServiceDefaults(store, "A", 3), 0);
    EXPECT_EQ(AddHostServiceDefaults(store, "B", 9), 1);
    EXPECT_EQ(Value(store, "Host.count"), "2");
    EXPECT_EQ(Value(store, "Host.1.label"), "B");
    EXPECT_EQ(Value(store, "Host.1.label.lineno"), "9");
    EXPECT_EQ(Value(store, "Host.1.codeset"), "0");
    EXPECT_EQ(Value(store, "Host.1.undeliverable"), "2");
    EXPECT_EQ(Value(store, "Host.1.timeout"), "900");
    EXPECT_EQ(Value(store, "Host.1.stationid.bufferlength"), "0");
}

TEST(ConfigRecordsTest, LookupsCompareCaseSensitivelyAndFindTheFirst)
{
    CPropertyStore store;
    AddHostServiceDefaults(store, "Host", 1);
    EXPECT_EQ(HostServiceLabelExists(store, "Host"), 1);
    EXPECT_EQ(HostServiceLabelExists(store, "host"), 0);

    // Two records share the label B, so the expected index 1 proves that the search runs upwards
    // and stops at the first match.
    store.SetInt("Proxy.count", 3);
    store.SetString("Proxy.0.label", "A");
    store.SetString("Proxy.1.label", "B");
    store.SetString("Proxy.2.label", "B");
    EXPECT_EQ(FindProxyServiceIndex(store, "B"), 1);
    EXPECT_EQ(FindProxyServiceIndex(store, "b"), -1);

    int identity[kXlateMapSize];
    for (int& entry : identity)
        entry = kUnmapped;
    CErrorList errors;
    EXPECT_EQ(StoreXlateTable("T", identity, identity, store, errors, 4), 1);
    EXPECT_EQ(FindXlateTableIndex(store, "T"), 0);
    EXPECT_EQ(FindXlateTableIndex(store, "t"), -1);
    // A duplicate name returns 0 and logs an error, yet the record is still appended: the count
    // becomes 2, while lookups keep finding index 0.
    EXPECT_EQ(StoreXlateTable("T", identity, identity, store, errors, 8), 0);
    EXPECT_EQ(Messages(errors), std::vector<std::string>{"Line 8: Error: Table name 'T' is already defined."});
    EXPECT_EQ(Value(store, "Xlate.count"), "2");
    EXPECT_EQ(FindXlateTableIndex(store, "T"), 0);
}

TEST(ConfigRecordsTest, StoreXlateTableWritesEveryByteOfBothMaps)
{
    int ascii[kXlateMapSize];
    int ebcdic[kXlateMapSize];
    for (int i = 0; i < kXlateMapSize; ++i) {
        ascii[i] = 255 - i;
        ebcdic[i] = kUnmapped;
    }
    // Only entry 0 is mapped here. An unmapped entry is stored as its own index, so the text
    // starts 255;1;2.
    ebcdic[0] = 255;
    CPropertyStore store;
    CErrorList errors;
    StoreXlateTable("Reverse", ascii, ebcdic, store, errors, 1);
    std::string expectedAscii;
    std::string expectedEbcdic = "255";
    for (int i = 0; i < kXlateMapSize; ++i) {
        expectedAscii += (i ? ";" : "") + std::to_string(255 - i);
        if (i > 0)
            expectedEbcdic += ";" + std::to_string(i);
    }
    EXPECT_EQ(Value(store, "Xlate.0.asc.mappings"), expectedAscii);
    EXPECT_EQ(Value(store, "Xlate.0.ebc.mappings"), expectedEbcdic);
    EXPECT_EQ(Value(store, "Xlate.0.name.lineno"), "1");
}

}  // namespace
