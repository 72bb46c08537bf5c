/*
 * Checks byte translation through 256-entry maps, from one table up to the choice between an ASCII
 * and an EBCDIC form of the same name. Tables are made either directly from a function or from
 * semicolon-separated decimal fields put in a property store, and are then judged by the bytes
 * they produce. The identity map and the scrambling map serve as two recognisable contents, so a
 * result shows which source it came from. Lists are walked with First and Next and compared by
 * pointer where two tables share a name.
 */
#include "runtime/XlateTable.h"
#include "runtime/XlateTableList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/PropertyStore.h"

namespace {

using Map = unsigned char[CXlateTable::kMapSize];

void FillMap(Map& map, unsigned char (*function)(int))
{
    for (int i = 0; i < CXlateTable::kMapSize; ++i)
        map[i] = function(i);
}

// A permutation in which no byte maps to itself or to its neighbour, so a
// swapped or skipped byte shows.
unsigned char Scramble(int value)
{
    // The cast keeps the low 8 bits. Because 7 is odd, different bytes give different results: 'A'
    // is 65, 65 * 7 + 3 is 458, and 458 - 256 gives 202.
    return static_cast<unsigned char>(value * 7 + 3);
}

unsigned char Identity(int value)
{
    return static_cast<unsigned char>(value);
}

// The map is a local array that ends with this call, so the tests rely on the table holding its
// own copy of the bytes.
std::unique_ptr<CXlateTable> MakeTable(const char* name, unsigned char (*function)(int))
{
    Map map;
    FillMap(map, function);
    return std::make_unique<CXlateTable>(name, map);
}

// Puts a semicolon between fields and none after the last, so n fields give n - 1 semicolons. An
// empty field keeps its place: "1", "" and "2" become "1;;2".
std::string Join(const std::vector<std::string>& fields)
{
    std::string text;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            text += ';';
        text += fields[i];
    }
    return text;
}

// The decimal fields value(0), value(1), ... value(count - 1).
std::string Mappings(int count, int (*value)(int))
{
    std::vector<std::string> fields;
    for (int i = 0; i < count; ++i)
        fields.push_back(std::to_string(value(i)));
    return Join(fields);
}

// Widens the byte to int, which gives Mappings the function type it takes and makes the field a
// decimal number from 0 to 255.
int ScrambleField(int i)
{
    return Scramble(i);
}

int IdentityField(int i)
{
    return i;
}

// Translates its own by-value copy in place, so the caller's byte is unchanged. This also
// exercises the shortest odd length.
unsigned char TranslateOne(const CXlateTable& table, unsigned char value)
{
    table.Translate(&value, 1);
    return value;
}

TEST(XlateTableTest, NameIsCopiedUpTo127Characters)
{
    std::string longName(200, 'n');
    // Index 126 is the 127th character, the last one kept. A name cut one character too early
    // would lose the 'x', which a row of equal letters would not show.
    longName[126] = 'x';
    EXPECT_EQ(std::string(longName, 0, 127), MakeTable(longName.c_str(), Identity)->GetName());
    EXPECT_STREQ("T1", MakeTable("T1", Identity)->GetName());
    EXPECT_STREQ("", MakeTable(nullptr, Identity)->GetName());
}

TEST(XlateTableTest, IdentityTableLeavesDataUnchanged)
{
    auto table = MakeTable("id", Identity);
    // An odd length that covers the 256 byte values in falling order and then starts again:
    // data[0] is 255, data[255] is 0 and data[256] is 255.
    std::vector<unsigned char> data(257);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(255 - i % 256);
    std::vector<unsigned char> buffer = data;
    table->Translate(buffer.data(), static_cast<int>(buffer.size()));
    EXPECT_EQ(data, buffer);
}

// Every length, even and odd, at an even and an odd address, must give what a
// byte-by-byte map gives, and touch nothing outside the buffer.
TEST(XlateTableTest, TranslateMatchesByteMapAtAnyLengthAndAlignment)
{
    auto table = MakeTable("scramble", Scramble);
    // Offsets 0 and 1 differ in parity, so one of them is an odd address wherever the array lies.
    // The longest case ends at index 9 of 16, which leaves bytes behind it to show a write past
    // the end; offset 1 also leaves one in front.
    for (int offset : {0, 1}) {
        for (int length = 0; length <= 9; ++length) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << length);
            // The fill passes through the top of the byte range: i = 5 gives 0xFF and i = 6 wraps
            // to 0x02, so high and low values both occur.
            unsigned char storage[16];
            for (int i = 0; i < 16; ++i)
                storage[i] = static_cast<unsigned char>(0xF0 + i * 3);
            unsigned char expected[16];
            memcpy(expected, storage, sizeof storage);
            for (int i = offset; i < offset + length; ++i)
                expected[i] = Scramble(storage[i]);

            table->Translate(storage + offset, length);
            EXPECT_EQ(0, memcmp(expected, storage, sizeof storage));
        }
    }
}

