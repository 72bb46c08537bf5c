#pragma once
#include <cstdint>

#include <openssl/bn.h>

struct SSHVars;
struct KeyRecord;

// SSH protocol 1 user authentication on the connection thread, after the
// protocol 1 key exchange: the user name, then, as far as the host's mask
// and the session's switches allow, RSA with the user's protocol 1 key, TIS
// challenge-response and the password, in this order. The password field
// and every typed answer are wiped when the run ends, whichever way.

// The whole run: returns when the host has accepted the user; every
// failure ends the connection thread.
void ssh_userauth1(SSHVars* ctx);

// RSA with the identity in slot index: 1 accepted, 0 refused.
int try_rsa_authentication(SSHVars* ctx, int index);
// Answers the host's challenge: MD5 of the decrypted challenge (32 bytes,
// right-aligned) and the session ID.
void respond_to_rsa_challenge(SSHVars* ctx, BIGNUM* challenge, const KeyRecord* key);

// TIS and password: 1 accepted, 0 when they give up.
int ssh1_auth_tis(SSHVars* ctx);
int ssh1_auth_password(SSHVars* ctx, const char* prompt);

// Appends the password field to the packet being built: padded with zeros
// to the next multiple of 32 bytes above its length, so that its length
// does not show, unless the host's compatibility flags forbid padding.
void ssh1_send_password(SSHVars* ctx, const char* password);
