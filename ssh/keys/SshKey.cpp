/*
 * Keeps RSA and DSA keys as records that pair a key type with an OpenSSL EVP_PKEY, and converts
 * them to and from SSH key blobs. Keys are built from plain numbers: the RSA and DSA constructors,
 * also used when a blob is read, pass parallel lists of names and values to one shared builder,
 * while copying exports the parameters of an existing key and imports them again. Writing a blob
 * fetches the numbers back out of the OpenSSL key by name. Each record owns its EVP_PKEY, and both
 * are given up together through the discard function. Most failures are logged and reported as
 * null or 0, but bad types and missing memory end the session.
 */
#include "ssh/keys/SshKey.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include "ssh/SshAlloc.h"
#include "ssh/transport/SshBuffer.h"
#include "ssh/SshLog.h"
#include "ssh/SshOpenSsl.h"
#include "ssh/keys/SshRsa.h"
#include "ssh/SshScoped.h"

namespace {

constexpr size_t kErrorTextSize = 256;

// Relies on the type constants being ordered with KEY_RSA1 lowest and KEY_UNSPEC highest.
// KEY_UNSPEC itself counts as valid, because key_from_blob creates records of that type for
// unknown names.
bool IsKeyType(int type)
{
    return type >= KEY_RSA1 && type <= KEY_UNSPEC;
}

bool IsRsa(int type)
{
    return type == KEY_RSA1 || type == KEY_RSA;
}

// Every type other than KEY_DSA yields "RSA", so callers have to rule out unsupported types
// beforehand.
const char* OpenSslKeyName(int type)
{
    return type == KEY_DSA ? "DSA" : "RSA";
}

// Builds an OpenSSL key of that algorithm from parameters; null on failure
// (the OpenSSL error stays queued for the caller's message).
EVP_PKEY* KeyFromParams(const char* algorithm, int selection, OSSL_PARAM* params)
{
    // The context is needed only for the import and is freed on return; the finished key belongs
    // to the caller.
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
        EVP_PKEY_fromdata(context.get(), &pkey, selection, params) <= 0)
        return nullptr;
    return pkey;
}

// Pushes the named numbers that are present; false when the builder fails.
bool PushNumbers(OSSL_PARAM_BLD* builder, const char* const* names, const BIGNUM* const* values, int count)
{
    // names and values run in parallel, so an index must mean the same number in both. A null
    // value is skipped rather than treated as an error.
    for (int i = 0; i < count; ++i) {
        if (values[i] != nullptr && OSSL_PARAM_BLD_push_BN(builder, names[i], values[i]) != 1)
            return false;
    }
    return true;
}

// A record of the type holding the key made from the numbers, or null after
// the caller's error 109 naming the failed call.
KeyRecord* KeyFromNumbers(SSHVars* ctx, int type, const char* const* names, const BIGNUM* const* values, int count,
                          bool isPrivate, const char* caller)
{
    ParamBldPtr builder(OSSL_PARAM_BLD_new());
    ParamPtr params;
    // Each step runs only if the one before it succeeded, so any failure leaves pkey empty and is
    // reported by the single check below. The builder refers to the caller's numbers until
    // OSSL_PARAM_BLD_to_param copies them, so they must stay alive until then.
    if (builder && PushNumbers(builder.get(), names, values, count))
        params.reset(OSSL_PARAM_BLD_to_param(builder.get()));
    EvpPkeyPtr pkey;
    if (params)
        pkey.reset(KeyFromParams(OpenSslKeyName(type), isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                                 params.get()));
    if (!pkey) {
        char text[kErrorTextSize];
        error(ctx, SSH_ERR_CRYPTO, "%s: EVP_PKEY_fromdata failed: %s", caller, ssh_openssl_error(text, sizeof text));
        return nullptr;
    }
    // The record is allocated only once the OpenSSL key exists, so the failure path has no record
    // to free. The release hands the key over to the record.
    KeyRecord* key = key_new(ctx, type);
    key->pkey = pkey.release();
    return key;
}

// The messages of key_copy, by key kind and step.
struct CopyMessages {
    // Both texts are used as format strings with exactly one %s, which key_copy fills with the
    // OpenSSL error.
    const char* encode;
    const char* decode;
};

