#pragma once

// The hex dump lines of the capture file, kept apart from the capture thread
// so that the formatting can be checked without a thread or a file.

constexpr int kCaptureBytesPerLine = 32;
// Offset (up to 8 hex digits and ": "), 32 hex pairs, 8 group blanks, 32 text characters, LF.
constexpr int kCaptureDumpLineSize = 128;

// Writes the dump line of the bytes at offset into line (kCaptureDumpLineSize
// bytes; no terminator): "%06X: ", 32 positions of two hex digits or two
// blanks with a blank after every fourth, one text character per byte (the
// byte, or its EBCDIC to ASCII translation when ebcdic is set, when it lies
// in 0x20 to 0x7E, else '.'), LF. Returns the line's length; 0 when offset is
// outside 0 .. length - 1.
int FormatCaptureDumpLine(const unsigned char* data, int length, int offset, bool ebcdic, char* line);
