#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "Session.h"

// The soak's checks of what a session receives: numbered lines from the
// host, or its echo of what the session sent.
namespace loadclient {

// Line n of a line stream without its newline: the number, padded with dots
// to the line width when the stream has one.
std::string LineText(uint64_t n, size_t width);

// The number of a whole line; false for a piece of a line.
bool ParseLine(const std::string& text, size_t width, uint64_t& n);

// Checks what arrived: line sessions get consecutive numbers (a resumed one
// may first get a replay that overlaps what it saw: its first whole line may
// not be past the last number seen); echo sessions get back what they sent.
bool Consume(Session& s, std::string& problem);

}  // namespace loadclient