CopyMessages CopyMessagesFor(int type, int withPrivate)
{
    if (type == KEY_DSA) {
        if (withPrivate)
            return {"key_copy: i2d_DSAPrivateKey() failed: %s", "key_copy: d2i_DSAPrivateKey() failed: %s"};
        return {"key_copy: i2d_DSAPublicKey() failed: %s", "key_copy: d2i_DSAPublicKey() failed: %s"};
    }
    if (withPrivate)
        return {"key_copy: i2d_RSAPrivateKey() failed: %s", "key_copy: d2i_RSAPrivateKey() failed: %s"};
    return {"key_copy: i2d_RSAPublicKey() failed: %s", "key_copy: d2i_RSAPublicKey() failed: %s"};
}

// Reads the named protocol 2 integers in order; false after the buffer's
// error (which ends the session).
bool ReadNumbers(SSHVars* ctx, SshBuffer* buffer, BignumPtr* numbers, int count)
{
    // Numbers read before a failure stay in the caller's array, whose smart pointers free them.
    for (int i = 0; i < count; ++i) {
        numbers[i].reset(BN_new());
        if (!numbers[i])
            fatal(ctx, SSH_ERR_MEMORY, "key_new: BN_new failed");
        if (buffer_get_bignum2_ret(ctx, buffer, numbers[i].get()) == -1)
            return false;
    }
    return true;
}

// Appends the key's named numbers as protocol 2 integers; false when the key
// lacks one.
bool WriteNumbers(SSHVars* ctx, SshBuffer* buffer, const KeyRecord* key, const char* const* names, int count)
{
    // On failure the numbers written so far remain in the buffer, so the caller must throw it
    // away, as key_to_blob does.
    for (int i = 0; i < count; ++i) {
        BignumPtr value(key_get_bignum(key, names[i]));
        if (!value)
            return false;
        buffer_put_bignum2(ctx, buffer, value.get());
    }
    return true;
}

// The order is that of the blob: e before n, the reverse of the order in key_new_rsa.
// key_from_blob reads the numbers in this same order, so the two have to change together.
const char* const kRsaBlobNumbers[] = {OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_N};
const char* const kDsaBlobNumbers[] = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
                                       OSSL_PKEY_PARAM_PUB_KEY};

}  // namespace

// The record comes zeroed, so pkey is null until a caller attaches a key. Functions that use pkey
// check for that.
KeyRecord* key_new(SSHVars* ctx, int type)
{
    if (!IsKeyType(type))
        fatal(ctx, SSH_ERR_MEMORY, "key_new: bad key type %d", type);
    KeyRecord* key = static_cast<KeyRecord*>(xcalloc(ctx, 1, sizeof(KeyRecord)));
    key->type = type;
    return key;
}

// A null d selects a public key, made from n and e alone. With d present, p, q and iqmp are
// required too, while the two CRT exponents may be left out. The numbers stay with the caller,
// since the new key is built from copies.
KeyRecord* key_new_rsa(SSHVars* ctx, int type, const KeyRsaNumbers* numbers)
{
    if (!IsRsa(type) || numbers->n == nullptr || numbers->e == nullptr) {
        error(ctx, SSH_ERR_CRYPTO, "key_new_rsa: bad key type %d", type);
        return nullptr;
    }
    bool isPrivate = numbers->d != nullptr;
    if (isPrivate && (numbers->p == nullptr || numbers->q == nullptr || numbers->iqmp == nullptr)) {
        error(ctx, SSH_ERR_CRYPTO, "key_new_rsa: private key without its factors");
        return nullptr;
    }
    // Declared at function level because values points into them until KeyFromNumbers returns.
    BignumPtr dmp1;
    BignumPtr dmq1;
    const BIGNUM* exponent1 = numbers->dmp1;
    const BIGNUM* exponent2 = numbers->dmq1;
    // If either exponent is missing both are computed, so a supplied one is not mixed with a
    // derived one. By definition they are d mod (p - 1) and d mod (q - 1): p = 11, q = 5 and d =
    // 27 give 7 and 3.
    if (isPrivate && (exponent1 == nullptr || exponent2 == nullptr)) {
        dmp1.reset(BN_new());
        dmq1.reset(BN_new());
        if (!dmp1 || !dmq1)
            fatal(ctx, SSH_ERR_CRYPTO, "rsa_generate_additional_parameters: BN_new failed");
        rsa_generate_additional_parameters(ctx, numbers->d, numbers->p, numbers->q, dmp1.get(), dmq1.get());
        exponent1 = dmp1.get();
        exponent2 = dmq1.get();
    }
    static const char* const kNames[] = {
        OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
        OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
    };
    // Must follow the order of kNames. The public numbers n and e come first, so a count of 2 cuts
    // the list down to a public key and 8 takes all of it.
    const BIGNUM* values[] = {numbers->n, numbers->e, numbers->d, numbers->p,
                              numbers->q, exponent1,  exponent2,  numbers->iqmp};
    return KeyFromNumbers(ctx, type, kNames, values, isPrivate ? 8 : 2, isPrivate, "key_new_rsa");
}

