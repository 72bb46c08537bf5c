// The X25519 key exchange of the client ("curve25519-sha256"). It costs a
// host a small fraction of a 2048-bit Diffie-Hellman exchange, which is most
// of what a session's set-up waits for besides the host key's signature.
#include "ssh/kex/SshKexC25519.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "runtime/OpenSslOwners.h"
#include "ssh/SshLog.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/SshScoped.h"
#include "ssh/SshVars.h"
#include "ssh/kex/SshKex.h"
#include "ssh/keys/SshKey.h"
#include "ssh/transport/SshCipher.h"
#include "ssh/transport/SshPacket.h"

namespace {

// The exchange runs in two halves: the entry function sends a fresh public key and returns, and a
// dispatch handler does the rest when the host's reply arrives. The private key passes between
// them in kex->c25519_key, which the handler empties, so one request serves one reply. The handler
// turns the host's point into the shared secret, hashes both sides' messages with it and hands the
// results to kex_finish_reply.
constexpr size_t kPointLength = 32;
// The place that the reply's end-of-message check names.
constexpr char kKexc25519Source[] = "kexc25519c";
constexpr int kReplyEomLine = 111;

// The raw public key of ours.
void PublicOf(SSHVars* ctx, EVP_PKEY* key, uint8_t point[kPointLength])
{
    // Goes in as the capacity of point and comes back as the size written, hence the second test.
    size_t length = kPointLength;
    if (EVP_PKEY_get_raw_public_key(key, point, &length) != 1 || length != kPointLength)
        fatal(ctx, SSH_ERR_CRYPTO, "kexc25519_client: no public key");
}

// The 32-byte shared secret of our key and the host's point; false when the
// point is unusable (the library refuses a result of all zeros).
bool Agree(EVP_PKEY* key, const uint8_t* peerPoint, uint8_t secret[kPointLength])
{
    // Reads 32 bytes whatever the host sent, so the caller has to check the point's length first.
    EvpPkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPoint, kPointLength));
    if (!peer)
        return false;
    EvpPkeyCtxPtr derive(EVP_PKEY_CTX_new(key, nullptr));
    size_t length = kPointLength;
    return derive && EVP_PKEY_derive_init(derive.get()) == 1 &&
           EVP_PKEY_derive_set_peer(derive.get(), peer.get()) == 1 &&
           EVP_PKEY_derive(derive.get(), secret, &length) == 1 && length == kPointLength;
}

void InputReply(SSHVars* ctx, int, uint32_t, void*)
{
    KexState* kex = ctx->kex.state;
    if (kex == nullptr || kex->c25519_key == nullptr)
        fatal(ctx, SSH_ERR_CRYPTO, "kexc25519_client: no exchange in progress");
    // Ownership moves here and the field is cleared, so a repeated reply fails the test above and
    // the key is not freed twice.
    EvpPkeyPtr ours(kex->c25519_key);
    kex->c25519_key = nullptr;

    // The reads follow the message's field order: host key blob, public point, signature.
    uint32_t blobLength = 0;
    ScopedTrackedBlock blob(ctx, packet_take_string(ctx, &blobLength));
    KeyOwner key(ctx, kex_decode_host_key(ctx, kex, static_cast<const uint8_t*>(blob.get()), blobLength));
    uint32_t pointLength = 0;
    ScopedTrackedBlock point(ctx, packet_take_string(ctx, &pointLength));
    uint32_t signatureLength = 0;
    ScopedTrackedBlock signature(ctx, packet_take_string(ctx, &signatureLength));
    packet_check_eom(ctx, kKexc25519Source, kReplyEomLine);

    if (pointLength != kPointLength)
        packet_disconnect(ctx, "bad server public curve25519 value");
    uint8_t secret[kPointLength];
    if (!Agree(ours.get(), static_cast<const uint8_t*>(point.get()), secret)) {
        OPENSSL_cleanse(secret, sizeof secret);
        packet_disconnect(ctx, "bad server public curve25519 value");
    }
    // The bytes are read as a big-endian integer, so leading zeros vanish: a secret starting 00 7f
    // is later hashed as 31 bytes, while one starting 80 gains a zero sign byte and takes 33.
    BignumPtr shared(BN_bin2bn(secret, kPointLength, nullptr));
    OPENSSL_cleanse(secret, sizeof secret);
    if (!shared)
        fatal(ctx, SSH_ERR_CRYPTO, "kexc25519_client: BN_bin2bn failed");

    uint8_t ourPoint[kPointLength];
    // Our point was not kept after sending; it is recomputed from the private key, so this must
    // precede the reset.
    PublicOf(ctx, ours.get(), ourPoint);
    ours.reset();
    // H = hash(V_C, V_S, I_C, I_S, K_S, Q_C, Q_S, K)
    ScopedSshBuffer input(ctx);
    kex_hash_put_prefix(ctx, input.get(), kex->client_version_string, kex->server_version_string,
                        buffer_data(&kex->my), buffer_len(&kex->my), buffer_data(&kex->peer), buffer_len(&kex->peer),
                        static_cast<const uint8_t*>(blob.get()), blobLength);
    // Both points go in as length-prefixed strings but the secret as an mpint; a different order
    // or encoding would give a hash that the host's signature does not match.
    buffer_put_string(ctx, input.get(), ourPoint, kPointLength);
    buffer_put_string(ctx, input.get(), point.get(), kPointLength);
    buffer_put_bignum2(ctx, input.get(), shared.get());
    unsigned int hashLength = 0;
    if (EVP_Digest(buffer_data(input.get()), buffer_len(input.get()), ctx->kex.dh_hash, &hashLength,
                   sha256_digest_def(ctx), nullptr) != 1)
        fatal(ctx, SSH_ERR_CRYPTO, "kex hash: digest failed");
    ctx->kex.dh_hash_length = hashLength;
    blob.reset(nullptr, 0);
    kex_finish_reply(ctx, kex, key.get(), static_cast<const uint8_t*>(signature.get()), signatureLength,
                     ctx->kex.dh_hash, hashLength, shared.get());
}

}  // namespace

void kexc25519_client(SSHVars* ctx, KexState* kex)
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    if (key == nullptr)
        fatal(ctx, SSH_ERR_CRYPTO, "kexc25519_client: key generation failed");
    // Drops a key left by an exchange that got no reply; freeing null does nothing.
    EVP_PKEY_free(kex->c25519_key);
    kex->c25519_key = key;
    uint8_t point[kPointLength];
    PublicOf(ctx, key, point);
    packet_start(ctx, SSH2_MSG_KEX_ECDH_INIT);
    packet_add_string(ctx, point, kPointLength);
    packet_send(ctx);
    debug(ctx, "sending SSH2_MSG_KEX_ECDH_INIT");
    debug(ctx, "expecting SSH2_MSG_KEX_ECDH_REPLY");
    kex_expect(ctx, kex, SSH2_MSG_KEX_ECDH_REPLY, InputReply);
}
