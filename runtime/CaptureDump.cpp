/*
 * Turns a stretch of bytes into one dump line of offset, hex pairs and text, written straight into
 * the caller's buffer. A caller covers longer data by stepping the offset.
 */
#include "runtime/CaptureDump.h"

#include <algorithm>
#include <cstdio>

#include "runtime/EbcdicTables.h"

namespace {

char DumpCharacter(unsigned char value, bool ebcdic)
{
    unsigned char shown = ebcdic ? EbcdicToAsciiByte(value) : value;
    return (shown >= 0x20 && shown <= 0x7E) ? static_cast<char>(shown) : '.';
}

}  // namespace

int FormatCaptureDumpLine(const unsigned char* data, int length, int offset, bool ebcdic, char* line)
{
    static const char kHex[] = "0123456789ABCDEF";
    if (!data || !line || offset < 0 || offset >= length)
        return 0;
    // With 40 bytes and offset 32 the count is 8. The loop still walks all 32 positions and pads
    // the other 24, so the text column stays aligned.
    int count = std::min(kCaptureBytesPerLine, length - offset);
    int used = snprintf(line, kCaptureDumpLineSize, "%06X: ", static_cast<unsigned>(offset));
    for (int i = 0; i < kCaptureBytesPerLine; ++i) {
        if (i < count) {
            unsigned char value = data[offset + i];
            line[used++] = kHex[value >> 4];
            line[used++] = kHex[value & 0x0F];
        } else {
            line[used++] = ' ';
            line[used++] = ' ';
        }
        if (i % 4 == 3)
            line[used++] = ' ';
    }
    for (int i = 0; i < count; ++i)
        line[used++] = DumpCharacter(data[offset + i], ebcdic);
    line[used++] = '\n';
    return used;
}
