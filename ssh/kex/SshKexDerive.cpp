// The six session keys of an exchange (RFC 4253, section 7.2), derived from
// the shared secret, the exchange hash and the session ID, and handed to the
// packet layer's slots.
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ssh/SshAlloc.h"
#include "ssh/SshCompat.h"
#include "ssh/kex/SshKex.h"
#include "ssh/SshLog.h"
#include "ssh/SshOpenSsl.h"
#include "ssh/SshScoped.h"
#include "ssh/SshVars.h"

namespace {

constexpr int kKeyCount = 6;

// A tracked copy of the first length bytes of the key.
uint8_t* KeyCopy(SSHVars* ctx, const uint8_t* key, uint32_t length)
{
    uint8_t* copy = static_cast<uint8_t*>(xmalloc(ctx, length));
    memcpy(copy, key, length);
    return copy;
}

void Update(SSHVars* ctx, EVP_MD_CTX* md, const void* bytes, size_t length)
{
    if (EVP_DigestUpdate(md, bytes, length) != 1)
        fatal(ctx, SSH_ERR_CRYPTO, "kex_derive_keys: digest failed");
}

}  // namespace

void kex_derive_one_key(SSHVars* ctx, KexState* kex, const uint8_t* hash, uint32_t hashLength, const BIGNUM* shared,
                        char letter, uint8_t* out, uint32_t length)
{
    int size = EVP_MD_get_size(kex->evp_md);
    if (size <= 0)
        fatal(ctx, SSH_ERR_PROTOCOL, "bad kex md size %d", size);
    uint32_t digestLength = static_cast<uint32_t>(size);

    // K as an mpint; some old hosts leave it out of the derivation.
    ScopedSshBuffer secret(ctx);
    if (!(ctx->compat_flags & SSH_BUG_KDF_NO_K))
        buffer_put_bignum2(ctx, secret.get(), shared);
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    if (!md)
        fatal(ctx, SSH_ERR_CRYPTO, "kex_derive_keys: digest failed");

    uint8_t block[EVP_MAX_MD_SIZE];
    uint32_t have = 0;
    while (have < length) {
        if (EVP_DigestInit_ex(md.get(), kex->evp_md, nullptr) != 1)
            fatal(ctx, SSH_ERR_CRYPTO, "kex_derive_keys: digest failed");
        Update(ctx, md.get(), buffer_data(secret.get()), buffer_len(secret.get()));
        Update(ctx, md.get(), hash, hashLength);
        if (have == 0) {
            Update(ctx, md.get(), &letter, 1);
            Update(ctx, md.get(), kex->session_id, kex->session_id_len);
        } else {
            Update(ctx, md.get(), out, have);
        }
        if (EVP_DigestFinal_ex(md.get(), block, nullptr) != 1)
            fatal(ctx, SSH_ERR_CRYPTO, "kex_derive_keys: digest failed");
        uint32_t take = length - have < digestLength ? length - have : digestLength;
        memcpy(out + have, block, take);
        have += take;
    }
    OPENSSL_cleanse(block, sizeof block);
}

void kex_derive_keys(SSHVars* ctx, KexState* kex, const uint8_t* hash, uint32_t hashLength, const BIGNUM* shared)
{
    uint32_t need = kex->we_need;
    ScopedTrackedBlock material(ctx, xcalloc(ctx, kKeyCount, need), static_cast<size_t>(kKeyCount) * need);
    uint8_t* keys[kKeyCount];
    for (int i = 0; i < kKeyCount; ++i) {
        keys[i] = static_cast<uint8_t*>(material.get()) + static_cast<size_t>(i) * need;
        kex_derive_one_key(ctx, kex, hash, hashLength, shared, static_cast<char>('A' + i), keys[i], need);
    }
    debug2(ctx, "kex_derive_keys");
    for (int mode = SSH_KEYS_RECEIVE; mode < SSH_KEYS_DIRECTIONS; ++mode) {
        DirectionKeys* direction = kex->newkeys[mode];
        if (direction == nullptr)
            fatal(ctx, SSH_ERR_CRYPTO, "kex_derive_keys: no keys for mode %d", mode);
        // The client sends with IV "A", key "C", MAC key "E" and receives
        // with "B", "D" and "F".
        int first = mode == SSH_KEYS_SEND ? 0 : 1;
        direction->enc.iv = KeyCopy(ctx, keys[first], direction->enc.block_size);
        direction->enc.key = KeyCopy(ctx, keys[first + 2], direction->enc.key_len);
        direction->mac.key = KeyCopy(ctx, keys[first + 4], direction->mac.key_len);
        kex->newkeys[mode] = nullptr;
        kex_put_keys(ctx, mode, direction);
    }
}
