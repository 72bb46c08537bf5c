/*
 * Computes and checks the HMAC that protects each packet of a direction. mac_init picks the digest
 * and lengths from mac_rows, the owner of the settings supplies the key, and mac_compute creates
 * the HMAC context on first use and keeps it for later packets. Both directions write to the one
 * result area in the session, so a result has to be used before the next mac_compute.
 */
#include "ssh/transport/SshMac.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ssh/SshLog.h"
#include "ssh/SshSessionHost.h"
#include "ssh/SshUtil.h"
#include "ssh/SshVars.h"

const SshMacRow mac_rows[] = {
    {"hmac-sha1", EVP_sha1, 0},
    {"hmac-sha1-96", EVP_sha1, 96},
    {"hmac-md5", EVP_md5, 0},
    {"hmac-md5-96", EVP_md5, 96},
    {"hmac-ripemd160", EVP_ripemd160, 0},
    {nullptr, nullptr, 0},
};

namespace {

// An HMAC context for the digest, ready to be keyed; null on failure. It
// comes from the host's private library context when there is one, which
// also holds RIPEMD-160 on OpenSSL versions whose default provider lacks it.
EVP_MAC_CTX* NewHmac(SSHVars* ctx, const EVP_MD* md)
{
    OSSL_LIB_CTX* library = ctx->host != nullptr ? ctx->host->CryptoLibrary() : nullptr;
    EVP_MAC* hmac = EVP_MAC_fetch(library, "HMAC", nullptr);
    if (hmac == nullptr)
        return nullptr;
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(hmac);
    // The context holds its own reference to the algorithm, so the fetched one can be released at
    // once.
    EVP_MAC_free(hmac);
    if (context == nullptr)
        return nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_CTX_set_params(context, params) != 1) {
        EVP_MAC_CTX_free(context);
        return nullptr;
    }
    return context;
}

}  // namespace

int mac_init(SSHVars* ctx, SshMac* mac, const char* name)
{
    for (const SshMacRow* row = mac_rows; row->name != nullptr; ++row) {
        if (name == nullptr || strcmp(row->name, name) != 0)
            continue;
        // Without settings the call only tells whether the name is known.
        if (mac != nullptr) {
            // An existing context is bound to the old digest; dropping it makes mac_compute build
            // one for the new digest.
            mac_clear(mac);
            mac->md = row->digest();
            int size = EVP_MD_get_size(mac->md);
            if (size < 1)
                fatal(ctx, SSH_ERR_MAC, "mac %s len %d", name, size);
            mac->mac_len = static_cast<uint32_t>(size);
            mac->key_len = static_cast<uint32_t>(size);
            // Only the MAC is cut, not the key: hmac-sha1-96 has a 20-byte digest, so mac_len
            // becomes 96 / 8 = 12 while key_len stays 20.
            if (row->truncate_bits != 0)
                mac->mac_len = row->truncate_bits / 8;
        }
        debug2(ctx, "mac_init: found %s", name);
        return 0;
    }
    debug2(ctx, "mac_init: unknown %s", name != nullptr ? name : "(null)");
    return -1;
}

const uint8_t* mac_compute(SSHVars* ctx, SshMac* mac, uint32_t sequence, const uint8_t* data, uint32_t length)
{
    if (mac->key == nullptr)
        fatal(ctx, SSH_ERR_MAC, "mac_compute: no key");
    // Also keeps the comparison in mac_verify inside the result area.
    if (mac->mac_len > kSshMacResultSize)
        fatal(ctx, SSH_ERR_MAC, "mac_compute: mac too long");
    if (mac->hmac == nullptr && mac->md != nullptr) {
        mac->hmac = NewHmac(ctx, mac->md);
        // A new context has no key yet, so the test below must not find a match.
        mac->keyed = nullptr;
    }
    if (mac->hmac == nullptr)
        fatal(ctx, SSH_ERR_MAC, "mac_compute: HMAC failed");

    uint8_t number[4];
    write_be32(number, sequence);
    size_t written = 0;
    // A null key restarts the HMAC with the key it holds.
    bool sameKey = mac->keyed == mac->key && mac->keyed_len == mac->key_len;
    if (EVP_MAC_init(mac->hmac, sameKey ? nullptr : mac->key, sameKey ? 0 : mac->key_len, nullptr) != 1)
        fatal(ctx, SSH_ERR_MAC, "mac_compute: HMAC failed");
    mac->keyed = mac->key;
    mac->keyed_len = mac->key_len;
    if (EVP_MAC_update(mac->hmac, number, 4) != 1 ||
        EVP_MAC_update(mac->hmac, data, length) != 1 ||
        EVP_MAC_final(mac->hmac, ctx->mac_result, &written, sizeof ctx->mac_result) != 1)
        fatal(ctx, SSH_ERR_MAC, "mac_compute: HMAC failed");
    return ctx->mac_result;
}

bool mac_verify(SSHVars* ctx, SshMac* mac, uint32_t sequence, const uint8_t* data, uint32_t length,
                const uint8_t* received)
{
    const uint8_t* computed = mac_compute(ctx, mac, sequence, data, length);
    // Only the first mac_len bytes count, so received must hold at least that many.
    return CRYPTO_memcmp(computed, received, mac->mac_len) == 0;
}

void mac_clear(SshMac* mac)
{
    // OpenSSL accepts null here, so settings that never computed a MAC can be cleared too.
    EVP_MAC_CTX_free(mac->hmac);
    mac->hmac = nullptr;
    mac->keyed = nullptr;
    mac->keyed_len = 0;
}
