#include "ssh/keys/SshKeySign.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include "runtime/WipedBuffer.h"
#include "ssh/SshAlloc.h"
#include "ssh/transport/SshBuffer.h"
#include "ssh/SshCompat.h"
#include "ssh/keys/SshKey.h"
#include "ssh/SshLog.h"
#include "ssh/SshOpenSsl.h"
#include "ssh/SshScoped.h"
#include "ssh/SshVars.h"

namespace {

constexpr size_t kErrorTextSize = 256;
constexpr uint32_t kDssHalfLength = 20;
constexpr uint32_t kDssSignatureLength = 2 * kDssHalfLength;

// The DER DigestInfo prefixes that PKCS #1 v1.5 puts before the digest.
const uint8_t kSha1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const uint8_t kMd5DigestInfo[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                  0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

// A digest of the data, wiped when it goes out of scope.
class Digest {
public:
    Digest(SSHVars* ctx, const EVP_MD* md, const uint8_t* data, uint32_t length) : m_md(md), m_bytes(), m_length(0)
    {
        if (EVP_Digest(data, length, m_bytes, &m_length, md, nullptr) != 1)
            fatal(ctx, SSH_ERR_CRYPTO, "digest of %u bytes failed", length);
    }
    ~Digest() { OPENSSL_cleanse(m_bytes, sizeof m_bytes); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    const EVP_MD* md() const { return m_md; }
    const uint8_t* bytes() const { return m_bytes; }
    uint32_t length() const { return m_length; }

private:
    const EVP_MD* m_md;
    uint8_t m_bytes[EVP_MAX_MD_SIZE];
    unsigned int m_length;
};

const EVP_MD* RsaDigest(const SSHVars* ctx)
{
    return (ctx->compat_flags & SSH_BUG_RSA_MD5) != 0 ? EVP_md5() : EVP_sha1();
}

// A signing or verifying context of the key for the digest; null when
// OpenSSL refuses it.
EvpPkeyCtxPtr SigningContext(const KeyRecord* key, const EVP_MD* md, bool rsaPadding)
{
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key->pkey, nullptr));
    if (!context || EVP_PKEY_sign_init(context.get()) <= 0 ||
        (rsaPadding && EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0) ||
        EVP_PKEY_CTX_set_signature_md(context.get(), md) <= 0)
        return nullptr;
    return context;
}

// Hands a tracked copy of the bytes to the caller's outputs (either may be
// null).
void HandOut(SSHVars* ctx, const uint8_t* bytes, uint32_t length, uint8_t** out, uint32_t* outLength)
{
    if (outLength != nullptr)
        *outLength = length;
    if (out != nullptr) {
        *out = static_cast<uint8_t*>(xmalloc(ctx, length > 0 ? length : 1));
        memcpy(*out, bytes, length);
    }
}

// Wraps a signature value as a blob: the algorithm name and the value.
void HandOutBlob(SSHVars* ctx, const char* name, const uint8_t* value, uint32_t length, uint8_t** out,
                 uint32_t* outLength)
{
    ScopedSshBuffer blob(ctx);
    buffer_put_cstring(ctx, blob.get(), name);
    buffer_put_string(ctx, blob.get(), value, length);
    HandOut(ctx, buffer_data(blob.get()), buffer_len(blob.get()), out, outLength);
}

// Reads a signature blob's name and value; the value (a tracked block with
// its length) when the name is the expected one and nothing follows, else
// null after the caller's error 109. A blob cut short is fatal 108.
uint8_t* ReadSignatureBlob(SSHVars* ctx, const uint8_t* signature, uint32_t signatureLength, const char* expected,
                           uint32_t* valueLength, const char* caller)
{
    ScopedSshBuffer blob(ctx);
    buffer_add(ctx, blob.get(), signature, signatureLength);
    ScopedTrackedBlock name(ctx, buffer_get_string(ctx, blob.get(), nullptr));
    if (strcmp(static_cast<const char*>(name.get()), expected) != 0) {
        error(ctx, SSH_ERR_CRYPTO, "%s: cannot handle type %s", caller, static_cast<const char*>(name.get()));
        return nullptr;
    }
    uint8_t* value = buffer_get_string(ctx, blob.get(), valueLength);
    uint32_t remaining = buffer_len(blob.get());
    if (remaining != 0) {
        error(ctx, SSH_ERR_CRYPTO, "%s: remaining bytes in signature %d", caller, static_cast<int>(remaining));
        OPENSSL_cleanse(value, *valueLength);
        xfree(ctx, value);
        return nullptr;
    }
    return value;
}

// A DSA_SIG made of the two 20-byte halves of a signature value.
DsaSigPtr DsaSigFromValue(SSHVars* ctx, const uint8_t* value)
{
    DsaSigPtr signature(DSA_SIG_new());
    if (!signature)
        fatal(ctx, SSH_ERR_CRYPTO, "ssh_dss_verify: DSA_SIG_new failed");
    BignumPtr r(BN_new());
    BignumPtr s(BN_new());
    if (!r || !s)
        fatal(ctx, SSH_ERR_CRYPTO, "ssh_dss_verify: BN_new failed");
    if (BN_bin2bn(value, kDssHalfLength, r.get()) == nullptr ||
        BN_bin2bn(value + kDssHalfLength, kDssHalfLength, s.get()) == nullptr)
        fatal(ctx, SSH_ERR_CRYPTO, "ssh_dss_verify: BN_bin2bn failed");
    DSA_SIG_set0(signature.get(), r.release(), s.release());
    return signature;
}

// The 40-byte value of a DER DSA signature, r and s right-aligned; false
// after an error 109.
bool DsaValueFromDer(SSHVars* ctx, const uint8_t* der, size_t derLength, uint8_t* value)
{
    const unsigned char* cursor = der;
    DsaSigPtr signature(d2i_DSA_SIG(nullptr, &cursor, static_cast<long>(derLength)));
    if (!signature) {
        ERR_clear_error();
        error(ctx, SSH_ERR_CRYPTO, "ssh_dss_sign: sign failed");
        return false;
    }
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    DSA_SIG_get0(signature.get(), &r, &s);
    uint32_t rLength = static_cast<uint32_t>(BN_num_bytes(r));
    uint32_t sLength = static_cast<uint32_t>(BN_num_bytes(s));
    if (rLength > kDssHalfLength || sLength > kDssHalfLength) {
        error(ctx, SSH_ERR_CRYPTO, "bad sig size %u %u", rLength, sLength);
        return false;
    }
    memset(value, 0, kDssSignatureLength);
    BN_bn2bin(r, value + kDssHalfLength - rLength);
    BN_bn2bin(s, value + kDssSignatureLength - sLength);
    return true;
}

}  // namespace

