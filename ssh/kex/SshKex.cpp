// The protocol 2 key exchange of a session: the proposal, the KEXINIT
// messages, the dispatch of the exchange's messages, the common end of the
// Diffie-Hellman methods and NEWKEYS. The first exchange runs on the
// connection thread; a re-key runs in the same handlers from the
// interactive loop.
#include "ssh/kex/SshKex.h"

#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "ssh/SshAlloc.h"
#include "ssh/transport/SshCipher.h"
#include "ssh/SshCompat.h"
#include "ssh/kex/SshHostKeyCheck.h"
#include "ssh/keys/SshKey.h"
#include "ssh/keys/SshKeySign.h"
#include "ssh/kex/SshKexDh.h"
#include "ssh/kex/SshKexC25519.h"
#include "ssh/kex/SshKexGex.h"
#include "ssh/SshLog.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/SshOpenSsl.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/SshRandom.h"
#include "ssh/SshScoped.h"
#include "ssh/SshVars.h"

// The order is the client's preference: in SSH the first name on the client's list that the host
// also offers is chosen.
const char kKexDefaultKexAlgorithms[] =
    "curve25519-sha256,diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-sha1,diffie-hellman-group14-sha1,"
    "diffie-hellman-group1-sha1";
const char kKexDefaultHostKeyAlgorithms[] = "ssh-rsa,ssh-dss";
const char kKexDefaultCiphers[] =
    "aes128-cbc,3des-cbc,blowfish-cbc,cast128-cbc,arcfour128,arcfour256,arcfour,aes192-cbc,aes256-cbc,"
    "rijndael-cbc@lysator.liu.se,aes128-ctr,aes192-ctr,aes256-ctr";
const char kKexDefaultMacs[] = "hmac-md5,hmac-sha1,hmac-ripemd160,hmac-sha1-96,hmac-md5-96";
// With "none" in front, compression is used only with a host that does not offer "none";
// kCompressionFirst turns this round.
const char kKexDefaultCompression[] = "none,zlib";

namespace {

constexpr uint32_t kCookieLength = 16;
// Message numbers 1 to 49 belong to the transport layer, key exchange included. Authentication
// starts at 50, so its handlers are untouched when this range is set.
constexpr int kTransportFirst = 1;
constexpr int kTransportLast = 49;
// The compression lists when the options ask for compression.
constexpr char kCompressionFirst[] = "zlib,none";
// The places that the end-of-message checks of the exchange name.
constexpr char kKexSource[] = "kex";
constexpr int kKexinitEomLine = 207;
constexpr int kNewkeysEomLine = 137;

// The session's exchange; a message of the exchange without one is fatal.
KexState* CurrentKex(SSHVars* ctx, const char* caller)
{
    KexState* kex = ctx->kex.state;
    if (kex == nullptr)
        fatal(ctx, SSH_ERR_CRYPTO, "%s: no kex, cannot rekey", caller);
    return kex;
}

// The names of the list that this session can key, in the list's order.
std::string AvailableCiphers(SSHVars* ctx, const char* list)
{
    std::string kept;
    const char* name = list;
    // Unknown and unavailable names are dropped, and the comma is written only before a second or
    // later name. If "a,b,c" has an unknown b, the result is "a,c".
    while (*name != '\0') {
        const char* comma = strchr(name, ',');
        std::string one(name, comma != nullptr ? static_cast<size_t>(comma - name) : strlen(name));
        const SshCipherRow* row = cipher_find_name(one.c_str());
        if (row != nullptr && cipher_available(ctx, row)) {
            if (!kept.empty())
                kept += ',';
            kept += one;
        }
        if (comma == nullptr)
            break;
        name = comma + 1;
    }
    return kept;
}

// The client's ten lists, with the texts that were built for them.
class Proposal {
public:
    explicit Proposal(SSHVars* ctx) : m_filtered(ctx, nullptr)
    {
        const SSHOptions& options = ctx->options;
        // Only the default list is reduced to available ciphers; a list from the options is used
        // as given. The text is kept in a member because lists can point into it.
        m_ciphers = options.ciphers != nullptr ? options.ciphers : AvailableCiphers(ctx, kKexDefaultCiphers);
        const char* ciphers = compat_filter_ciphers(ctx, m_ciphers.c_str());
        // A different pointer means that compat_filter_ciphers built a new text, which this object
        // then has to free. The same pointer belongs to m_ciphers and must not be freed here.
        if (ciphers != m_ciphers.c_str())
            m_filtered.reset(const_cast<char*>(ciphers), 0);
        const char* macs = options.macs != nullptr ? options.macs : kKexDefaultMacs;
        const char* compression = options.compression > 0 ? kCompressionFirst : kKexDefaultCompression;
        lists[PROPOSAL_KEX_ALGS] = kKexDefaultKexAlgorithms;
        lists[PROPOSAL_SERVER_HOST_KEY_ALGS] =
            options.hostkeyalgorithms != nullptr ? options.hostkeyalgorithms : kKexDefaultHostKeyAlgorithms;
        lists[PROPOSAL_ENC_ALGS_CTOS] = lists[PROPOSAL_ENC_ALGS_STOC] = ciphers;
        lists[PROPOSAL_MAC_ALGS_CTOS] = lists[PROPOSAL_MAC_ALGS_STOC] = macs;
        lists[PROPOSAL_COMP_ALGS_CTOS] = lists[PROPOSAL_COMP_ALGS_STOC] = compression;
        lists[PROPOSAL_LANG_CTOS] = lists[PROPOSAL_LANG_STOC] = "";
    }

