/*
 * Runs a table of status codes through the HSP text lookup and success test, and pins both answers
 * for each code. A changed wording, or a code that moves between success and failure, then shows
 * up with its number.
 */
#include "proxy/HspErrorStatus.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct StatusCase {
    int code;
    const char* text;
    bool success;
};

TEST(HspErrorStatusTest, TextsAndSuccessOfEveryCode)
{
    // Codes 3 and 9 count as success although their text is empty, and 22 is a failure with the
    // catch-all text. An empty text therefore doesn't mean an error.
    const StatusCase cases[] = {
        {HSP_OK, "Ok", true},
        {HSP_NEW_SESSION, "New session", true},
        {HSP_NEW_TARGET, "New target", true},
        {3, "", true},
        {9, "", true},
        {HSP_UNKNOWN_HOST_ADDRESS, "Unknown host address", false},
        {HSP_CONNECTION_REJECTED, "Connection rejected", false},
        {HSP_NO_HOST_RESPONSE, "No host response", false},
        {HSP_UNSUPPORTED_VERSION, "Unsupported HSP version", false},
        {HSP_PROTOCOL_ERROR, "HSP protocol error", false},
        {HSP_ENCRYPTION_PASSWORD_FAILURE, "Encryption password failure", false},
        {HSP_ENCRYPTION_NOT_AVAILABLE, "Encryption not available", false},
        {HSP_ENCRYPTION_REQUIRED, "Encryption required", false},
        {HSP_ENCRYPTION_ERROR, "Encryption error", false},
        {HSP_SSH_OVER_CLEAR_CONNECTION, "SSH not allowed over a clear connection", false},
        {22, "Undefined", false},
    };
    for (const StatusCase& c : cases) {
        // Wrapped in a string so that the characters are compared, not the pointers.
        EXPECT_EQ(std::string(HspErrorStatusText(c.code)), c.text) << c.code;
        EXPECT_EQ(HspStatusIsSuccess(c.code), c.success) << c.code;
    }
    EXPECT_STREQ(HspErrorStatusText(-1), "Undefined");
}

}  // namespace