int key_sign(SSHVars* ctx, const KeyRecord* key, uint8_t** signature, uint32_t* signatureLength, const uint8_t* data,
             uint32_t dataLength)
{
    switch (key != nullptr ? key->type : -1) {
    case KEY_RSA:
        return ssh_rsa_sign(ctx, key, signature, signatureLength, data, dataLength);
    case KEY_DSA:
        return ssh_dss_sign(ctx, key, signature, signatureLength, data, dataLength);
    default:
        error(ctx, SSH_ERR_CRYPTO, "key_sign: invalid key type %d", key != nullptr ? key->type : -1);
        return -1;
    }
}

int key_verify(SSHVars* ctx, const KeyRecord* key, const uint8_t* signature, uint32_t signatureLength,
               const uint8_t* data, uint32_t dataLength)
{
    if (signatureLength == 0)
        return -1;
    switch (key != nullptr ? key->type : -1) {
    case KEY_RSA:
        return ssh_rsa_verify(ctx, key, signature, signatureLength, data, dataLength);
    case KEY_DSA:
        return ssh_dss_verify(ctx, key, signature, signatureLength, data, dataLength);
    default:
        error(ctx, SSH_ERR_CRYPTO, "key_verify: invalid key type %d", key != nullptr ? key->type : -1);
        return -1;
    }
}

int ssh_rsa_sign(SSHVars* ctx, const KeyRecord* key, uint8_t** signature, uint32_t* signatureLength,
                 const uint8_t* data, uint32_t dataLength)
{
    if (key == nullptr || key->type != KEY_RSA || key->pkey == nullptr) {
        error(ctx, SSH_ERR_CRYPTO, "ssh_rsa_sign: no RSA key");
        return -1;
    }
    Digest digest(ctx, RsaDigest(ctx), data, dataLength);
    size_t modulusLength = static_cast<size_t>(EVP_PKEY_get_size(key->pkey));
    CWipedBuffer value;
    AllocateWipedBuffer(ctx, &value, modulusLength);
    EvpPkeyCtxPtr context = SigningContext(key, digest.md(), true);
    size_t length = value.Capacity();
    if (!context || EVP_PKEY_sign(context.get(), value.Data(), &length, digest.bytes(), digest.length()) <= 0) {
        char text[kErrorTextSize];
        error(ctx, SSH_ERR_CRYPTO, "ssh_rsa_sign: RSA_sign failed: %s", ssh_openssl_error(text, sizeof text));
        return -1;
    }
    if (length < modulusLength) {
        size_t shift = modulusLength - length;
        debug(ctx, "slen %u > len %u", static_cast<unsigned>(modulusLength), static_cast<unsigned>(length));
        memmove(value.Data() + shift, value.Data(), length);
        memset(value.Data(), 0, shift);
    } else if (length > modulusLength) {
        error(ctx, SSH_ERR_CRYPTO, "ssh_rsa_sign: slen %u slen2 %u", static_cast<unsigned>(length),
              static_cast<unsigned>(modulusLength));
        return -1;
    }
    HandOutBlob(ctx, "ssh-rsa", value.Data(), static_cast<uint32_t>(modulusLength), signature, signatureLength);
    return 0;
}

