// The Diffie-Hellman group exchange of the client: the host picks a group
// within the client's size limits (RFC 4419), hashed with SHA-1 or SHA-256.
#include "ssh/kex/SshKexGex.h"

#include "ssh/SshCompat.h"
#include "ssh/kex/SshDh.h"
#include "ssh/kex/SshKex.h"
#include "ssh/SshLog.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/SshOpenSsl.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/SshScoped.h"
#include "ssh/SshVars.h"

namespace {

// The places that the end-of-message checks name.
constexpr char kKexgexSource[] = "kexgexc";
constexpr int kGroupEomLine = 86;
constexpr int kReplyEomLine = 137;

// The callback for kex_dh_input_reply. Beyond the fixed-group inputs it passes the size limits
// stored by kexgex_client and the group chosen by the host, and it uses the digest that select_kex
// put in kex->evp_md. The result stays in ctx->kex.gex_hash, so the caller gets a borrowed
// pointer.
const uint8_t* ExchangeHash(SSHVars* ctx, KexState* kex, const DhGroup* dh, const uint8_t* blob, uint32_t blobLength,
                            const BIGNUM* serverPublic, const BIGNUM* shared, uint32_t* hashLength)
{
    kexgex_exchange_hash(ctx, kex->evp_md, kex->client_version_string, kex->server_version_string,
                         buffer_data(&kex->my), buffer_len(&kex->my), buffer_data(&kex->peer), buffer_len(&kex->peer),
                         blob, blobLength, kex->gex_min, kex->gex_bits, kex->gex_max, dh->p, dh->g, dh->pub_key,
                         serverPublic, shared, ctx->kex.gex_hash, &ctx->kex.gex_hash_length);
    *hashLength = ctx->kex.gex_hash_length;
    return ctx->kex.gex_hash;
}

// Used by both handlers. It checks only the state, since kex->dh is not yet set for this exchange
// when the group message arrives; InputReply checks that itself.
KexState* ExchangeInProgress(SSHVars* ctx)
{
    KexState* kex = ctx->kex.state;
    if (kex == nullptr)
        fatal(ctx, SSH_ERR_CRYPTO, "kexgex_client: no exchange in progress");
    return kex;
}

void InputReply(SSHVars* ctx, int, uint32_t, void*)
{
    KexState* kex = ExchangeInProgress(ctx);
    if (kex->dh == nullptr)
        fatal(ctx, SSH_ERR_CRYPTO, "kexgex_client: no exchange in progress");
    // Ownership moves to the local pointer and the field is cleared, so the group is not freed
    // twice and a repeated reply finds no group.
    DhGroupPtr dh(kex->dh);
    kex->dh = nullptr;
    kex_dh_input_reply(ctx, kex, std::move(dh), kKexgexSource, kReplyEomLine, "kexgex_client", ExchangeHash);
}

// The host's group: the prime's size within the limits, an odd prime and a
// generator inside the group, so that no key pair is made in a group that
// gives away the secret.
void CheckGroup(SSHVars* ctx, const BIGNUM* p, const BIGNUM* g)
{
    int bits = BN_num_bits(p);
    // Both limits are inclusive. The constants are used rather than kex->gex_min and kex->gex_max,
    // which hold -1 after an old-style request.
    if (bits < kDhGexMinBits || bits > kDhGexMaxBits)
        fatal(ctx, SSH_ERR_CRYPTO, "DH_GEX group out of range: %d !< %d !< %d", kDhGexMinBits, bits, kDhGexMaxBits);
    if (!BN_is_odd(p))
        fatal(ctx, SSH_ERR_CRYPTO, "DH_GEX group prime is not odd");
    // limit becomes p - 1, so the test below accepts 1 < g < p - 1. In a toy group with p = 23
    // that means 2 to 21. A generator of 1 yields only 1, and 22 yields only 1 and 22, which would
    // make the shared secret guessable.
    BignumPtr limit(BN_dup(p));
    if (!limit || BN_sub_word(limit.get(), 1) != 1)
        fatal(ctx, SSH_ERR_CRYPTO, "BN_new");
    if (BN_cmp(g, BN_value_one()) <= 0 || BN_cmp(g, limit.get()) >= 0)
        fatal(ctx, SSH_ERR_CRYPTO, "DH_GEX generator out of range");
}

void InputGroup(SSHVars* ctx, int, uint32_t, void*)
{
    KexState* kex = ExchangeInProgress(ctx);
    BignumPtr p(BN_new());
    BignumPtr g(BN_new());
    if (!p || !g)
        fatal(ctx, SSH_ERR_CRYPTO, "BN_new");
    // The prime comes first on the wire, then the generator. The end-of-message check follows, so
    // trailing data is caught before the numbers are used.
    packet_take_bignum2(ctx, p.get());
    packet_take_bignum2(ctx, g.get());
    packet_check_eom(ctx, kKexgexSource, kGroupEomLine);
    CheckGroup(ctx, p.get(), g.get());

    // Note the argument order: generator first, prime second, the reverse of the wire. Both
    // numbers are released here, so the local pointers no longer free them.
    DhGroupPtr dh = dh_new_group(ctx, g.release(), p.release());
    dh_gen_key(ctx, dh.get(), static_cast<int>(kex->we_need * 8));
    debug(ctx, "SSH2_MSG_KEX_DH_GEX_INIT sent");
    packet_start(ctx, SSH2_MSG_KEX_DH_GEX_INIT);
    packet_add_bignum2(ctx, dh->pub_key);
    packet_send(ctx);
    // Replaces a group left by an unfinished exchange. The new one has to be stored before
    // InputReply can run, as that handler takes its key pair from kex->dh.
    dh_free(kex->dh);
    kex->dh = dh.release();
    debug(ctx, "expecting SSH2_MSG_KEX_DH_GEX_REPLY");
    kex_expect(ctx, kex, SSH2_MSG_KEX_DH_GEX_REPLY, InputReply);
}

}  // namespace

