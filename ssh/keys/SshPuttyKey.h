#pragma once
#include <cstddef>
#include <cstdint>

struct SSHVars;
struct KeyRecord;

// The PuTTY private key file, version 2, with an RSA or DSA key, in the
// clear or enciphered with AES-256-CBC under the pass phrase; its MAC covers
// the key type, the encryption, the whole comment and both blobs. See
// key_load_private_rsa1 for the common rules of the loaders.
KeyRecord* LoadPuttyPrivateKey(SSHVars* ctx, const uint8_t* text, uint32_t length, const char* passphrase,
                               char** comment);

// Parts of the reader.

// Decodes 4 Base64 characters into out: 1 to 3 bytes, or 0 when invalid.
int base64_decode_quad(const char* quad, uint8_t* out);

// The position after the next LF from position, when it is still inside
// the text that ends at end; else null.
const char* next_line(const char* position, const char* end);

// 0 to 15 for a hex digit of either case; 256 for any other character.
int hex_digit_value(char c);

constexpr size_t kPuttyMacLength = 20;

// The MAC key: the SHA-1 digest of the format's MAC key text, followed by
// the pass phrase when one is given (enciphered files only).
void keyfile_mac_key(const char* passphrase, uint8_t key[kPuttyMacLength]);

// One piece of the MAC's input.
struct KeyfileMacPiece {
    const uint8_t* data;
    size_t length;
};

// HMAC-SHA1 (64-byte pads; a key longer than 64 bytes is cut to 64) over
// the pieces in order.
void keyfile_hmac_sha1(const uint8_t* key, size_t keyLength, const KeyfileMacPiece* pieces, size_t count,
                       uint8_t mac[kPuttyMacLength]);
