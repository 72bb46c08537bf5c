#include "ssh/keys/SshKeyFingerprint.h"

#include <cstdio>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "ssh/SshAlloc.h"
#include "ssh/keys/SshKey.h"
#include "ssh/SshLog.h"
#include "ssh/SshOpenSsl.h"
#include "ssh/SshScoped.h"

namespace {

constexpr uint32_t kRawDigestSize = 64;

const EVP_MD* FingerprintDigest(SSHVars* ctx, int digestType)
{
    switch (digestType) {
    case KEY_FP_SHA1:
        return EVP_sha1();
    case KEY_FP_MD5:
        return EVP_md5();
    default:
        fatal(ctx, SSH_ERR_CRYPTO, "key_fingerprint_raw: bad digest type %d", digestType);
    }
}

// The modulus and then the exponent of a protocol 1 key, each as big-endian
// bytes; a tracked block with its length, or null when the key has none.
uint8_t* Rsa1Bytes(SSHVars* ctx, const KeyRecord* key, uint32_t* length)
{
    BignumPtr modulus(key_get_bignum(key, OSSL_PKEY_PARAM_RSA_N));
    BignumPtr exponent(key_get_bignum(key, OSSL_PKEY_PARAM_RSA_E));
    if (!modulus || !exponent)
        return nullptr;
    uint32_t modulusBytes = static_cast<uint32_t>(BN_num_bytes(modulus.get()));
    uint32_t exponentBytes = static_cast<uint32_t>(BN_num_bytes(exponent.get()));
    *length = modulusBytes + exponentBytes;
    if (*length == 0)
        return nullptr;
    uint8_t* bytes = static_cast<uint8_t*>(xmalloc(ctx, *length));
    BN_bn2bin(modulus.get(), bytes);
    BN_bn2bin(exponent.get(), bytes + modulusBytes);
    return bytes;
}

}  // namespace

uint8_t* key_fingerprint_raw(SSHVars* ctx, const KeyRecord* key, int digestType, uint32_t* length)
{
    const EVP_MD* digest = FingerprintDigest(ctx, digestType);
    if (key == nullptr || key->type < KEY_RSA1 || key->type > KEY_UNSPEC)
        fatal(ctx, SSH_ERR_CRYPTO, "key_fingerprint_raw: bad key type %d", key != nullptr ? key->type : -1);
    uint32_t hashedLength = 0;
    uint8_t* hashed = nullptr;
    if (key->type == KEY_RSA1)
        hashed = Rsa1Bytes(ctx, key, &hashedLength);
    else if (key->type == KEY_RSA || key->type == KEY_DSA)
        key_to_blob(ctx, key, &hashed, &hashedLength);
    if (hashed == nullptr)
        fatal(ctx, SSH_ERR_CRYPTO, "key_fingerprint_raw: blob is null");
    ScopedTrackedBlock hashedOwner(ctx, hashed, hashedLength);
    ScopedTrackedBlock result(ctx, xcalloc(ctx, 1, kRawDigestSize), kRawDigestSize);
    unsigned int digestLength = 0;
    if (EVP_Digest(hashed, hashedLength, static_cast<uint8_t*>(result.get()), &digestLength, digest, nullptr) != 1)
        fatal(ctx, SSH_ERR_CRYPTO, "key_fingerprint_raw: digest failed");
    *length = digestLength;
    return static_cast<uint8_t*>(result.release());
}

char* key_fingerprint_hex(SSHVars* ctx, const uint8_t* digest, uint32_t length)
{
    char* text = static_cast<char*>(xcalloc(ctx, 1, static_cast<size_t>(length) * 3 + 1));
    for (uint32_t i = 0; i < length; ++i)
        snprintf(text + i * 3, 4, "%02x:", digest[i]);
    if (length > 0)
        text[length * 3 - 1] = '\0';
    return text;
}

char* key_fingerprint_words(SSHVars* ctx, const uint8_t* digest, uint32_t length)
{
    static const char kVowels[] = "aeiouy";
    static const char kConsonants[] = "bcdfghklmnprstvzx";
    uint32_t rounds = length / 2 + 1;
    char* text = static_cast<char*>(xcalloc(ctx, rounds, 6));
    uint32_t at = 0;
    uint32_t seed = 1;
    text[at++] = 'x';
    for (uint32_t i = 0; i < rounds; ++i) {
        bool lastRound = i + 1 == rounds;
        if (!lastRound || length % 2 != 0) {
            uint32_t b1 = digest[2 * i];
            text[at++] = kVowels[(((b1 >> 6) & 3) + seed) % 6];
            text[at++] = kConsonants[(b1 >> 2) & 15];
            text[at++] = kVowels[((b1 & 3) + seed / 6) % 6];
            if (!lastRound) {
                uint32_t b2 = digest[2 * i + 1];
                text[at++] = kConsonants[(b2 >> 4) & 15];
                text[at++] = '-';
                text[at++] = kConsonants[b2 & 15];
                seed = (seed * 5 + b1 * 7 + b2) % 36;
            }
        } else {
            text[at++] = kVowels[seed % 6];
            text[at++] = kConsonants[16];
            text[at++] = kVowels[seed / 6];
        }
    }
    text[at++] = 'x';
    text[at] = '\0';
    return text;
}

char* key_fingerprint(SSHVars* ctx, const KeyRecord* key, int digestType, int form)
{
    uint32_t length = 0;
    uint8_t* raw = key_fingerprint_raw(ctx, key, digestType, &length);
    if (raw == nullptr)
        fatal(ctx, SSH_ERR_CRYPTO, "key_fingerprint: null from key_fingerprint_raw()");
    ScopedTrackedBlock rawOwner(ctx, raw, kRawDigestSize);
    switch (form) {
    case KEY_FP_HEX:
        return key_fingerprint_hex(ctx, raw, length);
    case KEY_FP_BUBBLEBABBLE:
        return key_fingerprint_words(ctx, raw, length);
    default:
        fatal(ctx, SSH_ERR_CRYPTO, "key_fingerprint_ex: bad digest representation %d", form);
    }
}