    const char* lists[PROPOSAL_MAX];

private:
    std::string m_ciphers;
    ScopedTrackedBlock m_filtered;
};

// Stands in for every transport message except the one kex_expect registered, and ends the
// connection when one of them arrives.
void UnexpectedReply(SSHVars* ctx, int type, uint32_t, void*)
{
    KexState* kex = CurrentKex(ctx, "kex_expect");
    packet_disconnect(ctx, "Protocol error: expected packet type %d, got %d", kex->expected_type, type);
}

void InputNewkeys(SSHVars* ctx, int, uint32_t, void*)
{
    KexState* kex = CurrentKex(ctx, "kex_input_newkeys");
    packet_check_eom(ctx, kKexSource, kNewkeysEomLine);
    debug(ctx, "SSH2_MSG_NEWKEYS received");
    // Setting done ends the loop in ssh_kex2, and clearing KEX_INIT_SENT below allows the next
    // re-key. The client's own proposal in kex->my is kept, since a re-key sends it again with a
    // new cookie.
    kex->done = 1;
    kex->expected_type = 0;
    buffer_reset(&kex->peer);
    kex->flags &= ~KEX_INIT_SENT;
    xfree(ctx, kex->name);
    // The pointer is cleared because kex_release frees the name as well.
    kex->name = nullptr;
    kex_dispatch_reset(ctx);
}

// Drops the host's wrongly guessed first packet of the method, puts the
// dispatch table back and starts the method.
void SkipGuess(SSHVars* ctx, int type, uint32_t, void*)
{
    KexState* kex = CurrentKex(ctx, "kex_skip_guess");
    // The table saved by kex_after_kexinit must be back before the method starts; restoring it
    // later would overwrite the handlers that the method registers.
    memcpy(ctx->dispatch.handlers, kex->saved_handlers, sizeof kex->saved_handlers);
    debug2(ctx, "skipping next packet (type %u)", static_cast<unsigned>(type));
    kex->kex[kex->kex_type](ctx, kex);
}

// The first 16 bytes of the body get a fresh cookie.
void NewCookie(SSHVars* ctx, SshBuffer* body)
{
    // Each 32-bit random word serves four bytes, lowest byte first, so 16 bytes take four words.
    // The body must already hold 16 bytes, which kex_send_kexinit checks before the call.
    uint8_t* cookie = buffer_data(body);
    uint32_t word = 0;
    for (uint32_t i = 0; i < kCookieLength; ++i) {
        if (i % 4 == 0)
            word = ssh_random32(ctx);
        cookie[i] = static_cast<uint8_t>(word);
        word >>= 8;
    }
}

// Decodes the host's key and has the session's callback accept it. This does not yet show that the
// host holds the private half: that follows from the signature in kex_finish_reply. The caller
// owns the returned key.
KeyRecord* DecodeHostKey(SSHVars* ctx, KexState* kex, const uint8_t* blob, uint32_t length)
{
    KeyOwner key(ctx, key_from_blob(ctx, blob, length));
    if (key.get() == nullptr)
        fatal(ctx, SSH_ERR_CRYPTO, "cannot decode server_host_key_blob");
    // The key has to be of the negotiated type; a host may not agree on one algorithm and then
    // present a key of another.
    if (key.get()->type != kex->hostkey_type)
        fatal(ctx, SSH_ERR_CRYPTO, "type mismatch for decoded server_host_key_blob");
    if (kex->verify_host_key == nullptr)
        fatal(ctx, SSH_ERR_CRYPTO, "cannot verify server_host_key");
    if (kex->verify_host_key(ctx, key.get()) == -1)
        fatal(ctx, SSH_ERR_CRYPTO, "server_host_key verification failed");
    return key.release();
}

}  // namespace