TEST(XlateTableTest, FiveByteBufferIsTranslatedWholeWithHighLastByte)
{
    auto table = MakeTable("scramble", Scramble);
    // These values have the top bit set and would be negative as signed char. Used as an index
    // without going through unsigned char, they would point in front of the map. At length 5 such
    // a byte has no partner to form a pair with.
    for (unsigned char last : {0x80, 0xC1, 0xFF}) {
        unsigned char buffer[] = {'a', 'b', 'c', 'd', last};
        table->Translate(buffer, 5);
        const unsigned char expected[] = {Scramble('a'), Scramble('b'), Scramble('c'), Scramble('d'), Scramble(last)};
        EXPECT_EQ(0, memcmp(expected, buffer, 5)) << "last byte 0x" << std::hex << int(last);
    }
}

TEST(XlateTableTest, EveryPairIsTranslatedIndependently)
{
    auto table = MakeTable("scramble", Scramble);
    std::vector<unsigned char> buffer(2 * 65536);
    for (int pair = 0; pair < 65536; ++pair) {
        // Lays out the 65536 possible pairs, low byte first: pair 0x1234 becomes 0x34 followed by
        // 0x12. Each half must come out as if it had been translated alone.
        buffer[2 * pair] = static_cast<unsigned char>(pair);
        buffer[2 * pair + 1] = static_cast<unsigned char>(pair >> 8);
    }
    table->Translate(buffer.data(), static_cast<int>(buffer.size()));
    // Mismatches are counted and reported once, so a broken table gives one failure and not
    // thousands.
    int wrong = 0;
    for (int pair = 0; pair < 65536; ++pair)
        if (buffer[2 * pair] != Scramble(pair & 0xFF) || buffer[2 * pair + 1] != Scramble(pair >> 8))
            ++wrong;
    EXPECT_EQ(0, wrong);
}

TEST(XlateTableTest, NegativeLengthDoesNothing)
{
    auto table = MakeTable("scramble", Scramble);
    unsigned char buffer[] = {1, 2, 3};
    // Read as an unsigned number, -3 would be a huge length and the call would run far past these
    // three bytes.
    table->Translate(buffer, -3);
    EXPECT_EQ(1, buffer[0]);
    EXPECT_EQ(2, buffer[1]);
    EXPECT_EQ(3, buffer[2]);
}

TEST(XlateTableListTest, KeepsAppendOrderAndFindsFirstOfAName)
{
    CXlateTableList list;
    EXPECT_EQ(nullptr, list.First());
    EXPECT_EQ(nullptr, list.FindByName("A"));
    list.Append(MakeTable("A", Identity));
    // A null table is dropped without leaving a gap, as the names collected below show.
    list.Append(nullptr);
    list.Append(MakeTable("B", Identity));
    list.Append(MakeTable("A", Scramble));

    std::vector<std::string> names;
    // The limit of 10 names ends the walk even if the links form a circle, so a broken list fails
    // the comparison and does not hang.
    for (const CXlateTable* table = list.First(); table && names.size() < 10; table = CXlateTableList::Next(table))
        names.push_back(table->GetName());
    EXPECT_EQ((std::vector<std::string>{"A", "B", "A"}), names);

    // Two tables are called "A", so the pointer is compared: the name alone could not tell the
    // first from the last.
    EXPECT_EQ(list.First(), list.FindByName("A"));
    EXPECT_EQ(CXlateTableList::Next(list.First()), list.FindByName("B"));
    EXPECT_EQ(nullptr, list.FindByName("a"));
    EXPECT_EQ(nullptr, list.FindByName("A "));
    EXPECT_EQ(nullptr, list.FindByName(""));
    EXPECT_EQ(nullptr, list.FindByName(nullptr));
}