// Works like key_new_rsa: the four public numbers are required, and priv_key decides between a
// public and a private key.
KeyRecord* key_new_dsa(SSHVars* ctx, const KeyDsaNumbers* numbers)
{
    if (numbers->p == nullptr || numbers->q == nullptr || numbers->g == nullptr || numbers->pub_key == nullptr) {
        error(ctx, SSH_ERR_CRYPTO, "key_new_dsa: missing numbers");
        return nullptr;
    }
    static const char* const kNames[] = {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
                                         OSSL_PKEY_PARAM_PUB_KEY, OSSL_PKEY_PARAM_PRIV_KEY};
    const BIGNUM* values[] = {numbers->p, numbers->q, numbers->g, numbers->pub_key, numbers->priv_key};
    // The private number is last in both arrays, so a count of 4 leaves it out.
    bool isPrivate = numbers->priv_key != nullptr;
    return KeyFromNumbers(ctx, KEY_DSA, kNames, values, isPrivate ? 5 : 4, isPrivate, "key_new_dsa");
}

// The strict way to free a key: a null pointer or a type out of range ends the session. Where null
// is a normal case, key_discard is the one to call.
void key_free(SSHVars* ctx, KeyRecord* key)
{
    if (key == nullptr)
        fatal(ctx, SSH_ERR_MEMORY, "key_free: key is NULL");
    if (!IsKeyType(key->type))
        fatal(ctx, SSH_ERR_CRYPTO, "key_free: bad key type %d", key->type);
    key_discard(ctx, key);
}

void key_discard(SSHVars* ctx, KeyRecord* key)
{
    if (key == nullptr)
        return;
    // The order matters: wiping the record also wipes the pkey pointer, so the OpenSSL key has to
    // be freed first. The wipe covers the record alone; EVP_PKEY_free deals with the numbers.
    EVP_PKEY_free(key->pkey);
    OPENSSL_cleanse(key, sizeof *key);
    xfree(ctx, key);
}

// Null equals nothing, not even another null. Types are compared before numbers, so a KEY_RSA1 and
// a KEY_RSA record differ even with the same modulus and exponent.
int key_equal(SSHVars* ctx, const KeyRecord* a, const KeyRecord* b)
{
    if (a == nullptr || b == nullptr || a->type != b->type)
        return 0;
    switch (a->type) {
    case KEY_RSA1:
    case KEY_RSA:
    case KEY_DSA:
        // EVP_PKEY_eq compares the public parts, so a private key equals its public copy. It can
        // also return negative values for keys it cannot compare, hence the test for exactly 1.
        return a->pkey != nullptr && b->pkey != nullptr && EVP_PKEY_eq(a->pkey, b->pkey) == 1;
    default:
        // Reached when both records share a type without numbers, such as two KEY_UNSPEC
        // placeholders.
        fatal(ctx, SSH_ERR_CRYPTO, "key_equal: bad key type %d", a->type);
    }
}