KexState* kex_setup(SSHVars* ctx, KexHostKeyCheck check, KexHostKeyProven proven)
{
    // A previous exchange state is freed first, along with its session ID, so this starts a new
    // session's exchange and is not the way to re-key.
    kex_release(ctx);
    Proposal proposal(ctx);
    // kex_begin encodes the lists into kex->my right away, so the proposal may go when this
    // function returns.
    KexState* kex = kex_begin(ctx, proposal.lists);
    kex->client_version_string = ctx->client_version;
    kex->server_version_string = ctx->server_version;
    kex->verify_host_key = check;
    kex->host_key_proven = proven;
    // The first KEXINIT has gone out by now, but no answer is handled before the dispatch loop
    // runs, so the table is filled in time. An entry left null makes kex_after_kexinit end the
    // session.
    kex->kex[KEX_DH_GRP1_SHA1] = kexdh_client;
    kex->kex[KEX_DH_GRP14_SHA1] = kexdh_client;
    kex->kex[KEX_DH_GEX_SHA1] = kexgex_client;
    kex->kex[KEX_DH_GEX_SHA256] = kexgex_client;
    kex->kex[KEX_C25519_SHA256] = kexc25519_client;
    if (ctx->options.rekey_limit > 0) {
        int64_t limit = ctx->options.rekey_limit;
        // The limit is cut to what 32 bits hold: 5000000000 becomes 4294967295 instead of wrapping
        // to a small number.
        packet_limit_rekey(ctx, limit > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(limit));
    }
    return kex;
}

void ssh_kex2(SSHVars* ctx)
{
    KexState* kex = kex_setup(ctx, kex_host_key_check, kex_host_key_proven);
    // The handlers do the work from here. The loop blocks until InputNewkeys sets done.
    dispatch_loop(ctx, DISPATCH_BLOCK, &kex->done, kex);
    // The loop also stops when the session has ended; the step is over then.
    if (!kex->done)
        ssh_abandon_step(ctx, 1);
}

KexState* kex_begin(SSHVars* ctx, const char* const proposal[PROPOSAL_MAX])
{
    // The state starts zeroed, which matters for the flags, the method table and the pointers that
    // kex_release tests or frees.
    KexState* kex = static_cast<KexState*>(xcalloc(ctx, 1, sizeof(KexState)));
    ctx->kex.state = kex;
    kex->gex_min = kex->gex_max = -1;
    buffer_setup(ctx, &kex->my);
    buffer_setup(ctx, &kex->peer);
    kex_proposal_encode(ctx, &kex->my, proposal);
    kex->done = 0;
    // Sending sets KEX_INIT_SENT, so the host's KEXINIT does not trigger a second one. The handler
    // for it is registered next, before any message is read.
    kex_send_kexinit(ctx, kex);
    kex_dispatch_reset(ctx);
    return kex;
}

// Stores the KEXINIT body without its type byte: 16 bytes for the cookie, the ten lists, a flag
// byte and a reserved number. The same bytes are later sent and hashed, and both uses add the type
// byte themselves.
void kex_proposal_encode(SSHVars* ctx, SshBuffer* buffer, const char* const proposal[PROPOSAL_MAX])
{
    buffer_reset(buffer);
    memset(buffer_append_space(ctx, buffer, kCookieLength), 0, kCookieLength);
    for (int i = 0; i < PROPOSAL_MAX; ++i)
        buffer_put_cstring(ctx, buffer, proposal[i]);
    // The 0 says that no guessed key exchange packet follows this message.
    buffer_put_char(ctx, buffer, 0);
    buffer_put_int(ctx, buffer, 0);
}

