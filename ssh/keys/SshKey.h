#pragma once
#include <cstdint>

#include <openssl/bn.h>
#include <openssl/types.h>

struct SSHVars;

// Key types of KeyRecord.
enum KeyType {
    KEY_RSA1 = 0,    // protocol 1 RSA
    KEY_RSA = 1,     // "ssh-rsa"
    KEY_DSA = 2,     // "ssh-dss"
    KEY_UNSPEC = 3,  // a blob of an algorithm this client does not know
};

// A public or private key of the SSH client: RSA and DSA keys hold their
// OpenSSL key; an unspecified key holds none. A tracked heap record owned by
// whoever made it and freed with key_free.
struct KeyRecord {
    int32_t type;
    int32_t flags;  // no flag is defined
    EVP_PKEY* pkey;
};

// The numbers of an RSA key as the key formats carry them. The key is
// public when d is null; a private key needs p, q and iqmp too, and dmp1 and
// dmq1 are computed from them when not given.
struct KeyRsaNumbers {
    const BIGNUM* n;
    const BIGNUM* e;
    const BIGNUM* d;
    const BIGNUM* iqmp;
    const BIGNUM* p;
    const BIGNUM* q;
    const BIGNUM* dmp1;
    const BIGNUM* dmq1;
};

// The numbers of a DSA key; the key is public when priv_key is null.
struct KeyDsaNumbers {
    const BIGNUM* p;
    const BIGNUM* q;
    const BIGNUM* g;
    const BIGNUM* pub_key;
    const BIGNUM* priv_key;
};

// A record of that type without key material: what a blob of an unknown
// algorithm decodes to. A type outside 0 to 3 is fatal 104.
KeyRecord* key_new(SSHVars* ctx, int type);
// An RSA key of type KEY_RSA1 or KEY_RSA from its numbers; null after an
// error 109.
KeyRecord* key_new_rsa(SSHVars* ctx, int type, const KeyRsaNumbers* numbers);
// A DSA key from its numbers; null after an error 109.
KeyRecord* key_new_dsa(SSHVars* ctx, const KeyDsaNumbers* numbers);

// Frees the OpenSSL key and the record. A null key is fatal 104, a bad type
// fatal 109.
void key_free(SSHVars* ctx, KeyRecord* key);
// Frees a key that may be null; never fatal (for owners and clean-ups).
void key_discard(SSHVars* ctx, KeyRecord* key);

// 1 when both keys exist, have the same type and the same public parts;
// else 0. A type other than the three key types is fatal 109.
int key_equal(SSHVars* ctx, const KeyRecord* a, const KeyRecord* b);

// A new key of the same type, with or without the private parts; null after
// an error 109.
KeyRecord* key_copy(SSHVars* ctx, const KeyRecord* key, int withPrivate);

// "RSA1", "RSA", "DSA" or "unknown".
const char* key_kind_name(const KeyRecord* key);
// "ssh-rsa", "ssh-dss" or "ssh-unknown".
const char* key_algorithm_name(const KeyRecord* key);
// "rsa1" 0, "rsa" and "ssh-rsa" 1, "dsa" and "ssh-dss" 2, anything else 3.
int key_type_from_name(SSHVars* ctx, const char* name);

// The modulus (RSA) or prime p (DSA) size in bits; 0 without a key.
int key_size_bits(const KeyRecord* key);
// A new copy of one of the key's numbers, by its OpenSSL parameter name
// ("n", "e", "d", "p", "q", "g", "pub", "priv"; free with BN_clear_free);
// null when the key has no such number.
BIGNUM* key_get_bignum(const KeyRecord* key, const char* name);

// Decodes an SSH2 public key blob; null after an error.
KeyRecord* key_from_blob(SSHVars* ctx, const uint8_t* blob, uint32_t length);
// Encodes an RSA or DSA key as an SSH2 public key blob: the length, or 0
// after an error 109. With blob set, *blob is a tracked copy (free with
// xfree).
uint32_t key_to_blob(SSHVars* ctx, const KeyRecord* key, uint8_t** blob, uint32_t* length);

// An owner of a key under construction, so that a fatal error unwinding
// through the maker frees it.
class KeyOwner {
public:
    KeyOwner(SSHVars* ctx, KeyRecord* key) : m_ctx(ctx), m_key(key) {}
    ~KeyOwner() { key_discard(m_ctx, m_key); }
    KeyOwner(const KeyOwner&) = delete;
    KeyOwner& operator=(const KeyOwner&) = delete;

    KeyRecord* get() const { return m_key; }
    void reset(KeyRecord* key)
    {
        key_discard(m_ctx, m_key);
        m_key = key;
    }
    KeyRecord* release()
    {
        KeyRecord* key = m_key;
        m_key = nullptr;
        return key;
    }

private:
    SSHVars* m_ctx;
    KeyRecord* m_key;
};
