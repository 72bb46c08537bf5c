#include "platform/SystemErrorText.h"

#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

// The C library declares either the GNU strerror_r, which returns the text
// (often a static string, leaving the buffer untouched), or the XSI one, which
// fills the buffer and returns 0 or an error number.
template <typename Result>
const char* TextOf(Result result, int error, char* buffer, size_t size)
{
    if constexpr (std::is_same_v<Result, int>) {
        if (result != 0)
            snprintf(buffer, size, "Unknown error %d", error);
        return buffer;
    } else {
        return result ? result : "";
    }
}

}  // namespace

const char* SystemErrorText(int error, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return "";
    buffer[0] = '\0';
    return TextOf(strerror_r(error, buffer, size), error, buffer, size);
}