KeyRecord* key_copy(SSHVars* ctx, const KeyRecord* key, int withPrivate)
{
    if (key == nullptr) {
        error(ctx, SSH_ERR_CRYPTO, "key_copy: pKey == NULL");
        return nullptr;
    }
    if (!IsRsa(key->type) && key->type != KEY_DSA) {
        error(ctx, SSH_ERR_CRYPTO, "key_copy: unsupported key type %d", key->type);
        return nullptr;
    }
    // The numbers leave the source and build a key of their own, so the copy
    // shares nothing with it.
    CopyMessages messages = CopyMessagesFor(key->type, withPrivate);
    // The same selection drives export and import, so without withPrivate the private numbers do
    // not leave the source key at all.
    int selection = withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    char text[kErrorTextSize];
    OSSL_PARAM* exported = nullptr;
    if (key->pkey == nullptr || EVP_PKEY_todata(key->pkey, selection, &exported) != 1) {
        error(ctx, SSH_ERR_CRYPTO, messages.encode, ssh_openssl_error(text, sizeof text));
        return nullptr;
    }
    // Takes ownership of the exported array at once, so it is freed on each path from here on.
    ParamPtr params(exported);
    EvpPkeyPtr pkey(KeyFromParams(OpenSslKeyName(key->type), selection, params.get()));
    if (!pkey) {
        error(ctx, SSH_ERR_CRYPTO, messages.decode, ssh_openssl_error(text, sizeof text));
        return nullptr;
    }
    KeyRecord* copy = key_new(ctx, key->type);
    copy->pkey = pkey.release();
    return copy;
}

const char* key_kind_name(const KeyRecord* key)
{
    // A null key is mapped to -1, which no case uses, so it ends in the default along with
    // KEY_UNSPEC.
    switch (key != nullptr ? key->type : -1) {
    case KEY_RSA1:
        return "RSA1";
    case KEY_RSA:
        return "RSA";
    case KEY_DSA:
        return "DSA";
    default:
        return "unknown";
    }
}

// KEY_RSA1 has no case here and gives "ssh-unknown", because that type belongs to protocol 1 and
// has no protocol 2 algorithm name. The blob writer uses this text as the blob's leading name.
const char* key_algorithm_name(const KeyRecord* key)
{
    switch (key != nullptr ? key->type : -1) {
    case KEY_RSA:
        return "ssh-rsa";
    case KEY_DSA:
        return "ssh-dss";
    default:
        return "ssh-unknown";
    }
}

// Accepts the short names as well as the protocol 2 names, matching case and full length. An
// unknown name is not an error here: select_hostkey_alg ends the session on KEY_UNSPEC, while
// key_from_blob makes a placeholder.
int key_type_from_name(SSHVars* ctx, const char* name)
{
    static const struct {
        const char* name;
        int type;
    } kNames[] = {{"rsa1", KEY_RSA1}, {"rsa", KEY_RSA}, {"dsa", KEY_DSA}, {"ssh-rsa", KEY_RSA}, {"ssh-dss", KEY_DSA}};
    for (const auto& entry : kNames) {
        if (strcmp(name, entry.name) == 0)
            return entry.type;
    }
    debug2(ctx, "key_type_from_name: unknown key type '%s'", name);
    return KEY_UNSPEC;
}

int key_size_bits(const KeyRecord* key)
{
    if (key == nullptr || key->pkey == nullptr)
        return 0;
    return EVP_PKEY_get_bits(key->pkey);
}

// value starts as null, which makes OpenSSL allocate the number. The caller owns it and has to
// free it; null means no key or no such number in it.
BIGNUM* key_get_bignum(const KeyRecord* key, const char* name)
{
    BIGNUM* value = nullptr;
    if (key == nullptr || key->pkey == nullptr || EVP_PKEY_get_bn_param(key->pkey, name, &value) != 1)
        return nullptr;
    return value;
}