class XlateTableLoadTest : public testing::Test {
protected:
    void Define(int index, const char* name, const std::string& ascii, const std::string& ebcdic)
    {
        m_store.SetString(("Xlate." + std::to_string(index) + ".name").c_str(), name);
        m_store.SetString(("Xlate." + std::to_string(index) + ".asc.mappings").c_str(), ascii.c_str());
        m_store.SetString(("Xlate." + std::to_string(index) + ".ebc.mappings").c_str(), ebcdic.c_str());
        // The count follows the latest call, so indexes must be defined in rising order for it to
        // cover them. Defining an index again replaces its strings.
        m_store.SetInt("Xlate.count", index + 1);
    }

    CPropertyStore m_store;
};

TEST_F(XlateTableLoadTest, NeedsAtLeast256FieldsAndUsesTheFirst256)
{
    struct Case {
        int fields;
        bool built;
    };
    const Case cases[] = {{0, false}, {1, false}, {255, false}, {256, true}, {257, true}, {300, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fields << " fields");
        Define(0, "T", Mappings(c.fields, ScrambleField), Mappings(c.fields, ScrambleField));
        auto table = LoadXlateTable(m_store, 0, false);
        // Fatal on a mismatch, so the null check after it skips just the cases that expect no
        // table.
        ASSERT_EQ(c.built, table != nullptr);
        if (!table)
            continue;
        EXPECT_STREQ("T", table->GetName());
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(Scramble(i), TranslateOne(*table, static_cast<unsigned char>(i))) << "byte " << i;
    }
}

TEST_F(XlateTableLoadTest, FieldGivesLow8BitsOfItsDecimalValue)
{
    struct Case {
        const char* field;
        unsigned char expected;
    };
    // Byte i is translated through field i, so a position in this list is also the byte tested.
    // 300 gives 300 - 256 = 44 and -1 gives 255. Text behind the digits is ignored, and a field
    // with no number gives 0. The empty field still counts: were it skipped, "+7" would answer for
    // byte 8 and not for byte 9.
    const Case cases[] = {
        {"300", 44}, {"256", 0}, {"255", 255}, {"-1", 255}, {"65", 65},
        {" 66", 66}, {"12x", 12}, {"abc", 0}, {"", 0}, {"+7", 7},
    };
    // Filling up with "0" brings the list to the 256 fields a table needs, whatever the number of
    // cases.
    std::vector<std::string> fields(256, "0");
    for (size_t i = 0; i < std::size(cases); ++i)
        fields[i] = cases[i].field;
    Define(0, "T", Join(fields), Join(fields));
    auto table = LoadXlateTable(m_store, 0, false);
    ASSERT_NE(nullptr, table);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].expected, TranslateOne(*table, static_cast<unsigned char>(i)))
            << "field '" << cases[i].field << "'";
}

TEST_F(XlateTableLoadTest, CodeSetChoosesTheMappings)
{
    Define(0, "T1", Mappings(256, IdentityField), Mappings(256, ScrambleField));
    auto ascii = LoadXlateTable(m_store, 0, false);
    auto ebcdic = LoadXlateTable(m_store, 0, true);
    ASSERT_NE(nullptr, ascii);
    ASSERT_NE(nullptr, ebcdic);
    EXPECT_STREQ("T1", ebcdic->GetName());
    EXPECT_EQ('A', TranslateOne(*ascii, 'A'));
    EXPECT_EQ(Scramble('A'), TranslateOne(*ebcdic, 'A'));
}

TEST_F(XlateTableLoadTest, MissingIndexGivesNoTable)
{
    EXPECT_EQ(nullptr, LoadXlateTable(m_store, 0, false));
    EXPECT_EQ(nullptr, LoadXlateTable(m_store, 5, true));
}

// The mappings are read into 2048 characters: a last map field that reaches
// past them would be cut to another value, so no table is built; fields past
// the 256th may be cut freely.
TEST_F(XlateTableLoadTest, MappingsCutInsideTheMapGiveNoTable)
{
    std::vector<std::string> fields(256, "7");
    // The first 255 fields take 510 characters with their semicolons, so this one starts inside
    // the 2048 and its digits 123 lie beyond them. Cut there, it would read as 0, a wrong value
    // that nothing else would reveal.
    fields[255] = std::string(2000, '0') + "123";
    Define(0, "cut", Join(fields), Join(fields));
    EXPECT_EQ(nullptr, LoadXlateTable(m_store, 0, false));

    fields[255] = "123";
    // Now the 256 map fields end at character 513, and the cut falls in the surplus field, which
    // the map does not use.
    fields.push_back(std::string(3000, '9'));
    Define(0, "long tail", Join(fields), Join(fields));
    auto table = LoadXlateTable(m_store, 0, false);
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(123, TranslateOne(*table, 255));
    EXPECT_EQ(7, TranslateOne(*table, 254));
}

