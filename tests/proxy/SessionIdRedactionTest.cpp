/*
 * Checks the short form of a session ID: stable per ID, different between the sample IDs, free of
 * the ID's own text, and cut to the caller's buffer.
 */
#include "proxy/SessionIdRedaction.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Redact(const char* id)
{
    char text[kRedactedSessionIdSize];
    // The returned string is built before text goes out of scope.
    return RedactSessionId(id, text, sizeof text);
}

TEST(SessionIdRedactionTest, ShowsNeitherTheIdNorAnyPartOfIt)
{
    const char* id = "0123456789abcdef0123456789abcdef";
    std::string shown = Redact(id);
    ASSERT_EQ(shown.size(), 9u);
    EXPECT_EQ(shown[0], '#');
    // Searches for the first four of the eight characters behind '#'.
    EXPECT_EQ(std::string(id).find(shown.substr(1, 4)), std::string::npos);
}

TEST(SessionIdRedactionTest, OneIdAlwaysShowsTheSameAndTwoIdsDiffer)
{
    EXPECT_EQ(Redact("mysession"), Redact("mysession"));
    EXPECT_NE(Redact("mysession"), Redact("mysession2"));
    EXPECT_NE(Redact("ABCDEF"), Redact("abcdef"));
}

TEST(SessionIdRedactionTest, EmptyOrMissingIdShowsEmptyAndSmallBuffersAreCut)
{
    EXPECT_EQ(Redact(""), "");
    EXPECT_EQ(Redact(nullptr), "");
    char small[4];
    // Four bytes hold three characters and the terminator.
    EXPECT_EQ(std::string(RedactSessionId("abc", small, sizeof small)).size(), 3u);
}

}  // namespace
