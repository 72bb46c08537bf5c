/*
 * Checks the screen shown when a session fails: the text error_screen_compose builds, byte for
 * byte, and the moment end_of_session_step shows it. The compose tests compare against a fixed
 * header and footer with the wrapped message between them. The session tests record errors first,
 * then run the step and look at its output, the UI state, the forced disconnect and the pending
 * input.
 */
#include "ssh/session/SshErrorScreen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SshPromptTestSupport.h"
#include "ssh/SshLog.h"

namespace {

using ssh_test::PromptSession;

// ESC c resets the terminal. The literal is split because a hex escape takes in every hex digit
// that follows, and c is one.
const std::string kHeader = "\x1b" "c\nSSH Error:\r\n";
const std::string kFooter = "\r\n\n\nPress any key to close the session....\r\n";

// Gives the composer room bytes inside a buffer one byte longer, filled with '#'. The byte after
// the returned length must still be '#', so a terminating zero or an overrun by one fails, even
// when room is 0.
std::string Compose(int code, const std::string& text, size_t room = 4096)
{
    std::vector<char> out(room + 1, '#');
    size_t length = error_screen_compose(code, text.c_str(), out.data(), room);
    EXPECT_LE(length, room);
    EXPECT_EQ(out[length], '#') << "nothing is written past the length";
    return std::string(out.data(), length);
}

struct WrapCase {
    const char* name;
    std::string text;
    std::string shown;  // between the header and the footer
};

TEST(SshErrorScreenTest, TextIsWrappedAtEightyColumns)
{
    std::string eighty(80, 'a');
    std::string words;  // "word0 word1 ..." past 80 columns
    // Stops at 17 words of six characters, 102 in all, or 101 once the last blank is dropped.
    // Thirteen words with their blanks fill columns 1 to 78, so the first row breaks at the blank
    // in column 78: 77 characters are shown and the next row starts at offset 78.
    for (int i = 0; words.size() < 100; ++i)
        words += "word" + std::to_string(i % 10) + " ";
    words.pop_back();
    // The blank at which a row breaks is dropped together with white space after it. In the last
    // case the blank in column 80 stays, because the break falls on the tab in column 81; the tab
    // and the two blanks behind it vanish. A row without a usable blank is cut at 80, as with
    // "tail" and 76 of the c's.
    const WrapCase cases[] = {
        {"short text unchanged", "Username or password is incorrect.", "Username or password is incorrect."},
        {"exactly eighty", eighty, eighty},
        {"200 without spaces: 80, 80, 40", std::string(200, 'x'),
         std::string(80, 'x') + "\r\n" + std::string(80, 'x') + "\r\n" + std::string(40, 'x')},
        {"breaks before the last blank in columns 2 to 81", words,
         words.substr(0, 77) + "\r\n" + words.substr(78)},
        {"a blank in column 81 still breaks", std::string(80, 'b') + " tail" + std::string(80, 'c'),
         std::string(80, 'b') + "\r\n" + "tail" + std::string(76, 'c') + "\r\n" + std::string(4, 'c')},
        {"an earlier line feed breaks there", "0123456789\n" + std::string(85, 'y'),
         "0123456789\r\n" + std::string(80, 'y') + "\r\n" + "yyyyy"},
        {"white space after a break is skipped", std::string(79, 'z') + " \t  next",
         std::string(79, 'z') + " \r\nnext"},
    };
    for (const WrapCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Compose(SSH_ERR_PROTOCOL, c.text), kHeader + c.shown + kFooter);
    }
}

TEST(SshErrorScreenTest, RejectedHostKeyExplainsTheStoredKeys)
{
    std::string screen = Compose(SSH_ERR_HOST_KEY, "Host key verification failed.");
    std::string explanation =
        "\r\n\nThe public key for the host does not match the stored value.  This could either\r\n"
        "mean that spoofing (someone is redirecting your network traffic) is happening,\r\n"
        "or that the host key has been changed.\r\n\r\n"
        "Please contact your network administrator to resolve this issue.  If the host\r\n"
        "key has legitimately changed, clearing the Quillarch SSH stored keys will allow\r\n"
        "you to connect to the host.";
    EXPECT_EQ(screen, kHeader + "Host key verification failed." + explanation + kFooter);
    // The explanation belongs to the host key error alone; a failed login must not mention stored
    // keys.
    EXPECT_EQ(Compose(SSH_ERR_AUTH, "x").find("stored value"), std::string::npos);
}

TEST(SshErrorScreenTest, SmallBufferGetsTheScreenCutAtItsSize)
{
    std::string text(150, 'e');
    std::string whole = Compose(SSH_ERR_HOST_KEY, text);
    // The sizes cover an empty buffer, cuts inside and right after the header, one byte too few,
    // an exact fit and spare room. Each result must be a plain prefix of the whole screen, with no
    // shortened footer.
    for (size_t room : {size_t{0}, size_t{1}, size_t{5}, kHeader.size(), size_t{100}, whole.size() - 1, whole.size(),
                        whole.size() + 10}) {
        SCOPED_TRACE(room);
        EXPECT_EQ(Compose(SSH_ERR_HOST_KEY, text, room), whole.substr(0, room));
    }
}

TEST(SshErrorScreenTest, EndOfSessionShowsTheFirstErrorOnce)
{
    PromptSession session;
    // These keys are waiting before the error occurs. Left in the stream, they would count as the
    // key press that closes the screen.
    SSHSOCK_send(session.get(), session->socks[SSH_STREAM_STDIN], "typed", 5);
    error(session.get(), SSH_ERR_AUTH, "Username or password is incorrect.");
    // The first error is the cause, so a later one must not replace its text.
    error(session.get(), SSH_ERR_PROTOCOL, "a later error");
    uint8_t out[2048];
    uint32_t length = end_of_session_step(session.get(), out, sizeof out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length),
              kHeader + "Username or password is incorrect." + kFooter);
    EXPECT_EQ(session->ui_state, UI_STATE_ERROR_SHOWN);
    EXPECT_EQ(session.fake.forcedDisconnects, 1);
    EXPECT_EQ(session.Contents(SSH_STREAM_STDIN), "") << "keys typed before the screen do not close it";
}

TEST(SshErrorScreenTest, EndWithoutAnErrorReportsTheEndOnly)
{
    PromptSession session;
    // A disconnected state without an error text skips the screen: no bytes are written and the UI
    // is done at once, yet the forced disconnect still happens.
    session->state = SSH_STATE_DISCONNECTED;
    uint8_t out[64];
    EXPECT_EQ(end_of_session_step(session.get(), out, sizeof out), 0u);
    EXPECT_EQ(session->ui_state, UI_STATE_DONE);
    EXPECT_EQ(session.fake.forcedDisconnects, 1);
}

}  // namespace