void kex_send_kexinit(SSHVars* ctx, KexState* kex)
{
    if (kex == nullptr) {
        error(ctx, SSH_ERR_CRYPTO, "kex_send_kexinit: no kex, cannot rekey");
        return;
    }
    if (kex->flags & KEX_INIT_SENT) {
        debug(ctx, "KEX_INIT_SENT");
        return;
    }
    // A re-key has to clear done, which is still 1 from the exchange before.
    kex->done = 0;
    if (buffer_len(&kex->my) < kCookieLength)
        fatal(ctx, SSH_ERR_CRYPTO, "kex_send_kexinit: kex proposal too short");
    // The cookie is written into kex->my itself, because the exchange hash must cover exactly the
    // bytes that were sent.
    NewCookie(ctx, &kex->my);
    packet_start(ctx, SSH2_MSG_KEXINIT);
    packet_add_raw(ctx, buffer_data(&kex->my), buffer_len(&kex->my));
    packet_send(ctx);
    debug(ctx, "SSH2_MSG_KEXINIT sent");
    kex->flags |= KEX_INIT_SENT;
}

// Asking again during an exchange changes nothing. With no exchange state at all, kex_send_kexinit
// logs an error and sends nothing.
void kex_request_rekey(SSHVars* ctx)
{
    if (kex_in_progress(ctx))
        return;
    kex_send_kexinit(ctx, ctx->kex.state);
}

bool kex_in_progress(SSHVars* ctx)
{
    // The flag is set when the client's KEXINIT goes out and cleared when the host's NEWKEYS
    // arrives, so the whole exchange counts as in progress.
    const KexState* kex = ctx->kex.state;
    return kex != nullptr && (kex->flags & KEX_INIT_SENT) != 0;
}

void kex_dispatch_reset(SSHVars* ctx)
{
    // The range comes first, as it would otherwise overwrite the KEXINIT handler. This is the idle
    // state: a KEXINIT from the host can start an exchange at any time.
    dispatch_set_range(ctx, kTransportFirst, kTransportLast, kex_bad_message);
    dispatch_register(ctx, SSH2_MSG_KEXINIT, kex_input_kexinit);
}

void kex_bad_message(SSHVars* ctx, int type, uint32_t seq, void*)
{
    error(ctx, SSH_ERR_PROTOCOL, "Hm, kex protocol error: type %d seq %u", type, seq);
}

void kex_input_kexinit(SSHVars* ctx, int, uint32_t, void*)
{
    debug(ctx, "SSH2_MSG_KEXINIT received");
    KexState* kex = CurrentKex(ctx, "kex_input_kexinit");
    uint32_t length = 0;
    const uint8_t* body = packet_take_raw(ctx, &length);
    buffer_reset(&kex->peer);
    // The body is copied whole before it is parsed, since the exchange hash needs the host's exact
    // bytes.
    buffer_add(ctx, &kex->peer, body, length);
    for (uint32_t i = 0; i < kCookieLength; ++i)
        packet_take_char(ctx);
    // The fields are taken only to check that the message is well formed and ends where it should.
    // Their values are thrown away, and the copy in kex->peer remains.
    for (int i = 0; i < PROPOSAL_MAX; ++i)
        xfree(ctx, packet_take_string(ctx, nullptr));
    packet_take_char(ctx);
    packet_take_int(ctx);
    packet_check_eom(ctx, kKexSource, kKexinitEomLine);
    kex_after_kexinit(ctx, kex);
}

void kex_after_kexinit(SSHVars* ctx, KexState* kex)
{
    // When the host starts a re-key, the client has not sent its own KEXINIT yet and must do so
    // before the lists are compared.
    if (!(kex->flags & KEX_INIT_SENT))
        kex_send_kexinit(ctx, kex);
    bool skipGuess = kex_select_algorithms(ctx, kex);
    // The number is checked against the table's range before it is used as an index.
    if (kex->kex_type < 0 || kex->kex_type >= KEX_MAX || kex->kex[kex->kex_type] == nullptr)
        fatal(ctx, SSH_ERR_CRYPTO, "Unsupported key exchange %d", kex->kex_type);
    if (skipGuess) {
        // The host has guessed wrong and its next packet must be ignored, whatever its type. All
        // handlers from type 1 up are replaced for that one packet, and SkipGuess then starts the
        // method.
        memcpy(kex->saved_handlers, ctx->dispatch.handlers, sizeof kex->saved_handlers);
        dispatch_set_range(ctx, 1, kSshDispatchSize - 1, SkipGuess);
        return;
    }
    kex->kex[kex->kex_type](ctx, kex);
}

