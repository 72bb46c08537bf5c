#pragma once

// The built-in translation between ASCII and EBCDIC (code page 037 with a few
// deliberate differences) and the filters that blank unprintable bytes. The
// tables are constant, so any thread may call these.

// Translate `length` bytes in place; a length of 0 or less does nothing.
void AsciiToEbcdic(void* buffer, int length);
void EbcdicToAscii(void* buffer, int length);

// Every byte outside 0x20 to 0x7E becomes a blank (0x20).
void FilterAsciiPrintable(void* buffer, int length);
// Every byte outside the EBCDIC printable set becomes 0x20 (not the EBCDIC
// blank 0x40).
void FilterEbcdicPrintable(void* buffer, int length);

// One byte through the built-in tables, for callers that translate a
// character at a time.
unsigned char AsciiToEbcdicByte(unsigned char value);
unsigned char EbcdicToAsciiByte(unsigned char value);
bool IsEbcdicPrintable(unsigned char value);
