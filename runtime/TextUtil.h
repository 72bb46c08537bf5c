#pragma once
#include <cstddef>
#include <cstdint>

// Small text routines shared by every subsystem. None keeps state, so any
// thread may call them.

// Copies the text, writing each CR LF pair as a single LF (a lone CR stays).
// The output must hold strlen(text) + 1 bytes.
void ConvertCrLf(char* output, const char* text);

// The value of one digit: '0'-'9' are 0..9, 'A'-'Z' and 'a'-'z' are 10..35,
// anything else 0.
int HexDigitValue(char c);

// Converts pairs of digits (valued as by HexDigitValue) to bytes modulo 256;
// an odd last digit gives digit x 16.
// Never writes more than `capacity` bytes; returns the number of bytes written.
int HexToBytes(unsigned char* output, size_t capacity, const char* hex);

// 1 when the last suffixLength characters of name equal the suffix (ignoring
// case when caseSensitive is 0); 0 when the name is shorter.
int EndsWith(const char* name, const char* suffix, int suffixLength, int caseSensitive);

// The format with i, or with i and j when j is not -1 ("Host.%d.label",
// "Proxy.%d.hostservice.%d.label"), cut to the capacity; returns output.
char* FormatKey(const char* format, int i, int j, char* output, size_t capacity);

// Local time "%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d"; time 0 gives "". Returns output.
char* FormatTime(int64_t secondsSince1970, char* output, size_t size);

// prefix, the current local time with milliseconds
// ("%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d.%3.3d"), suffix; null prefix or suffix
// count as empty; cut to the size. Returns output.
char* FormatTimestamp(const char* prefix, const char* suffix, char* output, size_t size);

// The strsep rules: returns the text at *position cut at the first delimiter
// (replaced by NUL, *position moves past it); *position becomes null when no
// delimiter is left; a null *position gives null.
char* NextField(const char* delimiters, char** position);

// Splits text (modified in place) into fields. *count gives the array's
// capacity on entry; at most capacity - 1 fields are stored, the entry after
// the last is set to null and *count becomes the number stored. A null text
// gives 0 fields, an empty text one empty field.
void SplitFields(char* text, char** fields, int* count, const char* delimiters);
void SplitBySemicolon(char* text, char** fields, int* count);

// Checks "host:port": a dotted quad (each part at most 255, normalised so that
// leading zeros vanish) or, when namesAllowed, a host name; the port is digits
// only (empty gives 0; a value of 1000000000 or more is refused, the
// range of the port is the caller's check). Writes the host, the port and
// whether the host is a name. 1 when valid, else 0; also 0 when the host does
// not fit hostSize (a cut host name would name another host).
int ParseAddressPort(int namesAllowed, const char* text, char* host, size_t hostSize, int* port, int* isName);
