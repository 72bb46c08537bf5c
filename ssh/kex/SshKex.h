#pragma once
#include <cstdint>

#include <openssl/bn.h>
#include <openssl/types.h>

#include "ssh/transport/SshBuffer.h"
#include "ssh/kex/SshDh.h"
#include "ssh/transport/SshDirectionKeys.h"
#include "ssh/transport/SshDispatch.h"

struct SSHVars;
struct KeyRecord;
struct KexState;

// The ten name lists of a KEXINIT, in their order.
enum KexProposalIndex {
    PROPOSAL_KEX_ALGS = 0,
    PROPOSAL_SERVER_HOST_KEY_ALGS,
    PROPOSAL_ENC_ALGS_CTOS,
    PROPOSAL_ENC_ALGS_STOC,
    PROPOSAL_MAC_ALGS_CTOS,
    PROPOSAL_MAC_ALGS_STOC,
    PROPOSAL_COMP_ALGS_CTOS,
    PROPOSAL_COMP_ALGS_STOC,
    PROPOSAL_LANG_CTOS,
    PROPOSAL_LANG_STOC,
    PROPOSAL_MAX,
};

// The key-exchange methods, by exchange type.
enum KexType {
    KEX_DH_GRP1_SHA1 = 0,
    KEX_DH_GRP14_SHA1 = 1,
    KEX_DH_GEX_SHA1 = 2,
    KEX_DH_GEX_SHA256 = 3,
    KEX_C25519_SHA256 = 4,
    KEX_MAX = 5,
};

// The flags bit of KexState: our KEXINIT of this exchange has gone out.
constexpr uint32_t KEX_INIT_SENT = 0x0001;

// The longest digest an exchange hash or a session ID may have.
constexpr uint32_t kSshKexHashMax = 64;

// The client's default lists (the cipher list is filtered before it is sent).
extern const char kKexDefaultKexAlgorithms[];
extern const char kKexDefaultHostKeyAlgorithms[];
extern const char kKexDefaultCiphers[];
extern const char kKexDefaultMacs[];
extern const char kKexDefaultCompression[];

using KexMethod = void (*)(SSHVars* ctx, KexState* kex);
// The host-key check: 0 accepted, -1 rejected.
using KexHostKeyCheck = int (*)(SSHVars* ctx, KeyRecord* key);
// Called once the host has proved that it holds the accepted key.
using KexHostKeyProven = void (*)(SSHVars* ctx);

// The key-exchange state of a session, made once and kept for re-keying.
// The exchange runs as dispatch handlers: every step sends what it must and
// registers the handler of the host's next message, so a re-key that the
// host starts while the interactive loop runs never waits for bytes.
struct KexState {
    uint8_t* session_id;  // the first exchange's hash (tracked); later ones keep it
    uint32_t session_id_len;
    DirectionKeys* newkeys[SSH_KEYS_DIRECTIONS];  // chosen algorithms before derivation
    uint32_t we_need;                             // bytes of key material per key
    int32_t server;                               // always 0: this is a client
    char* name;                                   // the chosen method (tracked)
    int32_t hostkey_type;
    int32_t kex_type;
    SshBuffer my;    // our KEXINIT body: cookie and lists
    SshBuffer peer;  // the host's KEXINIT body as received
    int32_t done;    // NEWKEYS received
    uint32_t flags;
    const EVP_MD* evp_md;
    const char* client_version_string;
    const char* server_version_string;
    KexHostKeyCheck verify_host_key;
    KexHostKeyProven host_key_proven;
    KexMethod kex[KEX_MAX];

    // The method in progress.
    DhGroup* dh;
    int32_t gex_min;  // -1 after an old-style request
    int32_t gex_bits;
    int32_t gex_max;
    int32_t expected_type;  // the reply the method waits for
    // The table that a skipped guess of the host put aside.
    dispatch_handler saved_handlers[kSshDispatchSize];
    // Our X25519 key of a "curve25519-sha256" exchange in progress.
    EVP_PKEY* c25519_key;
};

// The key-exchange part of the session context.
struct SshKexSession {
    KexState* state;
    // The session identifier: protocol 2 keeps the first exchange hash here;
    // protocol 1 keeps its 16-byte MD5 session ID in the same place.
    uint8_t session_id[kSshKexHashMax];
    uint32_t session_id_length;
    // The last exchange hash of each method family.
    uint8_t dh_hash[kSshKexHashMax];
    uint32_t dh_hash_length;
    uint8_t gex_hash[kSshKexHashMax];
    uint32_t gex_hash_length;
};

// The first exchange, on the connection thread: sends the proposal and runs
// the dispatcher until NEWKEYS has passed both ways; a session that ends on
// the way abandons the step.
void ssh_kex2(SSHVars* ctx);

// Builds the proposal from the defaults (or the options' lists), starts the
// exchange with the given host-key hooks and leaves the KexState in the
// session, without waiting: the caller runs the dispatcher.
KexState* kex_setup(SSHVars* ctx, KexHostKeyCheck check, KexHostKeyProven proven);

// A zeroed KexState with our KEXINIT body from the proposal; sends it.
KexState* kex_begin(SSHVars* ctx, const char* const proposal[PROPOSAL_MAX]);
void kex_proposal_encode(SSHVars* ctx, SshBuffer* buffer, const char* const proposal[PROPOSAL_MAX]);
void kex_send_kexinit(SSHVars* ctx, KexState* kex);
// Starts a re-key from our side unless an exchange is running.
void kex_request_rekey(SSHVars* ctx);
// True while an exchange runs (a KEXINIT has gone out and NEWKEYS has not come).
bool kex_in_progress(SSHVars* ctx);

