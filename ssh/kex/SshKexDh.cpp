// The fixed-group Diffie-Hellman key exchange of the client (groups 1 and
// 14 with SHA-1).
#include "ssh/kex/SshKexDh.h"

#include <utility>

#include <openssl/evp.h>

#include "ssh/kex/SshDh.h"
#include "ssh/kex/SshKex.h"
#include "ssh/SshLog.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/SshScoped.h"
#include "ssh/SshVars.h"

namespace {

// The place that the reply's end-of-message check names.
constexpr char kKexdhSource[] = "kexdhc";
constexpr int kReplyEomLine = 100;

// Passed to kex_dh_input_reply as the callback that ties the exchange's stored values to
// kexdh_exchange_hash. The hash lands in ctx->kex.dh_hash, so the returned pointer is borrowed
// from the session and its contents change when the next exchange writes there.
const uint8_t* ExchangeHash(SSHVars* ctx, KexState* kex, const DhGroup* dh, const uint8_t* blob, uint32_t blobLength,
                            const BIGNUM* serverPublic, const BIGNUM* shared, uint32_t* hashLength)
{
    kexdh_exchange_hash(ctx, kex->client_version_string, kex->server_version_string, buffer_data(&kex->my),
                        buffer_len(&kex->my), buffer_data(&kex->peer), buffer_len(&kex->peer), blob, blobLength,
                        dh->pub_key, serverPublic, shared, ctx->kex.dh_hash, &ctx->kex.dh_hash_length);
    *hashLength = ctx->kex.dh_hash_length;
    return ctx->kex.dh_hash;
}

void InputReply(SSHVars* ctx, int, uint32_t, void*)
{
    KexState* kex = ctx->kex.state;
    if (kex == nullptr || kex->dh == nullptr)
        fatal(ctx, SSH_ERR_CRYPTO, "kexdh_client: no exchange in progress");
    // Takes the group out of the state before the reply is processed. Clearing kex->dh leaves a
    // single owner, and a second reply would stop at the null check above.
    DhGroupPtr dh(kex->dh);
    kex->dh = nullptr;
    kex_dh_input_reply(ctx, kex, std::move(dh), kKexdhSource, kReplyEomLine, "kexdh_client", ExchangeHash);
}

}  // namespace

void kexdh_client(SSHVars* ctx, KexState* kex)
{
    DhGroupPtr dh;
    switch (kex->kex_type) {
    case KEX_DH_GRP1_SHA1:
        dh = dh_group1_create(ctx);
        break;
    case KEX_DH_GRP14_SHA1:
        dh = dh_group14_create(ctx);
        break;
    // dh is still empty here and the lines after the switch dereference it, so this branch depends
    // on fatal not returning.
    default:
        fatal(ctx, SSH_ERR_CRYPTO, "%s: Unexpected KEX type %d", "", kex->kex_type);
    }
    // we_need counts bytes and dh_gen_key is given bits: a need of 20 bytes is passed as 160.
    dh_gen_key(ctx, dh.get(), static_cast<int>(kex->we_need * 8));
    packet_start(ctx, SSH2_MSG_KEXDH_INIT);
    packet_add_bignum2(ctx, dh->pub_key);
    packet_send(ctx);
    debug(ctx, "sending SSH2_MSG_KEXDH_INIT");
    // A group still held from an exchange that was not completed is freed before its pointer is
    // overwritten.
    dh_free(kex->dh);
    kex->dh = dh.release();
    debug(ctx, "expecting SSH2_MSG_KEXDH_REPLY");
    // The handler is registered once kex->dh is filled, because InputReply treats a null group as
    // a fatal error.
    kex_expect(ctx, kex, SSH2_MSG_KEXDH_REPLY, InputReply);
}

void kexdh_exchange_hash(SSHVars* ctx, const char* clientVersion, const char* serverVersion,
                         const uint8_t* clientKexinit, uint32_t clientKexinitLength, const uint8_t* serverKexinit,
                         uint32_t serverKexinitLength, const uint8_t* hostKeyBlob, uint32_t hostKeyBlobLength,
                         const BIGNUM* clientPublic, const BIGNUM* serverPublic, const BIGNUM* shared, uint8_t* hash,
                         uint32_t* hashLength)
{
    // The hash input is built in order: versions, both KEXINIT bodies and host key blob first,
    // then the two public values and the shared secret. The host hashes the same sequence, so a
    // changed order would make the hashes differ.
    ScopedSshBuffer buffer(ctx);
    kex_hash_put_prefix(ctx, buffer.get(), clientVersion, serverVersion, clientKexinit, clientKexinitLength,
                        serverKexinit, serverKexinitLength, hostKeyBlob, hostKeyBlobLength);
    kex_hash_finish(ctx, buffer.get(), clientPublic, serverPublic, shared, EVP_sha1(), hash, hashLength);
}