// Narrows the transport range to a single message type; anything else in it goes to
// UnexpectedReply, which names expected_type. The range must be set before the handler, or it
// would cover it.
void kex_expect(SSHVars* ctx, KexState* kex, int type, dispatch_handler handler)
{
    kex->expected_type = type;
    dispatch_set_range(ctx, kTransportFirst, kTransportLast, UnexpectedReply);
    dispatch_register(ctx, type, handler);
}

// Handles the host's reply in the Diffie-Hellman methods: host key, public value and signature, in
// that order. The key is accepted or refused before the rest is read, and the public value is
// checked before it is used for the secret. The group is taken over and freed here.
void kex_dh_input_reply(SSHVars* ctx, KexState* kex, DhGroupPtr dh, const char* source, int line, const char* caller,
                        KexHashFunction hashFunction)
{
    uint32_t blobLength = 0;
    ScopedTrackedBlock blob(ctx, packet_take_string(ctx, &blobLength));
    KeyOwner key(ctx, DecodeHostKey(ctx, kex, static_cast<const uint8_t*>(blob.get()), blobLength));
    BignumPtr serverPublic(BN_new());
    if (!serverPublic)
        fatal(ctx, SSH_ERR_CRYPTO, "dh_server_pub == NULL");
    packet_take_bignum2(ctx, serverPublic.get());
    uint32_t signatureLength = 0;
    ScopedTrackedBlock signature(ctx, packet_take_string(ctx, &signatureLength));
    packet_check_eom(ctx, source, line);

    if (!dh_check_public(ctx, dh.get(), serverPublic.get()))
        packet_disconnect(ctx, "bad server public DH value");
    BignumPtr shared(dh_compute_secret(ctx, dh.get(), serverPublic.get(), caller));
    uint32_t hashLength = 0;
    const uint8_t* hash = hashFunction(ctx, kex, dh.get(), static_cast<const uint8_t*>(blob.get()), blobLength,
                                       serverPublic.get(), shared.get(), &hashLength);
    // The private value is not needed once the secret and the hash exist, so the group is wiped
    // before the signature is checked and the keys are derived.
    dh.reset();
    serverPublic.reset();
    blob.reset(nullptr, 0);
    kex_finish_reply(ctx, kex, key.get(), static_cast<const uint8_t*>(signature.get()), signatureLength, hash,
                     hashLength, shared.get());
}

KeyRecord* kex_decode_host_key(SSHVars* ctx, KexState* kex, const uint8_t* blob, uint32_t length)
{
    return DecodeHostKey(ctx, kex, blob, length);
}

void kex_finish_reply(SSHVars* ctx, KexState* kex, KeyRecord* key, const uint8_t* signature, uint32_t signatureLength,
                      const uint8_t* hash, uint32_t hashLength, const BIGNUM* shared)
{
    // Only 1 is a good signature; 0 and error results are both fatal. Everything below relies on
    // this check, above all the saving of a first-seen key.
    if (key_verify(ctx, key, signature, signatureLength, hash, hashLength) != 1)
        fatal(ctx, SSH_ERR_CRYPTO, "key_verify failed for server_host_key");
    if (kex->host_key_proven != nullptr)
        kex->host_key_proven(ctx);

    // The session ID comes before the keys, because SSH derives them from it as well as from the
    // hash and the secret.
    kex_set_session_id(ctx, kex, hash, hashLength);
    kex_derive_keys(ctx, kex, hash, hashLength, shared);
    kex_complete(ctx, kex);
}

void kex_set_session_id(SSHVars* ctx, KexState* kex, const uint8_t* hash, uint32_t length)
{
    // The hash of the first exchange stays the session ID, so a re-key leaves it alone. A hash
    // above the maximum length is not stored.
    if (kex->session_id != nullptr || length > kSshKexHashMax)
        return;
    kex->session_id = static_cast<uint8_t*>(xmalloc(ctx, length));
    memcpy(kex->session_id, hash, length);
    kex->session_id_len = length;
    // The second copy lives in the session and survives kex_release; the publickey method signs
    // over it.
    memcpy(ctx->kex.session_id, hash, length);
    ctx->kex.session_id_length = length;
}

