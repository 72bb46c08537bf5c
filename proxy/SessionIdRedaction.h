#pragma once
#include <cstddef>

// "#" and 8 hex digits, and a terminating zero.
constexpr size_t kRedactedSessionIdSize = 10;

// The form in which log lines show a session ID: a session ID lets its holder
// take over a detached host session, so the log shows only "#" and the first
// 8 hex digits of an HMAC-SHA-256 of the ID under a key drawn at random once
// per process. Lines about one ID can be matched within a run, but no ID (not
// even a client's own guessable one) can be read or confirmed from the log.
// An empty or null ID gives "" and a failed digest "#????????". Returns output.
const char* RedactSessionId(const char* sessionId, char* output, size_t size);
