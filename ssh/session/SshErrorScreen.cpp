/*
 * Builds the screen a client sees when its session ends with an error, and runs the step that ends
 * the session. end_of_session_step chooses by error_text: when it is empty the end is only
 * reported, otherwise error_screen_compose puts the screen together. That screen is built whole in
 * a string and cut to the caller's room only at the end, so a small room loses the footer first.
 */
#include "ssh/session/SshErrorScreen.h"

#include <cctype>
#include <cstring>
#include <string>

#include "ssh/SshLog.h"
#include "ssh/SshPrompt.h"
#include "ssh/SshSessionHost.h"
#include "ssh/SshVars.h"

namespace {

constexpr size_t kScreenColumns = 80;

// The literal is split because c is a hex digit and would otherwise join the \x1b escape; ESC c
// resets the terminal.
constexpr char kScreenHeader[] = "\x1b" "c\nSSH Error:\r\n";
constexpr char kStoredKeysExplanation[] =
    "\r\n\nThe public key for the host does not match the stored value.  This could either\r\n"
    "mean that spoofing (someone is redirecting your network traffic) is happening,\r\n"
    "or that the host key has been changed.\r\n\r\n"
    "Please contact your network administrator to resolve this issue.  If the host\r\n"
    "key has legitimately changed, clearing the Quillarch SSH stored keys will allow\r\n"
    "you to connect to the host.";
constexpr char kScreenFooter[] = "\r\n\n\nPress any key to close the session....\r\n";

bool IsWhite(char c)
{
    // isspace is undefined for negative values, which a plain char can hold for bytes from 0x80
    // up.
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// Where the line that starts the rest ends: before the last white space
// among its characters 2 to 81, after 80 characters when there is none, or
// before an earlier line feed.
size_t LineLength(const char* rest)
{
    size_t cut = kScreenColumns;
    // Reads rest[80], so the caller must pass more than 80 characters. With blanks at 75 and 80
    // the cut is 80, a full line.
    for (size_t i = kScreenColumns; i >= 1; --i) {
        if (IsWhite(rest[i])) {
            cut = i;
            break;
        }
    }
    const void* lineFeed = memchr(rest, '\n', cut);
    if (lineFeed != nullptr)
        cut = static_cast<size_t>(static_cast<const char*>(lineFeed) - rest);
    return cut;
}

void AppendWrapped(std::string& screen, const char* text)
{
    const char* rest = text;
    while (*rest != '\0') {
        if (strlen(rest) <= kScreenColumns) {
            screen += rest;
            return;
        }
        size_t length = LineLength(rest);
        screen.append(rest, length);
        screen += "\r\n";
        // A line feed at the very start gives length 0; the loop below then steps over it, so
        // every round still moves forward.
        rest += length;
        while (IsWhite(*rest))
            ++rest;
    }
}

}  // namespace

size_t error_screen_compose(int code, const char* text, char* out, size_t room)
{
    std::string screen = kScreenHeader;
    AppendWrapped(screen, text);
    if (code == SSH_ERR_HOST_KEY)
        screen += kStoredKeysExplanation;
    screen += kScreenFooter;
    size_t length = screen.size() < room ? screen.size() : room;
    memcpy(out, screen.data(), length);
    // No terminating zero is written.
    return length;
}

uint32_t end_of_session_step(SSHVars* ctx, uint8_t* out, uint32_t room)
{
    if (ctx->host != nullptr)
        ctx->host->ForceHostDisconnect();
    uint32_t written = 0;
    if (ctx->error_text[0] == '\0') {
        ctx->ui_state = UI_STATE_DONE;
    } else {
        ctx->ui_state = UI_STATE_ERROR_SHOWN;
        written = static_cast<uint32_t>(error_screen_compose(ctx->state, ctx->error_text, reinterpret_cast<char*>(out), room));
    }
    drop_client_input(ctx);
    return written;
}