int ssh_rsa_verify(SSHVars* ctx, const KeyRecord* key, const uint8_t* signature, uint32_t signatureLength,
                   const uint8_t* data, uint32_t dataLength)
{
    if (key == nullptr || key->type != KEY_RSA || key->pkey == nullptr) {
        error(ctx, SSH_ERR_CRYPTO, "ssh_rsa_verify: no RSA key");
        return -1;
    }
    int bits = EVP_PKEY_get_bits(key->pkey);
    if (bits < kSshRsaMinimumModulusBits) {
        error(ctx, SSH_ERR_CRYPTO, "ssh_rsa_verify: RSA modulus too small: %d < minimum %d bits", bits,
              kSshRsaMinimumModulusBits);
        return -1;
    }
    uint32_t length = 0;
    uint8_t* value = ReadSignatureBlob(ctx, signature, signatureLength, "ssh-rsa", &length, "ssh_rsa_verify");
    if (value == nullptr)
        return -1;
    ScopedTrackedBlock valueOwner(ctx, value, length);
    uint32_t modulusLength = static_cast<uint32_t>(EVP_PKEY_get_size(key->pkey));
    if (length > modulusLength) {
        error(ctx, SSH_ERR_CRYPTO, "ssh_rsa_verify: len %u > modlen %u", length, modulusLength);
        return -1;
    }
    CWipedBuffer padded;
    AllocateWipedBuffer(ctx, &padded, modulusLength);
    if (length < modulusLength)
        debug(ctx, "ssh_rsa_verify: add padding: modlen %u > len %u", modulusLength, length);
    memcpy(padded.Data() + (modulusLength - length), value, length);
    Digest digest(ctx, RsaDigest(ctx), data, dataLength);
    int result = check_rsa_digestinfo(ctx, EVP_MD_get_type(digest.md()), digest.bytes(), digest.length(),
                                      padded.Data(), modulusLength, key);
    debug(ctx, "ssh_rsa_verify: signature %scorrect", result == 1 ? "" : "in");
    return result;
}

int check_rsa_digestinfo(SSHVars* ctx, int digestNid, const uint8_t* digest, uint32_t digestLength,
                         const uint8_t* signature, uint32_t signatureLength, const KeyRecord* key)
{
    const uint8_t* prefix = nullptr;
    uint32_t prefixLength = 0;
    uint32_t expectedLength = 0;
    if (digestNid == NID_sha1) {
        prefix = kSha1DigestInfo;
        prefixLength = sizeof kSha1DigestInfo;
        expectedLength = 20;
    } else if (digestNid == NID_md5) {
        prefix = kMd5DigestInfo;
        prefixLength = sizeof kMd5DigestInfo;
        expectedLength = 16;
    } else {
        return 0;
    }
    if (digestLength != expectedLength) {
        error(ctx, SSH_ERR_CRYPTO, "bad hashlen");
        return 0;
    }
    uint32_t modulusLength = static_cast<uint32_t>(EVP_PKEY_get_size(key->pkey));
    if (signatureLength == 0 || signatureLength > modulusLength) {
        error(ctx, SSH_ERR_CRYPTO, "bad siglen");
        return 0;
    }
    CWipedBuffer decrypted;
    AllocateWipedBuffer(ctx, &decrypted, modulusLength);
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key->pkey, nullptr));
    size_t length = decrypted.Capacity();
    if (!context || EVP_PKEY_verify_recover_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_verify_recover(context.get(), decrypted.Data(), &length, signature, signatureLength) <= 0) {
        char text[kErrorTextSize];
        error(ctx, SSH_ERR_CRYPTO, "RSA_public_decrypt failed: %s", ssh_openssl_error(text, sizeof text));
        return 0;
    }
    if (length != prefixLength + digestLength) {
        error(ctx, SSH_ERR_CRYPTO, "bad decrypted len: %d != %d + %d", static_cast<int>(length),
              static_cast<int>(digestLength), static_cast<int>(prefixLength));
        return 0;
    }
    if (CRYPTO_memcmp(decrypted.Data(), prefix, prefixLength) != 0) {
        error(ctx, SSH_ERR_CRYPTO, "oid mismatch");
        return 0;
    }
    if (CRYPTO_memcmp(decrypted.Data() + prefixLength, digest, digestLength) != 0) {
        error(ctx, SSH_ERR_CRYPTO, "hash mismatch");
        return 0;
    }
    return 1;
}

