// libFuzzer target: relayed bytes of any content formatted as capture-file
// dump lines, which must show exactly those bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "FuzzCheck.h"
#include "runtime/CaptureDump.h"
#include "runtime/EbcdicTables.h"

namespace {

// Accepts upper-case digits only, so a dump written in lower case fails in CheckLine.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char Shown(unsigned char value, bool ebcdic)
{
    // The range test applies to the translated character, so an EBCDIC byte is judged by what it
    // stands for in ASCII.
    unsigned char shown = ebcdic ? EbcdicToAsciiByte(value) : value;
    return shown >= 0x20 && shown <= 0x7E ? static_cast<char>(shown) : '.';
}

// Reads one dump line back: offset, hex pairs and blanks, the text column.
void CheckLine(const unsigned char* data, int length, int offset, bool ebcdic, const char* line, int used)
{
    // The last line may hold fewer bytes than a full one.
    int count = length - offset < kCaptureBytesPerLine ? length - offset : kCaptureBytesPerLine;
    char prefix[16];
    int prefixLength = snprintf(prefix, sizeof prefix, "%06X: ", static_cast<unsigned>(offset));
    // Prefix, two characters for each byte slot, a blank after every fourth slot, one text
    // character per real byte, and the newline. A short line keeps the full hex width and only its
    // text column shrinks.
    FUZZ_CHECK(used == prefixLength + 2 * kCaptureBytesPerLine + kCaptureBytesPerLine / 4 + count + 1);
    FUZZ_CHECK(used <= kCaptureDumpLineSize);
    FUZZ_CHECK(memcmp(line, prefix, static_cast<size_t>(prefixLength)) == 0);
    const char* p = line + prefixLength;
    for (int i = 0; i < kCaptureBytesPerLine; ++i, p += 2) {
        if (i < count) {
            FUZZ_CHECK(HexValue(p[0]) >= 0 && HexValue(p[1]) >= 0);
            // The pair "41" must stand for 4 * 16 + 1 = 65.
            FUZZ_CHECK(HexValue(p[0]) * 16 + HexValue(p[1]) == data[offset + i]);
        } else {
            FUZZ_CHECK(p[0] == ' ' && p[1] == ' ');
        }
        // The group blank is there even where the slots are empty, so p always ends up at the
        // start of the text column.
        if (i % 4 == 3) {
            FUZZ_CHECK(p[2] == ' ');
            ++p;
        }
    }
    for (int i = 0; i < count; ++i)
        FUZZ_CHECK(p[i] == Shown(data[offset + i], ebcdic));
    // The newline is the last character counted in the returned length.
    FUZZ_CHECK(p[count] == '\n' && p + count + 1 == line + used);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 20))
        return 0;
    // The first byte only selects the character set and is not dumped. Input of one byte gives
    // length 0, which skips the loop and leaves just the two offset checks at the end.
    bool ebcdic = (data[0] & 1) != 0;
    const unsigned char* bytes = data + 1;
    int length = static_cast<int>(size - 1);
    // One extra byte past the longest line shows a write beyond it.
    char line[kCaptureDumpLineSize + 1];
    for (int offset = 0; offset < length; offset += kCaptureBytesPerLine) {
        // Set again for each line, so that a failure points to the call that overwrote it.
        line[kCaptureDumpLineSize] = 'Z';
        int used = FormatCaptureDumpLine(bytes, length, offset, ebcdic, line);
        FUZZ_CHECK(line[kCaptureDumpLineSize] == 'Z');
        CheckLine(bytes, length, offset, ebcdic, line, used);
    }
    // An offset at the end or before the start has no byte to show and must give 0.
    FUZZ_CHECK(FormatCaptureDumpLine(bytes, length, length, ebcdic, line) == 0);
    FUZZ_CHECK(FormatCaptureDumpLine(bytes, length, -1, ebcdic, line) == 0);
    return 0;
}