// Sends the client's NEWKEYS and then accepts only the host's. The exchange is not over on return:
// done is set when InputNewkeys runs.
void kex_complete(SSHVars* ctx, KexState* kex)
{
    kex_dispatch_reset(ctx);
    packet_start(ctx, SSH2_MSG_NEWKEYS);
    packet_send(ctx);
    debug(ctx, "SSH2_MSG_NEWKEYS sent");
    debug(ctx, "expecting SSH2_MSG_NEWKEYS");
    kex_expect(ctx, kex, SSH2_MSG_NEWKEYS, InputNewkeys);
}

int kex_host_key_check(SSHVars* ctx, KeyRecord* key)
{
    // A refusal ends the session here with its own error code and text, so the more general
    // failure in DecodeHostKey is not reached through this callback.
    if (verify_host_key(ctx, key) == -1)
        fatal(ctx, SSH_ERR_HOST_KEY, "%s", kHostKeyVerificationFailed);
    return 0;
}

void kex_host_key_proven(SSHVars* ctx)
{
    host_key_proven(ctx);
}

void kex_release(SSHVars* ctx)
{
    KexState* kex = ctx->kex.state;
    if (kex == nullptr)
        return;
    // The session lets go of the state before its parts are freed, so nothing can reach it half
    // freed and a second call returns at once.
    ctx->kex.state = nullptr;
    dh_free(kex->dh);
    EVP_PKEY_free(kex->c25519_key);
    // The reference makes the assignment clear the array's own entry and not a copy of it.
    for (DirectionKeys*& keys : kex->newkeys) {
        direction_keys_free(ctx, keys);
        keys = nullptr;
    }
    buffer_release(ctx, &kex->my);
    buffer_release(ctx, &kex->peer);
    xfree(ctx, kex->name);
    xfree(ctx, kex->session_id);
    // The structure is wiped last, since its pointers are needed for the calls above. The two
    // hashes after it lie in the session, outside this block, and are wiped separately.
    OPENSSL_cleanse(kex, sizeof *kex);
    xfree(ctx, kex);
    OPENSSL_cleanse(ctx->kex.dh_hash, sizeof ctx->kex.dh_hash);
    OPENSSL_cleanse(ctx->kex.gex_hash, sizeof ctx->kex.gex_hash);
}

void kex_hash_put_prefix(SSHVars* ctx, SshBuffer* buffer, const char* clientVersion, const char* serverVersion,
                         const uint8_t* clientKexinit, uint32_t clientKexinitLength, const uint8_t* serverKexinit,
                         uint32_t serverKexinitLength, const uint8_t* hostKeyBlob, uint32_t hostKeyBlobLength)
{
    // Both sides must hash identical bytes, so order and encoding are fixed. A KEXINIT body of 500
    // bytes enters as the length 501, the type byte and the 500 bytes.
    buffer_put_cstring(ctx, buffer, clientVersion);
    buffer_put_cstring(ctx, buffer, serverVersion);
    // Each KEXINIT enters as the whole message: its type byte and its body.
    buffer_put_int(ctx, buffer, clientKexinitLength + 1);
    buffer_put_char(ctx, buffer, SSH2_MSG_KEXINIT);
    buffer_add(ctx, buffer, clientKexinit, clientKexinitLength);
    buffer_put_int(ctx, buffer, serverKexinitLength + 1);
    buffer_put_char(ctx, buffer, SSH2_MSG_KEXINIT);
    buffer_add(ctx, buffer, serverKexinit, serverKexinitLength);
    buffer_put_string(ctx, buffer, hostKeyBlob, hostKeyBlobLength);
}

void kex_hash_finish(SSHVars* ctx, SshBuffer* buffer, const BIGNUM* clientPublic, const BIGNUM* serverPublic,
                     const BIGNUM* shared, const EVP_MD* digest, uint8_t* hash, uint32_t* hashLength)
{
    // These three numbers close the hashed data. Since the prefix is written by a separate
    // function, a method can put fields of its own in between.
    buffer_put_bignum2(ctx, buffer, clientPublic);
    buffer_put_bignum2(ctx, buffer, serverPublic);
    buffer_put_bignum2(ctx, buffer, shared);
    unsigned int length = 0;
    // The caller's hash array must have room for the chosen digest, because EVP_Digest is not told
    // its size.
    if (EVP_Digest(buffer_data(buffer), buffer_len(buffer), hash, &length, digest, nullptr) != 1)
        fatal(ctx, SSH_ERR_CRYPTO, "kex hash: digest failed");
    *hashLength = length;
}
