#pragma once
#include <cstdint>

// The web server's clock in seconds since 1970: the dates of its answers and
// the issue times of its nonces. Tests may put a clock of their own in.
int64_t WebClockNow();
// Null restores the system's clock.
void SetWebClockForTesting(int64_t (*clock)());
