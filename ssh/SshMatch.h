#pragma once
#include <cstddef>

struct SSHVars;

// Text matchers of the SSH client. Patterns use "*" for any run of
// characters (also none) and "?" for exactly one; every other character
// stands for itself, case-sensitive.

// 1 when the whole text matches the whole pattern, else 0. Pure.
int wildcard_match(const char* text, const char* pattern);

// Matches the text against the first length characters of a comma-separated
// list of sub-patterns, each optionally negated by a leading "!": -1 when a
// negated sub-pattern matches, else 1 when some sub-pattern matches, else 0.
// With to_lower the sub-patterns (not the text) are lowered first; a
// sub-pattern of 1023 characters or more makes the result 0. Pure.
int wildcard_match_list(const char* text, const char* list, size_t length, int to_lower);

// The first name of the comma-separated client list that the server list
// holds exactly (only its first 40 names count), as a new tracked text owned
// by the caller, or null. Each list ends at its first empty name. When
// next_out is given it receives the position in the client list behind the
// chosen name's comma, or the client list's length when the chosen name was
// the last one or nothing was chosen.
char* first_common_name(SSHVars* ctx, const char* client, const char* server, size_t* next_out);