std::vector<std::string> Names(const CXlateTableList& list)
{
    std::vector<std::string> names;
    for (const CXlateTable* table = list.First(); table && names.size() < 10; table = CXlateTableList::Next(table))
        names.push_back(table->GetName());
    return names;
}

TEST_F(XlateTableLoadTest, ListsHoldTheFormsThatCouldBeBuiltInIndexOrder)
{
    Define(0, "T0", Mappings(256, IdentityField), Mappings(256, IdentityField));
    Define(1, "T1", Mappings(255, IdentityField), Mappings(256, ScrambleField));
    Define(2, "T2", Mappings(256, ScrambleField), Mappings(10, IdentityField));
    Define(3, "T3", Mappings(256, ScrambleField), Mappings(256, IdentityField));
    // Define(3, ...) has just set the count to 4. Lowering it to 3 leaves T3 outside although its
    // strings are complete. Of the rest, T1 lacks one ASCII field and T2 most of its EBCDIC
    // fields, so each appears in one list.
    m_store.SetInt("Xlate.count", 3);

    CXlateTableList asciiList;
    CXlateTableList ebcdicList;
    LoadXlateTables(m_store, asciiList, ebcdicList);
    EXPECT_EQ((std::vector<std::string>{"T0", "T2"}), Names(asciiList));
    EXPECT_EQ((std::vector<std::string>{"T0", "T1"}), Names(ebcdicList));
}

class FindXlateTableTest : public testing::Test {
protected:
    // "T1" exists in both lists with different maps, and each list also has a name that the other
    // lacks, which makes a fallback visible.
    void SetUp() override
    {
        m_ascii.Append(MakeTable("T1", Identity));
        m_ascii.Append(MakeTable("ascii only", Identity));
        m_ebcdic.Append(MakeTable("T1", Scramble));
        m_ebcdic.Append(MakeTable("ebcdic only", Scramble));
    }

    CXlateTableList m_ascii;
    CXlateTableList m_ebcdic;
};

TEST_F(FindXlateTableTest, EachCodeSetFindsItsOwnForm)
{
    const CXlateTable* ascii = FindXlateTable(m_ascii, m_ebcdic, "T1", false);
    const CXlateTable* ebcdic = FindXlateTable(m_ascii, m_ebcdic, "T1", true);
    EXPECT_EQ(m_ascii.FindByName("T1"), ascii);
    EXPECT_EQ(m_ebcdic.FindByName("T1"), ebcdic);
    ASSERT_NE(nullptr, ascii);
    ASSERT_NE(nullptr, ebcdic);
    EXPECT_NE(ascii, ebcdic);
}

TEST_F(FindXlateTableTest, AsciiFallsBackToEbcdicFormButNotTheOtherWay)
{
    EXPECT_EQ(m_ebcdic.FindByName("ebcdic only"), FindXlateTable(m_ascii, m_ebcdic, "ebcdic only", false));
    // Without this check the line above would also pass if both lookups gave null.
    EXPECT_NE(nullptr, FindXlateTable(m_ascii, m_ebcdic, "ebcdic only", false));
    EXPECT_EQ(nullptr, FindXlateTable(m_ascii, m_ebcdic, "ascii only", true));
}

TEST_F(FindXlateTableTest, NamesCompareExactly)
{
    for (bool ebcdic : {false, true}) {
        EXPECT_EQ(nullptr, FindXlateTable(m_ascii, m_ebcdic, "t1", ebcdic));
        EXPECT_EQ(nullptr, FindXlateTable(m_ascii, m_ebcdic, "T", ebcdic));
        EXPECT_EQ(nullptr, FindXlateTable(m_ascii, m_ebcdic, "", ebcdic));
        EXPECT_EQ(nullptr, FindXlateTable(m_ascii, m_ebcdic, nullptr, ebcdic));
    }
    // No table had an empty name until now, which is why the loop found none. With one present,
    // the empty name matches like any other, here through the fallback from ASCII to EBCDIC.
    m_ebcdic.Append(MakeTable("", Identity));
    EXPECT_EQ(m_ebcdic.FindByName(""), FindXlateTable(m_ascii, m_ebcdic, "", false));
    EXPECT_NE(nullptr, m_ebcdic.FindByName(""));
}

} // namespace
