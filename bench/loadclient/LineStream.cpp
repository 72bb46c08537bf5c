/*
 * Checks received bytes as they trickle in, keeping what is not yet decidable in the session. Line
 * sessions leave an unfinished line in the input buffer for the next call; echo sessions strike
 * matched bytes off both the input and the owed text. On a mismatch the problem text is set and
 * the buffers stay as they are.
 */
#include "LineStream.h"

#include <algorithm>
#include <cstdlib>

namespace loadclient {

std::string LineText(uint64_t n, size_t width)
{
    std::string text = std::to_string(n);
    if (width > 0) {
        text.resize(width - 1, '.');
    }
    return text;
}

bool ParseLine(const std::string& text, size_t width, uint64_t& n)
{
    size_t digits = text.find_first_not_of("0123456789");
    // With a width, the length must match exactly, which is how the tail of a padded line is told
    // from a whole one. Without a width, only digits may appear.
    if (digits == 0 || (width == 0 && digits != std::string::npos) ||
        (width > 0 && (text.size() != width - 1 || text.find_first_not_of('.', digits) != std::string::npos))) {
        return false;
    }
    n = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

bool Consume(Session& s, std::string& problem)
{
    if (s.lines) {
        size_t at = 0;
        size_t end;
        while ((end = s.in.find('\n', at)) != std::string::npos) {
            std::string text = s.in.substr(at, end - at);
            at = end + 1;
            // Holds only for a session that expects a number above 0 and has yet to see its first
            // whole line; a new stream starting at 0 takes the strict comparison below.
            if (!s.sawFirstLine && s.nextNumber > 0) {
                // The replay may begin mid-line: skip to its first whole line, which
                // must not leave a gap.
                uint64_t n = 0;
                if (!ParseLine(text, s.lineWidth, n)) {
                    continue;
                }
                if (n > s.nextNumber && !s.gapAllowed) {
                    problem = "gap after resumption: expected at most " + std::to_string(s.nextNumber) + " got " + text;
                    return false;
                }
                s.linesLost += n > s.nextNumber ? n - s.nextNumber : 0;
                s.sawFirstLine = true;
                // Expecting 10 and getting 7 moves the expectation back to 8, so the replayed
                // lines are checked too. Getting 12 with gaps allowed adds 2 lost lines and
                // expects 13.
                s.nextNumber = n + 1;
                continue;
            }
            if (text != LineText(s.nextNumber, s.lineWidth)) {
                problem = "line stream broken: expected " + std::to_string(s.nextNumber) + " got '" + text + "'";
                return false;
            }
            s.sawFirstLine = true;
            ++s.nextNumber;
        }
        s.in.erase(0, at);
        return true;
    }
    size_t n = std::min(s.in.size(), s.owed.size());
    if (s.in.compare(0, n, s.owed, 0, n) != 0) {
        problem = "echo stream differs";
        return false;
    }
    s.owed.erase(0, n);
    s.in.erase(0, n);
    // Input left after the common length means that nothing more was owed.
    if (!s.in.empty()) {
        problem = "echo returned bytes never sent";
        return false;
    }
    return true;
}

}  // namespace loadclient
