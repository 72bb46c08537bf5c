#pragma once
#include <cstdint>

struct SSHVars;

// The next random word of the session's pool, refilled 256 words at a time
// from the OpenSSL generator; a generator failure is fatal 109.
uint32_t ssh_random32(SSHVars* vars);

// Has the OpenSSL generator gather fresh entropy.
void ssh_random_stir(SSHVars* vars);
