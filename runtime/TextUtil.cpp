#include "runtime/TextUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/LocalTime.h"

namespace {
constexpr size_t kAddressTextLimit = 127;
constexpr int kAddressFieldCapacity = 3;
constexpr int kQuadPartCeiling = 256;
// Ports are range-checked by the callers; digit strings this long are refused.
constexpr int kPortCeiling = 1000000000;

// ASCII folding only: file-name extensions must not depend on the locale.
char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads the decimal digits at *text, moving past them, into *value, which
// stops growing at `ceiling` so that no digit string can overflow it; false
// when there is no digit.
bool ReadDigits(const char** text, int ceiling, int* value)
{
    const char* p = *text;
    if (!IsDigit(*p))
        return false;
    int result = 0;
    for (; IsDigit(*p); ++p) {
        int digit = *p - '0';
        result = result > (ceiling - digit) / 10 ? ceiling : result * 10 + digit;
    }
    *text = p;
    *value = result;
    return true;
}

// Four decimal numbers separated by dots and nothing else. A part above 255
// still counts as a number (it reads as 256), so the caller can refuse it.
bool ReadDottedQuad(const char* text, int parts[4])
{
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *text++ != '.')
            return false;
        if (!ReadDigits(&text, kQuadPartCeiling, &parts[i]))
            return false;
    }
    return *text == '\0';
}

bool CopyFits(char* output, size_t size, const char* text)
{
    size_t length = strlen(text);
    if (length >= size)
        return false;
    memcpy(output, text, length + 1);
    return true;
}
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    return 0;
}

void ConvertCrLf(char* output, const char* text)
{
    size_t out = 0;
    for (size_t i = 0; text[i] != '\0'; ++i) {
        if (text[i] == '\r' && text[i + 1] == '\n')
            continue;
        output[out++] = text[i];
    }
    output[out] = '\0';
}

int HexToBytes(unsigned char* output, size_t capacity, const char* hex)
{
    if (!hex)
        return 0;
    size_t count = 0;
    while (hex[0] != '\0' && count < capacity) {
        int high = HexDigitValue(hex[0]);
        int low = hex[1] != '\0' ? HexDigitValue(hex[1]) : 0;
        output[count++] = static_cast<unsigned char>((high * 16 + low) % 256);
        if (hex[1] == '\0')
            break;
        hex += 2;
    }
    return static_cast<int>(count);
}

int EndsWith(const char* name, const char* suffix, int suffixLength, int caseSensitive)
{
    if (!name || !suffix || suffixLength < 0)
        return 0;
    size_t length = strlen(name);
    size_t wanted = static_cast<size_t>(suffixLength);
    if (length < wanted)
        return 0;
    const char* tail = name + length - wanted;
    for (size_t i = 0; i < wanted; ++i) {
        char a = tail[i];
        char b = suffix[i];
        if (b == '\0')
            return 0;
        if (!caseSensitive) {
            a = LowerAscii(a);
            b = LowerAscii(b);
        }
        if (a != b)
            return 0;
    }
    return 1;
}

namespace {

// Appends the decimal digits of value at out[used..], never past limit; returns the new used.
size_t AppendDecimal(int value, char* out, size_t used, size_t limit)
{
    char digits[12];
    size_t count = 0;
    // Through unsigned arithmetic so INT_MIN has a magnitude.
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        digits[count++] = '-';
    while (count > 0 && used < limit)
        out[used++] = digits[--count];
    return used;
}

}  // namespace

char* FormatKey(const char* format, int i, int j, char* output, size_t capacity)
{
    if (capacity == 0)
        return output;
    // Keys are built for every statement and every look-up, so the usual
    // formats ("%d" and "%%" only) are written by hand; any other conversion
    // goes to the formatter. Both indexes are always passed: a format with
    // two numbers never reads a missing one (it gets 0).
    const int numbers[] = {i, j == -1 ? 0 : j};
    size_t limit = capacity - 1;
    size_t used = 0;
    int next = 0;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            // The run of plain characters up to the next conversion, at once.
            size_t length = strcspn(p, "%");
            size_t run = std::min(length, limit - used);
            memcpy(output + used, p, run);
            used += run;
            p += length - 1;
            continue;
        }
        if (p[1] == '%') {
            if (used < limit)
                output[used++] = '%';
            ++p;
        } else if (p[1] == 'd' && next < 2) {
            used = AppendDecimal(numbers[next++], output, used, limit);
            ++p;
        } else {
            snprintf(output, capacity, format, numbers[0], numbers[1]);
            return output;
        }
    }
    output[used] = '\0';
    return output;
}

