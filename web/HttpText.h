#pragma once
#include <cstddef>
#include <cstdint>

// Small text functions of the web server: URL decoding of form fields, HTML
// escaping of echoed values, hexadecimal encoding and decoding of the
// account exchange, and HTTP dates.

// Fills the look-up tables; the process driver calls it once before any web
// thread exists (calling it again changes nothing).
void InitHttpTables();

// Decodes in place: "+" becomes a blank, "%" and two characters one byte,
// "%%" one "%"; a "%" with fewer than two characters after it stays; a zero
// byte (from "%00") ends the text. True when a zero byte ended it (the rest
// of the text was dropped).
bool UrlDecode(char* text);

size_t HtmlEscapedLength(const char* text);
// Copies the text replacing <, >, " and & by their entities; out must hold
// HtmlEscapedLength + 1 characters. Returns the length written.
size_t HtmlEscape(const char* text, char* out);

// The longest text LogEscape writes for a text of length characters, with its end.
constexpr size_t LogEscapedSize(size_t length)
{
    return 4 * length + 1;
}
// Copies the text for a log line: a CR, LF or tab becomes \r, \n or \t, any
// other control character \xNN, and a backslash \\, so that a peer's text
// can neither start a line of its own in the log nor pass for an escape.
// Cut at size (a whole escape or none); returns the length written.
size_t LogEscape(const char* text, char* out, size_t size);

// Decodes pairs of characters into bytes in place (an odd last character
// pairs with the terminating zero); returns the number of bytes.
int HexDecode(char* text);
// Two upper-case hexadecimal digits per byte and a terminating zero.
void HexEncode(char* out, const unsigned char* bytes, size_t count);

// The RFC 1123 date of the time ("Thu, 01 Jan 1970 00:00:00 GMT"), cut at size.
void FormatHttpDate(int64_t time, char* out, size_t size);
// Reads the three date forms of HTTP/1.1 (RFC 1123, RFC 850, asctime) as
// UTC; -1 when the text is none of them or the date is out of range (years
// 1970 to 9999).
int64_t ParseHttpDate(const char* text);
// Seconds since 1970 of a UTC date: year since 1900, month 0 to 11, day 1 to 31.
int64_t MakeUtcTime(int year, int month, int day, int hour, int minute, int second);
// A number of one or two digits: a leading non-digit counts as nothing.
int ParseTwoDigits(const char* text);
// 0 to 11 for "Jan" to "Dec" in any case; 0 for anything else.
int ParseMonthName(const char* text);