// Reads the type name from a private copy of the blob, then the numbers that belong to that type.
// The result is a public key that the caller owns, or null after a logged error.
KeyRecord* key_from_blob(SSHVars* ctx, const uint8_t* blob, uint32_t length)
{
    ScopedSshBuffer buffer(ctx);
    buffer_add(ctx, buffer.get(), blob, length);
    ScopedTrackedBlock name(ctx, buffer_get_string_ret(ctx, buffer.get(), nullptr));
    if (name.get() == nullptr) {
        error(ctx, SSH_ERR_CRYPTO, "key_from_blob: can't read key type");
        return nullptr;
    }
    const char* nameText = static_cast<const char*>(name.get());
    int type = key_type_from_name(ctx, nameText);
    KeyRecord* key = nullptr;
    switch (type) {
    case KEY_RSA: {
        // These numbers are freed when the case ends. The key outlives them because key_new_rsa
        // builds it from copies.
        BignumPtr numbers[2];  // e, n
        KeyRsaNumbers rsa = {};
        if (ReadNumbers(ctx, buffer.get(), numbers, 2)) {
            rsa.e = numbers[0].get();
            rsa.n = numbers[1].get();
            key = key_new_rsa(ctx, KEY_RSA, &rsa);
        }
        if (key == nullptr) {
            error(ctx, SSH_ERR_CRYPTO, "key_from_blob: can't read rsa key");
            return nullptr;
        }
        break;
    }
    case KEY_DSA: {
        BignumPtr numbers[4];  // p, q, g, y
        if (ReadNumbers(ctx, buffer.get(), numbers, 4)) {
            // The trailing null is priv_key, which makes key_new_dsa build a public key.
            KeyDsaNumbers dsa = {numbers[0].get(), numbers[1].get(), numbers[2].get(), numbers[3].get(), nullptr};
            key = key_new_dsa(ctx, &dsa);
        }
        if (key == nullptr) {
            error(ctx, SSH_ERR_CRYPTO, "key_from_blob: can't read dsa key");
            return nullptr;
        }
        break;
    }
    // An unknown type name gives a record without an OpenSSL key instead of null. Callers must
    // therefore look at the type: such a record has a size of 0 bits and key_to_blob refuses it.
    case KEY_UNSPEC:
        key = key_new(ctx, KEY_UNSPEC);
        break;
    // Reached for the name "rsa1", which key_type_from_name knows but for which no blob layout is
    // read here.
    default:
        error(ctx, SSH_ERR_CRYPTO, "key_from_blob: cannot handle type %s", nameText);
        return nullptr;
    }
    // Leftover bytes are only logged and the key is still returned. For a KEY_UNSPEC record this
    // covers everything after the name, as nothing else was read.
    uint32_t remaining = buffer_len(buffer.get());
    if (key != nullptr && remaining > 0)
        error(ctx, SSH_ERR_CRYPTO, "key_from_blob: remaining bytes in key blob %d", static_cast<int>(remaining));
    return key;
}

// Writes the algorithm name followed by the public numbers, also when the key is private. Both
// outputs are optional, so a caller can ask for just the size. A return of 0 means failure, with
// blob and length left untouched.
uint32_t key_to_blob(SSHVars* ctx, const KeyRecord* key, uint8_t** blob, uint32_t* length)
{
    if (key == nullptr) {
        error(ctx, SSH_ERR_CRYPTO, "key_to_blob: key == NULL");
        return 0;
    }
    ScopedSshBuffer buffer(ctx);
    bool written = false;
    if (key->type == KEY_RSA || key->type == KEY_DSA) {
        buffer_put_cstring(ctx, buffer.get(), key_algorithm_name(key));
        written = key->type == KEY_RSA ? WriteNumbers(ctx, buffer.get(), key, kRsaBlobNumbers, 2)
                                       : WriteNumbers(ctx, buffer.get(), key, kDsaBlobNumbers, 4);
    }
    // Covers two cases: a type without a blob layout, and an RSA or DSA record that lacks one of
    // its numbers.
    if (!written) {
        error(ctx, SSH_ERR_CRYPTO, "key_to_blob: unsupported key type %d", key->type);
        return 0;
    }
    uint32_t size = buffer_len(buffer.get());
    if (length != nullptr)
        *length = size;
    // The blob is copied into memory of its own, since the scoped buffer ends with this function.
    // The caller has to free the copy.
    if (blob != nullptr) {
        *blob = static_cast<uint8_t*>(xmalloc(ctx, size));
        memcpy(*blob, buffer_data(buffer.get()), size);
    }
    return size;
}
