#pragma once
#include <cstddef>

// Operands of translation-table entries and reconnect strings: literal
// characters, "%%" for a percent sign and "%hh" for a byte in hexadecimal.

enum TableOperandMode {
    TABLE_OPERAND_ASCII = 0,   // literal characters stay as they are
    TABLE_OPERAND_EBCDIC = 1,  // literal characters go through the built-in ASCII to EBCDIC table
};

// Decodes the operand text into bytes; writes at most `capacity` bytes and
// returns the number written. "%%" is a literal '%'; '%' followed by another
// character starts a two-digit hexadecimal byte (digits 0-9, A-Z and a-z count
// 0..35, other characters 0, each step x16 modulo 256); a byte still
// incomplete when the next '%' or the end of the text comes is emitted as it
// stands; a '%' that ends the text is a literal. Hexadecimal bytes are never
// translated.
int DecodeTableOperand(unsigned char* output, size_t capacity, const char* text, int mode);

// The four bytes of one table entry "from=to".
struct TableEntryBytes {
    unsigned char asciiSource = 0;
    unsigned char asciiTarget = 0;
    unsigned char ebcdicSource = 0;
    unsigned char ebcdicTarget = 0;
};

// Longest entry text that is read; the rest is cut off.
constexpr size_t kMaxTableEntryLength = 63;

// Splits the entry (cut to kMaxTableEntryLength characters) at its first '='
// and decodes each side in both modes; every decoding must give exactly one
// byte. 1 on success, 0 on a format error.
int ParseTableEntry(const char* text, TableEntryBytes* bytes);
