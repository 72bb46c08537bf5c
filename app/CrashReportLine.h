#pragma once
#include <cstddef>
#include <cstdint>

// One line of the crash report, formatted without the heap or stdio so that it
// can be built inside a fault handler. A line holds at most 1024 characters,
// its CR LF included; text past that is cut, the line end never is.
class CCrashReportLine {
public:
    static constexpr size_t kCapacity = 1024;

    CCrashReportLine& Text(const char* text);
    // At most maxLength characters of the text.
    CCrashReportLine& Text(const char* text, size_t maxLength);
    // Upper-case hexadecimal, zero-padded to at least minDigits (as %0*X).
    CCrashReportLine& Hex(uint64_t value, int minDigits);
    // Decimal, padded with blanks to at least width (as %*d).
    CCrashReportLine& Decimal(int64_t value, int width = 0);
    // A local time in the C library's asctime form without its line feed,
    // for example "Sun Sep  9 01:46:40 2001".
    CCrashReportLine& AscTime(int64_t localSeconds);
    CCrashReportLine& EndLine();

    const char* Data() const { return m_text; }
    size_t Length() const { return m_length; }
    void Clear() { m_length = 0; }

private:
    // Room kept for the CR LF that ends every line.
    static constexpr size_t kTextCapacity = kCapacity - 2;

    void Put(char c);

    char m_text[kCapacity];
    size_t m_length = 0;
};