void kexgex_client(SSHVars* ctx, KexState* kex)
{
    // we_need is in bytes, hence the factor of 8: a need of 32 bytes asks for a group matching 256
    // bits of strength. The result is kept in gex_bits because the exchange hash has to repeat the
    // number that was sent.
    int wanted = dh_bits_for_strength(static_cast<int>(kex->we_need * 8));
    kex->gex_bits = wanted;
    if (ctx->compat_flags & SSH_BUG_GEX_OLDREQUEST) {
        // The old request carries one number, so -1 marks both limits as not sent.
        // kexgex_exchange_hash reads that mark and leaves them out.
        kex->gex_min = kex->gex_max = -1;
        packet_start(ctx, SSH2_MSG_KEX_DH_GEX_REQUEST_OLD);
        packet_add_int(ctx, static_cast<uint32_t>(wanted));
        debug(ctx, "SSH2_MSG_KEX_DH_GEX_REQUEST_OLD(%u) sent", static_cast<unsigned>(wanted));
    } else {
        // The limits are stored exactly as they are sent below. The hash covers all three numbers,
        // so a stored value that differs from the sent one would give a hash the host does not
        // share.
        kex->gex_min = kDhGexMinBits;
        kex->gex_max = kDhGexMaxBits;
        packet_start(ctx, SSH2_MSG_KEX_DH_GEX_REQUEST);
        packet_add_int(ctx, kDhGexMinBits);
        packet_add_int(ctx, static_cast<uint32_t>(wanted));
        packet_add_int(ctx, kDhGexMaxBits);
        debug(ctx, "SSH2_MSG_KEX_DH_GEX_REQUEST(%u<%u<%u) sent", static_cast<unsigned>(kDhGexMinBits),
              static_cast<unsigned>(wanted), static_cast<unsigned>(kDhGexMaxBits));
    }
    packet_send(ctx);
    debug(ctx, "expecting SSH2_MSG_KEX_DH_GEX_GROUP");
    // First of two waits: InputGroup handles this message and then registers InputReply for the
    // next one.
    kex_expect(ctx, kex, SSH2_MSG_KEX_DH_GEX_GROUP, InputGroup);
}

void kexgex_exchange_hash(SSHVars* ctx, const EVP_MD* digest, const char* clientVersion, const char* serverVersion,
                          const uint8_t* clientKexinit, uint32_t clientKexinitLength, const uint8_t* serverKexinit,
                          uint32_t serverKexinitLength, const uint8_t* hostKeyBlob, uint32_t hostKeyBlobLength,
                          int min, int wanted, int max, const BIGNUM* prime, const BIGNUM* generator,
                          const BIGNUM* clientPublic, const BIGNUM* serverPublic, const BIGNUM* shared, uint8_t* hash,
                          uint32_t* hashLength)
{
    ScopedSshBuffer buffer(ctx);
    kex_hash_put_prefix(ctx, buffer.get(), clientVersion, serverVersion, clientKexinit, clientKexinitLength,
                        serverKexinit, serverKexinitLength, hostKeyBlob, hostKeyBlobLength);
    // An old-style request named only the wanted size.
    if (min == -1 || max == -1) {
        // The single number matches the body of the old request; adding the limits would change
        // the hash.
        buffer_put_int(ctx, buffer.get(), static_cast<uint32_t>(wanted));
    } else {
        buffer_put_int(ctx, buffer.get(), static_cast<uint32_t>(min));
        buffer_put_int(ctx, buffer.get(), static_cast<uint32_t>(wanted));
        buffer_put_int(ctx, buffer.get(), static_cast<uint32_t>(max));
    }
    // The group follows the sizes, prime before generator, and kex_hash_finish then takes the
    // public values and the shared secret. Both sides must hash these fields in the same order.
    buffer_put_bignum2(ctx, buffer.get(), prime);
    buffer_put_bignum2(ctx, buffer.get(), generator);
    kex_hash_finish(ctx, buffer.get(), clientPublic, serverPublic, shared, digest, hash, hashLength);
}