char* FormatTime(int64_t secondsSince1970, char* output, size_t size)
{
    // Far beyond any real time the local time cannot be computed (its year
    // overflows), so such times show as empty as well.
    constexpr int64_t kConvertibleSeconds = int64_t{1} << 55;
    if (size == 0)
        return output;
    output[0] = '\0';
    if (secondsSince1970 == 0 || secondsSince1970 > kConvertibleSeconds || secondsSince1970 < -kConvertibleSeconds)
        return output;
    LocalTime t = LocalTimeOf(secondsSince1970);
    snprintf(output, size, "%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d",
             t.year, t.month, t.day, t.hour, t.minute, t.second);
    return output;
}

char* FormatTimestamp(const char* prefix, const char* suffix, char* output, size_t size)
{
    if (size == 0)
        return output;
    LocalTime t = LocalTimeNow();
    // Every log record carries one; written by hand rather than through the
    // formatter, which costs several times more.
    if (t.year < 0 || t.year > 9999) {
        snprintf(output, size, "%s%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d.%3.3d%s", prefix ? prefix : "", t.year, t.month,
                 t.day, t.hour, t.minute, t.second, t.milliseconds, suffix ? suffix : "");
        return output;
    }
    char stamp[] = "0000-00-00 00:00:00.000";
    auto put = [&stamp](size_t at, int value, int width) {
        for (int k = width - 1; k >= 0; --k, value /= 10)
            stamp[at + static_cast<size_t>(k)] = static_cast<char>('0' + value % 10);
    };
    put(0, t.year, 4);
    put(5, t.month, 2);
    put(8, t.day, 2);
    put(11, t.hour, 2);
    put(14, t.minute, 2);
    put(17, t.second, 2);
    put(20, t.milliseconds, 3);
    size_t limit = size - 1;
    size_t used = 0;
    for (const char* part : {prefix ? prefix : "", static_cast<const char*>(stamp), suffix ? suffix : ""})
        for (; *part && used < limit; ++part)
            output[used++] = *part;
    output[used] = '\0';
    return output;
}

char* NextField(const char* delimiters, char** position)
{
    if (!position || !*position)
        return nullptr;
    char* field = *position;
    char* end = delimiters ? strpbrk(field, delimiters) : nullptr;
    if (end) {
        *end = '\0';
        *position = end + 1;
    } else {
        *position = nullptr;
    }
    return field;
}

void SplitFields(char* text, char** fields, int* count, const char* delimiters)
{
    int capacity = *count;
    int stored = 0;
    if (capacity <= 0) {
        *count = 0;
        return;
    }
    char* position = text;
    while (stored < capacity - 1) {
        char* field = NextField(delimiters, &position);
        if (!field)
            break;
        fields[stored++] = field;
    }
    fields[stored] = nullptr;
    *count = stored;
}

void SplitBySemicolon(char* text, char** fields, int* count)
{
    SplitFields(text, fields, count, ";");
}

int ParseAddressPort(int namesAllowed, const char* text, char* host, size_t hostSize, int* port, int* isName)
{
    if (isName)
        *isName = 0;
    if (!text || !host || !port)
        return 0;

    char copy[kAddressTextLimit + 1];
    snprintf(copy, sizeof copy, "%s", text);
    char* fields[kAddressFieldCapacity];
    int count = kAddressFieldCapacity;
    SplitFields(copy, fields, &count, ":");
    if (count != 2)
        return 0;

    int parts[4];
    bool name = !ReadDottedQuad(fields[0], parts);
    if (name) {
        if (!CopyFits(host, hostSize, fields[0]))
            return 0;
    } else {
        for (int part : parts)
            if (part >= kQuadPartCeiling)
                return 0;
        char quad[48];  // room for any int, so the compiler sees no truncation
        snprintf(quad, sizeof quad, "%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
        if (!CopyFits(host, hostSize, quad))
            return 0;
    }

    int value = 0;
    const char* digits = fields[1];
    if (*digits != '\0' && (!ReadDigits(&digits, kPortCeiling, &value) || *digits != '\0'))
        return 0;
    if (value >= kPortCeiling)
        return 0;
    *port = value;
    if (name && isName)
        *isName = 1;
    return name && !namesAllowed ? 0 : 1;
}
