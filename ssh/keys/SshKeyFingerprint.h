#pragma once
#include <cstdint>

struct SSHVars;
struct KeyRecord;

// Digests of key fingerprints.
enum KeyFingerprintDigest {
    KEY_FP_SHA1 = 0,
    KEY_FP_MD5 = 1,
};

// Text forms of key fingerprints.
enum KeyFingerprintForm {
    KEY_FP_HEX = 0,
    KEY_FP_BUBBLEBABBLE = 1,
};

// The digest of the key: of the modulus and then the exponent for a
// protocol 1 key, of the public key blob for the others. A tracked 64-byte
// block (free with xfree) with *length set to the digest's size. A bad
// digest or key type, or a key without bytes to hash, is fatal 109.
uint8_t* key_fingerprint_raw(SSHVars* ctx, const KeyRecord* key, int digestType, uint32_t* length);

// Lower-case hex byte pairs joined by colons ("1f:0a:..."); tracked text.
char* key_fingerprint_hex(SSHVars* ctx, const uint8_t* digest, uint32_t length);

// The Bubble Babble words of the digest ("xesef-...-xux"); tracked text.
char* key_fingerprint_words(SSHVars* ctx, const uint8_t* digest, uint32_t length);

// The fingerprint text of the key in the given digest and form; tracked
// text (free with xfree). A bad form is fatal 109.
char* key_fingerprint(SSHVars* ctx, const KeyRecord* key, int digestType, int form);
