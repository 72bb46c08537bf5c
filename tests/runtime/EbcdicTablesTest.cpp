/*
 * Checks the tables and filters that convert between ASCII and EBCDIC, byte by byte and over whole
 * buffers. The conversions work in place, so the tests fill a buffer, convert it and compare the
 * same memory afterwards. Fixed pairs pin down single codes, while loops over the byte values
 * check properties of the tables as a whole: the repeated upper half, the round trip and distinct
 * codes. Where a single-byte function and a buffer function exist for the same job, both are held
 * to the same expected value.
 */
#include "runtime/EbcdicTables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Index i holds the value i, so after an in-place conversion element i is the result for input i
// and no second table is needed.
Bytes AllBytes()
{
    Bytes bytes(256);
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int i = 0; i < 256; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    return bytes;
}

struct ByteCase {
    unsigned char input;
    unsigned char expected;
};

TEST(EbcdicTablesTest, EbcdicLettersDigitsAndBlankBecomeAscii)
{
    unsigned char buffer[] = {0xC1, 0x81, 0xF0, 0x40};
    EbcdicToAscii(buffer, sizeof buffer);
    // The buffer has no terminating NUL, so the four bytes are compared by length and not as a
    // string.
    EXPECT_EQ(0, memcmp(buffer, "Aa0 ", 4));
}

TEST(EbcdicTablesTest, AsciiToEbcdicFollowsCodePage037WithItsOwnDifferences)
{
    const ByteCase cases[] = {
        // Code page 037.
        {'A', 0xC1}, {'a', 0x81}, {'0', 0xF0}, {' ', 0x40}, {'\n', 0x25}, {'\t', 0x05},
        {'[', 0xBA}, {']', 0xBB}, {'^', 0xB0}, {'|', 0x4F}, {'!', 0x5A}, {'~', 0xA1},
        {0x7F, 0x07}, {0x04, 0x37},
        // Where the table departs from code page 037.
        {0x1C, 0x22}, {0x1E, 0x35}, {0xDB, 0xAD}, {0xDD, 0xBD}, {0xDE, 0x5F},
        // The upper half repeats the lower half.
        {0xC1, 0xC1}, {0x9C, 0x22}, {0x8A, 0x25}, {0xFF, 0x07}, {0x80, 0x00},
    };
    for (const ByteCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "input 0x" << std::hex << int(c.input));
        EXPECT_EQ(c.expected, AsciiToEbcdicByte(c.input));
        unsigned char buffer = c.input;
        AsciiToEbcdic(&buffer, 1);
        EXPECT_EQ(c.expected, buffer);
    }
}

TEST(EbcdicTablesTest, UpperHalfOfAsciiToEbcdicRepeatsLowerHalfExceptThreeBytes)
{
    for (int value = 0x80; value <= 0xFF; ++value) {
        // These three codes have their own entries: 0xDB gives 0xAD, while its lower-half partner
        // 0x5B, the '[', gives 0xBA.
        if (value == 0xDB || value == 0xDD || value == 0xDE)
            continue;
        EXPECT_EQ(AsciiToEbcdicByte(static_cast<unsigned char>(value - 0x80)),
                  AsciiToEbcdicByte(static_cast<unsigned char>(value)))
            << "input 0x" << std::hex << value;
    }
}

TEST(EbcdicTablesTest, EbcdicToAsciiGivesFixedValuesOutsideAscii)
{
    // Several EBCDIC codes share one ASCII result, such as 0x5F and 0xB0, which both give 0x5E.
    // That lets both the plain and the upper-half bracket codes come back as the same character,
    // but it means EBCDIC to ASCII cannot be undone in general.
    const ByteCase cases[] = {
        {0x25, 0x0A}, {0x05, 0x09}, {0x15, 0x1A}, {0x04, 0x1A}, {0x22, 0x1C}, {0x35, 0x1E},
        {0x5F, 0x5E}, {0xB0, 0x5E}, {0xAD, 0x5B}, {0xBA, 0x5B}, {0xBD, 0x5D}, {0xBB, 0x5D},
        {0x4A, 0x9B}, {0xA1, 0x7E}, {0xE0, 0x5C}, {0xFF, 0xFF}, {0x00, 0x00},
    };
    for (const ByteCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "input 0x" << std::hex << int(c.input));
        EXPECT_EQ(c.expected, EbcdicToAsciiByte(c.input));
        unsigned char buffer = c.input;
        EbcdicToAscii(&buffer, 1);
        EXPECT_EQ(c.expected, buffer);
    }
}

