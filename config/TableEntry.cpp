/*
 * Turns the text of a translation-table entry into bytes. ParseTableEntry copies the text into a
 * bounded buffer, cuts it at the first '=' and gives each half to DecodeSide, which runs
 * DecodeTableOperand once per mode. The results gather in a local struct, so the caller's bytes
 * change only when all four decodings succeed.
 */
#include "config/TableEntry.h"

#include <cstdio>
#include <cstring>

#include "runtime/EbcdicTables.h"
#include "runtime/TextUtil.h"

namespace {

// Collects decoded bytes without ever writing past the capacity.
struct ByteSink {
    unsigned char* output;
    size_t capacity;
    size_t used = 0;

    void Put(unsigned char byte)
    {
        if (used < capacity)
            output[used++] = byte;
    }
};

}  // namespace

int DecodeTableOperand(unsigned char* output, size_t capacity, const char* text, int mode)
{
    ByteSink sink{output, capacity};
    bool inHex = false;
    int hexDigits = 0;
    unsigned hexValue = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        char c = *p;
        if (c == '%') {
            // A new '%' ends an unfinished byte: "%4%41" gives 0x04 and then 0x41.
            if (inHex)
                sink.Put(static_cast<unsigned char>(hexValue));
            inHex = false;
            if (p[1] == '%') {
                // Skips the second '%', so that the pair falls through as one literal and is
                // translated like other literals.
                ++p;
            } else if (p[1] != '\0') {
                inHex = true;
                hexDigits = 0;
                hexValue = 0;
                continue;
            }
        } else if (inHex) {
            // With "%ZZ" the value goes from 35 to 35 * 16 + 35 = 595, which wraps to 83.
            hexValue = (hexValue * 16 + static_cast<unsigned>(HexDigitValue(c))) % 256;
            if (++hexDigits == 2) {
                sink.Put(static_cast<unsigned char>(hexValue));
                inHex = false;
            }
            continue;
        }
        unsigned char literal = static_cast<unsigned char>(c);
        sink.Put(mode == TABLE_OPERAND_EBCDIC ? AsciiToEbcdicByte(literal) : literal);
    }
    if (inHex)
        sink.Put(static_cast<unsigned char>(hexValue));
    return static_cast<int>(sink.used);
}

namespace {

// Decodes one side in both modes; true when each gives exactly one byte.
bool DecodeSide(const char* text, unsigned char* ascii, unsigned char* ebcdic)
{
    // Each decoded byte uses up at least one character, so an entry's side always fits and a count
    // of 1 is never the result of truncation.
    unsigned char bytes[kMaxTableEntryLength + 1];
    if (DecodeTableOperand(bytes, sizeof bytes, text, TABLE_OPERAND_ASCII) != 1)
        return false;
    *ascii = bytes[0];
    if (DecodeTableOperand(bytes, sizeof bytes, text, TABLE_OPERAND_EBCDIC) != 1)
        return false;
    *ebcdic = bytes[0];
    return true;
}

}  // namespace

int ParseTableEntry(const char* text, TableEntryBytes* bytes)
{
    char entry[kMaxTableEntryLength + 1];
    snprintf(entry, sizeof entry, "%s", text);
    char* equals = strchr(entry, '=');
    if (!equals)
        return 0;
    *equals = '\0';
    TableEntryBytes decoded;
    if (!DecodeSide(entry, &decoded.asciiSource, &decoded.ebcdicSource) ||
        !DecodeSide(equals + 1, &decoded.asciiTarget, &decoded.ebcdicTarget))
        return 0;
    *bytes = decoded;
    return 1;
}
