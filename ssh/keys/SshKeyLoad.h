#pragma once
#include <cstdint>

struct SSHVars;
struct KeyRecord;

// Private key loaders. Each reads a key text of the given length from
// memory (it need not end in a NUL; nothing is read past its end) with a
// pass phrase (a NUL-terminated text, possibly empty; null counts as empty;
// never asked for on a terminal). The result is a new key owned by the
// caller, or null; format faults are logged at debug. With comment set,
// *comment receives the key's comment as tracked text (free with xfree)
// when a key is returned.

// Picks the loader by the text's first line: the protocol 1 key file, the
// PuTTY key file or a PEM RSA or DSA private key.
KeyRecord* key_load_user_private(SSHVars* ctx, const uint8_t* text, uint32_t length, const char* passphrase,
                                 char** comment);

// The protocol 1 private key file, enciphered by a protocol 1 cipher keyed
// with the pass phrase. A file cut short ends the session (108).
KeyRecord* key_load_private_rsa1(SSHVars* ctx, const uint8_t* text, uint32_t length, const char* passphrase,
                                 char** comment);

// A PEM private key through OpenSSL: an RSA key when type is KEY_RSA, a DSA
// key when it is KEY_DSA, either when KEY_UNSPEC.
KeyRecord* key_load_private_pem(SSHVars* ctx, const uint8_t* text, uint32_t length, int type,
                                const char* passphrase, char** comment);