// The transport range 1 to 49 to kex_bad_message, KEXINIT to kex_input_kexinit.
void kex_dispatch_reset(SSHVars* ctx);
void kex_bad_message(SSHVars* ctx, int type, uint32_t seq, void* arg);
void kex_input_kexinit(SSHVars* ctx, int type, uint32_t seq, void* arg);
void kex_after_kexinit(SSHVars* ctx, KexState* kex);
// Routes the method's next reply (type) to handler; any other key-exchange
// message ends the session as a wrong reply.
void kex_expect(SSHVars* ctx, KexState* kex, int type, dispatch_handler handler);

// The choice of algorithms from both KEXINIT bodies; true when the host's
// next packet is a wrong guess of the method that must be dropped.
bool kex_select_algorithms(SSHVars* ctx, KexState* kex);
void select_enc(SSHVars* ctx, SshDirectionCipher* enc, const char* client, const char* server);
void select_mac(SSHVars* ctx, SshMac* mac, const char* client, const char* server);
void select_comp(SSHVars* ctx, SshDirectionCompression* comp, const char* client, const char* server);
void select_kex(SSHVars* ctx, KexState* kex, const char* client, const char* server);
void select_hostkey_alg(SSHVars* ctx, KexState* kex, const char* client, const char* server);
// True when the first names of the key-exchange and host-key lists agree.
bool proposal_guess_matches(SSHVars* ctx, char** my, char** peer);
// The ten lists of a KEXINIT body (tracked texts, freed by
// kex_proposal_release); the body itself is left as it is.
char** kex_parse_kexinit(const SshBuffer* body, SSHVars* ctx, int* firstKexFollows);
void kex_proposal_release(SSHVars* ctx, char** proposal);

// Derives the six keys from the exchange hash and the shared secret and
// moves both directions' records into the session's slots.
void kex_derive_keys(SSHVars* ctx, KexState* kex, const uint8_t* hash, uint32_t hashLength, const BIGNUM* shared);
// One derived key of length bytes (at least one digest long) for the letter
// ('A' to 'F'), written into out.
void kex_derive_one_key(SSHVars* ctx, KexState* kex, const uint8_t* hash, uint32_t hashLength, const BIGNUM* shared,
                        char letter, uint8_t* out, uint32_t length);

// Sends NEWKEYS and waits (as a handler) for the host's.
void kex_complete(SSHVars* ctx, KexState* kex);

// Remembers the session ID when the exchange is the session's first.
void kex_set_session_id(SSHVars* ctx, KexState* kex, const uint8_t* hash, uint32_t length);

// Computes the exchange hash of a method from the host's key blob, its
// public value and the shared secret, into the session's area of the
// method, which it returns.
using KexHashFunction = const uint8_t* (*)(SSHVars* ctx, KexState* kex, const DhGroup* dh, const uint8_t* blob,
                                           uint32_t blobLength, const BIGNUM* serverPublic, const BIGNUM* shared,
                                           uint32_t* hashLength);

// The host's reply of both Diffie-Hellman methods, from the incoming packet:
// the host key (checked by the host-key hook), the host's public value and
// the signature; then the shared secret, the exchange hash, the signature
// check, the session ID, the keys and NEWKEYS. source and line name the
// end-of-message check, caller the method in failure texts.
void kex_dh_input_reply(SSHVars* ctx, KexState* kex, DhGroupPtr dh, const char* source, int line, const char* caller,
                        KexHashFunction hashFunction);
// The host key blob of a reply, decoded and of the kind agreed on (tracked;
// key_free releases it); the session ends otherwise.
KeyRecord* kex_decode_host_key(SSHVars* ctx, KexState* kex, const uint8_t* blob, uint32_t length);
// The end of every method's reply once the exchange hash is known: the
// host's signature over it with the host key, the key's approval, the
// session ID, the keys from the shared secret, and NEWKEYS.
void kex_finish_reply(SSHVars* ctx, KexState* kex, KeyRecord* key, const uint8_t* signature, uint32_t signatureLength,
                      const uint8_t* hash, uint32_t hashLength, const BIGNUM* shared);

// The parts that both exchange hashes share: the version strings, both
// KEXINIT messages (type byte and body) and the host key blob, appended to
// the buffer; then the public values and the secret, and the digest.
void kex_hash_put_prefix(SSHVars* ctx, SshBuffer* buffer, const char* clientVersion, const char* serverVersion,
                         const uint8_t* clientKexinit, uint32_t clientKexinitLength, const uint8_t* serverKexinit,
                         uint32_t serverKexinitLength, const uint8_t* hostKeyBlob, uint32_t hostKeyBlobLength);
void kex_hash_finish(SSHVars* ctx, SshBuffer* buffer, const BIGNUM* clientPublic, const BIGNUM* serverPublic,
                     const BIGNUM* shared, const EVP_MD* digest, uint8_t* hash, uint32_t* hashLength);

// The session's hooks into the saved host keys.
int kex_host_key_check(SSHVars* ctx, KeyRecord* key);
void kex_host_key_proven(SSHVars* ctx);

// Frees the KexState with everything it holds (session teardown).
void kex_release(SSHVars* ctx);