int ssh_dss_sign(SSHVars* ctx, const KeyRecord* key, uint8_t** signature, uint32_t* signatureLength,
                 const uint8_t* data, uint32_t dataLength)
{
    if (key == nullptr || key->type != KEY_DSA || key->pkey == nullptr) {
        error(ctx, SSH_ERR_CRYPTO, "ssh_dss_sign: no DSA key");
        return -1;
    }
    Digest digest(ctx, EVP_sha1(), data, dataLength);
    CWipedBuffer der;
    AllocateWipedBuffer(ctx, &der, static_cast<size_t>(EVP_PKEY_get_size(key->pkey)));
    EvpPkeyCtxPtr context = SigningContext(key, digest.md(), false);
    size_t derLength = der.Capacity();
    if (!context || EVP_PKEY_sign(context.get(), der.Data(), &derLength, digest.bytes(), digest.length()) <= 0) {
        ERR_clear_error();
        error(ctx, SSH_ERR_CRYPTO, "ssh_dss_sign: sign failed");
        return -1;
    }
    uint8_t value[kDssSignatureLength];
    if (!DsaValueFromDer(ctx, der.Data(), derLength, value))
        return -1;
    if ((ctx->compat_flags & SSH_BUG_DSS_RAWSIG) != 0)
        HandOut(ctx, value, kDssSignatureLength, signature, signatureLength);
    else
        HandOutBlob(ctx, "ssh-dss", value, kDssSignatureLength, signature, signatureLength);
    return 0;
}

int ssh_dss_verify(SSHVars* ctx, const KeyRecord* key, const uint8_t* signature, uint32_t signatureLength,
                   const uint8_t* data, uint32_t dataLength)
{
    if (key == nullptr || key->type != KEY_DSA || key->pkey == nullptr) {
        error(ctx, SSH_ERR_CRYPTO, "ssh_dss_verify: no DSA key");
        return -1;
    }
    uint32_t length = signatureLength;
    ScopedTrackedBlock value(ctx, nullptr);
    if ((ctx->compat_flags & SSH_BUG_DSS_RAWSIG) != 0) {
        if (length != kDssSignatureLength)
            fatal(ctx, SSH_ERR_CRYPTO, "bad sigbloblen %u != SIGBLOB_LEN", length);
        value.reset(xmalloc(ctx, length), length);
        memcpy(value.get(), signature, length);
    } else {
        uint8_t* read = ReadSignatureBlob(ctx, signature, signatureLength, "ssh-dss", &length, "ssh_dss_verify");
        if (read == nullptr)
            return -1;
        value.reset(read, length);
    }
    if (length != kDssSignatureLength)
        fatal(ctx, SSH_ERR_CRYPTO, "bad sigbloblen %u != SIGBLOB_LEN", length);
    DsaSigPtr dsaSignature = DsaSigFromValue(ctx, static_cast<const uint8_t*>(value.get()));
    value.reset(nullptr, 0);

    unsigned char* der = nullptr;
    int derLength = i2d_DSA_SIG(dsaSignature.get(), &der);
    if (derLength <= 0)
        fatal(ctx, SSH_ERR_CRYPTO, "ssh_dss_verify: i2d_DSA_SIG failed");
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(der, [](unsigned char* p) { OPENSSL_free(p); });
    Digest digest(ctx, EVP_sha1(), data, dataLength);
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key->pkey, nullptr));
    int result = -1;
    if (context && EVP_PKEY_verify_init(context.get()) > 0 &&
        EVP_PKEY_CTX_set_signature_md(context.get(), digest.md()) > 0)
        result = EVP_PKEY_verify(context.get(), der, static_cast<size_t>(derLength), digest.bytes(), digest.length());
    if (result < 0)
        result = -1;
    ERR_clear_error();
    debug(ctx, "ssh_dss_verify: signature %s", result == 1 ? "correct" : result == 0 ? "incorrect" : "error");
    return result;
}
