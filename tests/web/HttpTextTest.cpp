#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "web/HttpText.h"

namespace {

TEST(UrlDecode, DecodesPlusPercentAndStopsAtZeroByte)
{
    struct Case {
        const char* input;
        std::string expected;
    } cases[] = {
        {"a+b%41%zz", std::string("a bA")},
        {"100%%", "100%"},
        {"ends%4", "ends%4"},
        {"%", "%"},
        {"%2e%2E%2f", "../"},
        {"x%00y", "x"},
    };
    for (const Case& c : cases) {
        char buffer[64];
        snprintf(buffer, sizeof buffer, "%s", c.input);
        UrlDecode(buffer);
        EXPECT_EQ(std::string(buffer), c.expected) << c.input;
    }
}

}  // namespace
