/*
 * Keys are taken from standard input one byte at a time: KeyWaiting polls without blocking and
 * reads a byte into a one-key buffer, and ReadKey empties that buffer. Once input has ended, a
 * flag keeps KeyWaiting from polling again. Open saves the terminal settings that Restore puts
 * back.
 */
#include "platform/ConsoleKeys.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_opened{false};
bool g_terminalChanged = false;
struct termios g_savedTerminal;
bool g_endOfInput = false;
int g_pendingKey = -1;

}  // namespace

void ConsoleKeys::Open()
{
    if (g_opened.exchange(true))
        return;
    // Piped or redirected input has no terminal settings to change, so it is left as it is.
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0)
        return;
    struct termios raw = g_savedTerminal;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
        g_terminalChanged = true;
        atexit(&ConsoleKeys::Restore);
    }
}

void ConsoleKeys::Restore()
{
    if (g_terminalChanged) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
        g_terminalChanged = false;
    }
}

bool ConsoleKeys::KeyWaiting()
{
    // A buffered key must be taken first; reading another would overwrite it.
    if (g_pendingKey >= 0)
        return true;
    if (g_endOfInput)
        return false;
    struct pollfd input = {STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 0) <= 0)
        return false;
    if (input.revents & POLLNVAL) {
        g_endOfInput = true;
        return false;
    }
    unsigned char key;
    ssize_t n;
    do {
        n = read(STDIN_FILENO, &key, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
        // End of file or a broken input: there will be no more keys.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            g_endOfInput = true;
        return false;
    }
    g_pendingKey = key;
    return true;
}

int ConsoleKeys::ReadKey()
{
    if (g_pendingKey < 0 && !KeyWaiting())
        return -1;
    int key = g_pendingKey;
    g_pendingKey = -1;
    return key;
}
