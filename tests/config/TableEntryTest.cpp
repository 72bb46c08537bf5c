/*
 * Checks how table entries of the form source=target turn into bytes, in both an ASCII and an
 * EBCDIC reading. Decode and E are the shared helpers: the first wraps DecodeTableOperand with a
 * fixed buffer, the second supplies the translated byte a case expects. The operand tests settle
 * the rules for literals and percent codes, and the entry tests build on them by splitting a text
 * into two operands.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/TableEntry.h"
#include "runtime/EbcdicTables.h"

namespace {

std::vector<int> Decode(const char* text, int mode)
{
    unsigned char bytes[64];
    int count = DecodeTableOperand(bytes, sizeof bytes, text, mode);
    // The returned count sets the length, so a zero byte, as "%g!" yields, stays in the result
    // instead of ending it.
    return std::vector<int>(bytes, bytes + count);
}

int E(char c)
{
    return AsciiToEbcdicByte(static_cast<unsigned char>(c));
}

struct DecodeCase {
    const char* text;
    std::vector<int> ascii;
    std::vector<int> ebcdic;
};

TEST(DecodeTableOperandTest, DecodesLiteralsPercentAndHexBytes)
{
    // Digits run on past 'f': 'z' counts 35, so "%zz" is 35 * 16 + 35 = 595, which a byte keeps as
    // 83.
    const DecodeCase cases[] = {
        {"a", {'a'}, {E('a')}},
        {"ab", {'a', 'b'}, {E('a'), E('b')}},
        {"", {}, {}},
        {"%41", {0x41}, {0x41}},           // hexadecimal bytes are never translated
        {"%ff", {0xFF}, {0xFF}},
        {"%%", {'%'}, {E('%')}},          // a literal percent sign
        {"%4", {0x04}, {0x04}},           // incomplete at the end: emitted as it stands
        {"%4%41", {0x04, 0x41}, {0x04, 0x41}},  // incomplete before the next '%'
        {"%41x", {0x41, 'x'}, {0x41, E('x')}},
        {"%zz", {(35 * 16 + 35) % 256}, {(35 * 16 + 35) % 256}},
        {"%g!", {(16 * 16) % 256}, {(16 * 16) % 256}},  // '!' is a digit worth nothing
        {"%", {'%'}, {E('%')}},           // a '%' that ends the text is a literal
        {"a%", {'a', '%'}, {E('a'), E('%')}},
    };
    for (const DecodeCase& c : cases) {
        EXPECT_EQ(Decode(c.text, TABLE_OPERAND_ASCII), c.ascii) << c.text;
        EXPECT_EQ(Decode(c.text, TABLE_OPERAND_EBCDIC), c.ebcdic) << c.text;
    }
}

TEST(DecodeTableOperandTest, NeverWritesPastTheCapacity)
{
    unsigned char bytes[8];
    memset(bytes, 0xEE, sizeof bytes);
    EXPECT_EQ(DecodeTableOperand(bytes, 3, "abcdef%41", TABLE_OPERAND_ASCII), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 3), "abc");
    for (size_t i = 3; i < sizeof bytes; ++i)
        EXPECT_EQ(bytes[i], 0xEE) << i;
    // Capacity 0 must leave even the first byte alone, so it still holds the 'a' of the call
    // before.
    EXPECT_EQ(DecodeTableOperand(bytes, 0, "abc", TABLE_OPERAND_ASCII), 0);
    EXPECT_EQ(bytes[0], 'a');
}

struct EntryCase {
    const char* text;
    int valid;
    TableEntryBytes bytes;
};

TEST(ParseTableEntryTest, SplitsAtTheFirstEqualsSignAndNeedsOneByteEachSide)
{
    const std::string tooLong = "a=" + std::string(70, 'b');
    // The split works on the undecoded text: "a==" leaves "=" as the target, while an equals sign
    // written as "%3D" does not separate anything.
    const EntryCase cases[] = {
        {"%41=%42", 1, {0x41, 0x42, 0x41, 0x42}},
        {"a=b", 1, {'a', 'b', static_cast<unsigned char>(E('a')), static_cast<unsigned char>(E('b'))}},
        {"%%=x", 1, {'%', 'x', static_cast<unsigned char>(E('%')), static_cast<unsigned char>(E('x'))}},
        {"a==", 1, {'a', '=', static_cast<unsigned char>(E('a')), static_cast<unsigned char>(E('='))}},
        {"%3D=%00", 1, {0x3D, 0x00, 0x3D, 0x00}},
        {"ab=c", 0, {}},
        {"a=bc", 0, {}},
        {"a", 0, {}},
        {"=a", 0, {}},
        {"a=", 0, {}},
        {tooLong.c_str(), 0, {}},
    };
    for (const EntryCase& c : cases) {
        TableEntryBytes bytes;
        // A marker set before the call, so that a refused entry which still writes this field is
        // noticed.
        bytes.asciiSource = 0x5A;
        EXPECT_EQ(ParseTableEntry(c.text, &bytes), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(bytes.asciiSource, c.bytes.asciiSource) << c.text;
            EXPECT_EQ(bytes.asciiTarget, c.bytes.asciiTarget) << c.text;
            EXPECT_EQ(bytes.ebcdicSource, c.bytes.ebcdicSource) << c.text;
            EXPECT_EQ(bytes.ebcdicTarget, c.bytes.ebcdicTarget) << c.text;
        } else {
            EXPECT_EQ(bytes.asciiSource, 0x5A) << "a failed entry leaves the output alone: " << c.text;
        }
    }
}

}  // namespace