// Every ASCII byte survives the trip there and back, including the control
// codes whose EBCDIC codes depart from code page 037; an upper-half byte comes
// back without its top bit.
TEST(EbcdicTablesTest, AsciiRoundTripsThroughEbcdic)
{
    Bytes buffer = AllBytes();
    AsciiToEbcdic(buffer.data(), static_cast<int>(buffer.size()));
    EbcdicToAscii(buffer.data(), static_cast<int>(buffer.size()));
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(i & 0x7F, buffer[i]) << "input 0x" << std::hex << i;
}

TEST(EbcdicTablesTest, AsciiToEbcdicGivesDistinctCodesForAscii)
{
    // Indexed by EBCDIC code. If two ASCII bytes shared a code, one of them could not survive the
    // round trip.
    bool seen[256] = {};
    for (int i = 0; i < 0x80; ++i) {
        unsigned char code = AsciiToEbcdicByte(static_cast<unsigned char>(i));
        EXPECT_FALSE(seen[code]) << "input 0x" << std::hex << i;
        seen[code] = true;
    }
}

TEST(EbcdicTablesTest, LengthOfZeroOrLessLeavesBufferAlone)
{
    using Function = void (*)(void*, int);
    const Function functions[] = {AsciiToEbcdic, EbcdicToAscii, FilterAsciiPrintable, FilterEbcdicPrintable};
    for (Function function : functions) {
        for (int length : {0, -1, -256}) {
            // Each of the four functions would alter at least one of these bytes if it ran: 0x01
            // is blanked by both filters, 0x81 becomes 'a' in ASCII, and 0xFF becomes 0x07 in
            // EBCDIC.
            unsigned char buffer[] = {0x01, 0x81, 0xFF};
            function(buffer, length);
            EXPECT_EQ(0x01, buffer[0]);
            EXPECT_EQ(0x81, buffer[1]);
            EXPECT_EQ(0xFF, buffer[2]);
        }
    }
}

TEST(EbcdicTablesTest, FilterAsciiPrintableBlanksEverythingOutsideBlankToTilde)
{
    const ByteCase cases[] = {
        {'\t', ' '}, {'\r', ' '}, {'\n', ' '}, {0x80, ' '}, {0x00, ' '}, {0x1F, ' '},
        {0x7F, ' '}, {0xFF, ' '}, {0x20, 0x20}, {'~', '~'}, {'A', 'A'}, {'!', '!'},
    };
    for (const ByteCase& c : cases) {
        unsigned char buffer = c.input;
        FilterAsciiPrintable(&buffer, 1);
        EXPECT_EQ(c.expected, buffer) << "input 0x" << std::hex << int(c.input);
    }
}

TEST(EbcdicTablesTest, FilterEbcdicPrintableKeepsExactlyThePrintableSet)
{
    // Both ends of each range are included. A change to the printable set has to be made here and
    // in the runtime code together.
    const int ranges[][2] = {
        {0x40, 0x40}, {0x4A, 0x50}, {0x5A, 0x61}, {0x6A, 0x6F}, {0x79, 0x7F}, {0x81, 0x89},
        {0x91, 0x99}, {0xA1, 0xA9}, {0xC0, 0xC9}, {0xD0, 0xD9}, {0xE0, 0xE9}, {0xF0, 0xF9},
    };
    bool printable[256] = {};
    for (const auto& range : ranges)
        for (int value = range[0]; value <= range[1]; ++value)
            printable[value] = true;

    Bytes buffer = AllBytes();
    FilterEbcdicPrintable(buffer.data(), static_cast<int>(buffer.size()));
    for (int i = 0; i < 256; ++i) {
        SCOPED_TRACE(testing::Message() << "input 0x" << std::hex << i);
        // The predicate and the filter are checked against the same array, so they cannot drift
        // apart unnoticed.
        EXPECT_EQ(printable[i], IsEbcdicPrintable(static_cast<unsigned char>(i)));
        // The replacement is the ASCII blank, not the EBCDIC one.
        EXPECT_EQ(printable[i] ? i : 0x20, buffer[i]);
    }
}

} // namespace
