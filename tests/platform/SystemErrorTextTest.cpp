/*
 * Checks that an error number's text is cut to fit the caller's buffer, and that a usable string
 * comes back even without one.
 */
#include "platform/SystemErrorText.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

struct TextCase {
    const char* name;
    int error;
    size_t size;
    const char* expected;
};

TEST(SystemErrorTextTest, GivesTheTextOfTheNumberWithinTheBuffer)
{
    const TextCase cases[] = {
        {"a known number", ENOENT, kSystemErrorTextSize, "No such file or directory"},
        {"another known number", EACCES, kSystemErrorTextSize, "Permission denied"},
        {"an unknown number", 123456, kSystemErrorTextSize, "Unknown error 123456"},
        {"an unknown number cut to the buffer", 123456, 8, "Unknown"},
        {"no room at all", ENOENT, 0, ""},
    };
    for (const TextCase& c : cases) {
        // The extra byte leaves room for the guard at the largest size. With size 8, "Unknown" and
        // its terminator fill indexes 0 to 7 and the guard stands at 8.
        char buffer[kSystemErrorTextSize + 1];
        buffer[c.size] = '#';
        EXPECT_EQ(std::string(SystemErrorText(c.error, buffer, c.size)), c.expected) << c.name;
        EXPECT_EQ(buffer[c.size], '#') << c.name << ": nothing is written past the buffer";
    }
    EXPECT_EQ(std::string(SystemErrorText(ENOENT, nullptr, 16)), "");
}

}  // namespace
