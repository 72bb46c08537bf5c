// The choice of the key exchange's algorithms: the lists of both KEXINIT
// bodies, the first name of the client's list that the host also offers for
// every kind and direction, and the key length the choice needs.
#include <cstring>

#include <openssl/evp.h>

#include "ssh/SshAlloc.h"
#include "ssh/transport/SshCipher.h"
#include "ssh/SshCompat.h"
#include "ssh/kex/SshKex.h"
#include "ssh/keys/SshKey.h"
#include "ssh/SshLog.h"
#include "ssh/SshMatch.h"
#include "ssh/SshScoped.h"
#include "ssh/SshVars.h"

namespace {

// Number of random bytes at the head of a KEXINIT body, skipped before the first name list.
constexpr uint32_t kCookieLength = 16;
// MAC key length in bytes that select_mac forces for hosts with the SSH_BUG_HMAC_KEY16 flag.
constexpr uint32_t kHmacKey16 = 16;

struct KexName {
    const char* name;
    int type;
};

// The exchange methods select_kex can accept, compared by whole name. A method that is offered in
// the client's list but has no row here ends the session with "bad kex alg" once it is chosen.
constexpr KexName kKexNames[] = {
    {"diffie-hellman-group1-sha1", KEX_DH_GRP1_SHA1},
    {"diffie-hellman-group14-sha1", KEX_DH_GRP14_SHA1},
    {"diffie-hellman-group-exchange-sha1", KEX_DH_GEX_SHA1},
    {"diffie-hellman-group-exchange-sha256", KEX_DH_GEX_SHA256},
    {"curve25519-sha256", KEX_C25519_SHA256},
};

// The parsed lists of one KEXINIT, released when the scope ends.
class ParsedProposal {
public:
    // Parses at construction, so the lists are ready as soon as the object exists. Copying is
    // disabled because two objects would release the same lists.
    ParsedProposal(SSHVars* ctx, const SshBuffer* body, int* firstKexFollows)
        : m_ctx(ctx), m_lists(kex_parse_kexinit(body, ctx, firstKexFollows))
    {
    }
    ~ParsedProposal() { kex_proposal_release(m_ctx, m_lists); }
    ParsedProposal(const ParsedProposal&) = delete;
    ParsedProposal& operator=(const ParsedProposal&) = delete;

    char** get() const { return m_lists; }
    // The returned list is borrowed and must not be used after this object is gone.
    const char* operator[](int index) const { return m_lists[index]; }

private:
    SSHVars* m_ctx;
    char** m_lists;
};

// The first common name of the two lists (tracked), or null.
char* Match(SSHVars* ctx, const char* client, const char* server)
{
    return first_common_name(ctx, client, server, nullptr);
}

// The length of the first name of a list.
size_t FirstNameLength(const char* list)
{
    // For "aes128-ctr,aes256-ctr" the comma is at offset 10, so the result is 10. Without a comma
    // the whole list is one name, and an empty list gives 0.
    const char* comma = strchr(list, ',');
    return comma != nullptr ? static_cast<size_t>(comma - list) : strlen(list);
}

uint32_t Largest(uint32_t a, uint32_t b)
{
    return a > b ? a : b;
}

}  // namespace

// Reads the body in wire order: cookie, PROPOSAL_MAX name lists, the first_kex_follows byte and a
// reserved integer. It works on a copy because reading consumes the buffer, while the stored body
// is still needed whole for the exchange hash. The caller owns the result and frees it with
// kex_proposal_release.
char** kex_parse_kexinit(const SshBuffer* body, SSHVars* ctx, int* firstKexFollows)
{
    ScopedSshBuffer copy(ctx);
    buffer_add(ctx, copy.get(), buffer_data(body), buffer_len(body));
    // Zeroed memory matters here: if reading stops halfway, the slots not yet filled are null
    // rather than stray pointers when the owner releases them.
    char** lists = static_cast<char**>(xcalloc(ctx, PROPOSAL_MAX, sizeof(char*)));
    // The lists are owned from the start, so a body cut short frees them.
    struct ListsOwner {
        SSHVars* ctx;
        char** lists;
        ~ListsOwner() { kex_proposal_release(ctx, lists); }
    } listsOwner{ctx, lists};
    buffer_consume(ctx, copy.get(), kCookieLength);
    for (int i = 0; i < PROPOSAL_MAX; ++i) {
        lists[i] = reinterpret_cast<char*>(buffer_get_string(ctx, copy.get(), nullptr));
        debug2(ctx, "kex_parse_kexinit: %s", lists[i]);
    }
    int follows = buffer_get_char(ctx, copy.get());
    // The caller passes null when the flag is of no interest, as kex_select_algorithms does for
    // the client's own proposal.
    if (firstKexFollows != nullptr)
        *firstKexFollows = follows;
    uint32_t reserved = buffer_get_int(ctx, copy.get());
    debug2(ctx, "kex_parse_kexinit: first_kex_follows %d ", follows);
    debug2(ctx, "kex_parse_kexinit: reserved %d ", static_cast<int>(reserved));
    // Disarms the owner, whose destructor then calls kex_proposal_release with null and does
    // nothing. Without this the caller would receive freed lists.
    listsOwner.lists = nullptr;
    return lists;
}

// Frees the strings before the array that holds them. A null proposal is accepted, which the
// disarmed owner in kex_parse_kexinit relies on.
void kex_proposal_release(SSHVars* ctx, char** proposal)
{
    if (proposal == nullptr)
        return;
    for (int i = 0; i < PROPOSAL_MAX; ++i)
        xfree(ctx, proposal[i]);
    xfree(ctx, proposal);
}

// Records the agreed cipher and its sizes for one direction. Key and IV stay null and enabled
// stays 0, since only the choice is known at this point; the sizes are what kex_select_algorithms
// needs to compute we_need.
void select_enc(SSHVars* ctx, SshDirectionCipher* enc, const char* client, const char* server)
{
    char* name = Match(ctx, client, server);
    if (name == nullptr)
        fatal(ctx, SSH_ERR_PROTOCOL, "no matching cipher found: client %s server %s", client, server);
    // The matched name is kept in the record rather than released here, so it lives on as part of
    // the direction's keys.
    enc->name = name;
    const SshCipherRow* row = cipher_find_name(name);
    // A name can be known and still be refused: the row must also carry the SSH_CIPHER_SSH2
    // number.
    if (row == nullptr || row->number != SSH_CIPHER_SSH2)
        fatal(ctx, SSH_ERR_PROTOCOL, "matching cipher is not supported: %s", name);
    enc->cipher = row;
    enc->enabled = 0;
    enc->key_len = cipher_key_length(row);
    enc->block_size = cipher_block_size(row);
    enc->key = nullptr;
    enc->iv = nullptr;
}

void select_mac(SSHVars* ctx, SshMac* mac, const char* client, const char* server)
{
    char* name = Match(ctx, client, server);
    if (name == nullptr)
        fatal(ctx, SSH_ERR_MAC, "no matching mac found: client %s server %s", client, server);
    mac->name = name;
    if (mac_init(ctx, mac, name) < 0)
        fatal(ctx, SSH_ERR_MAC, "unsupported mac %s", name);
    // Comes after mac_init so that the forced length replaces whatever length was set there. It
    // also has to precede the we_need calculation, which reads key_len.
    if (ctx->compat_flags & SSH_BUG_HMAC_KEY16)
        mac->key_len = kHmacKey16;
    mac->key = nullptr;
    mac->enabled = 0;
}

void select_comp(SSHVars* ctx, SshDirectionCompression* comp, const char* client, const char* server)
{
    char* name = Match(ctx, client, server);
    if (name == nullptr)
        fatal(ctx, SSH_ERR_PROTOCOL, "no matching comp found: client %s server %s", client, server);
    comp->name = name;
    // Only these two names are handled. A common name outside them ends the session, even though
    // both sides offered it.
    if (strcmp(name, "zlib") == 0)
        comp->type = SSH_COMP_ZLIB;
    else if (strcmp(name, "none") == 0)
        comp->type = SSH_COMP_NONE;
    else
        fatal(ctx, SSH_ERR_PROTOCOL, "unsupported comp %s", name);
}

void select_kex(SSHVars* ctx, KexState* kex, const char* client, const char* server)
{
    char* name = Match(ctx, client, server);
    if (name == nullptr)
        fatal(ctx, SSH_ERR_PROTOCOL, "no kex alg");
    // Frees the name of an earlier exchange before the new one takes its place.
    xfree(ctx, kex->name);
    kex->name = name;
    for (const KexName& known : kKexNames) {
        if (strcmp(name, known.name) != 0)
            continue;
        kex->kex_type = known.type;
        // SHA-256 goes with the two methods that have it in their name, SHA-1 with the other
        // three. The digest has to be set before the exchange starts, since the group exchange
        // hashes with kex->evp_md.
        kex->evp_md = known.type == KEX_DH_GEX_SHA256 || known.type == KEX_C25519_SHA256 ? sha256_digest_def(ctx)
                                                                                         : EVP_sha1();
        return;
    }
    fatal(ctx, SSH_ERR_PROTOCOL, "bad kex alg %s", name);
}

void select_hostkey_alg(SSHVars* ctx, KexState* kex, const char* client, const char* server)
{
    // The matched name serves only to look up the key type, so it is released at the end of the
    // scope instead of being stored like the other choices.
    ScopedTrackedBlock name(ctx, Match(ctx, client, server));
    if (name.get() == nullptr)
        fatal(ctx, SSH_ERR_PROTOCOL, "no hostkey alg");
    const char* text = static_cast<const char*>(name.get());
    kex->hostkey_type = key_type_from_name(ctx, text);
    if (kex->hostkey_type == KEY_UNSPEC)
        fatal(ctx, SSH_ERR_PROTOCOL, "bad hostkey alg '%s'", text);
}

// Tells whether a key exchange packet sent on a guess can be used. The guess holds only if both
// sides put the same name first for the exchange method and for the host key: "a,b" against "a,c"
// matches, "a,b" against "b,a" does not, although both pairs have a common name.
bool proposal_guess_matches(SSHVars* ctx, char** my, char** peer)
{
    for (int index : {PROPOSAL_KEX_ALGS, PROPOSAL_SERVER_HOST_KEY_ALGS}) {
        size_t myLength = FirstNameLength(my[index]);
        size_t peerLength = FirstNameLength(peer[index]);
        // The length test comes first, so memcmp runs only over a length that both names have.
        if (myLength != peerLength || memcmp(my[index], peer[index], myLength) != 0) {
            debug2(ctx, "proposal mismatch: my %s peer %s", my[index], peer[index]);
            return false;
        }
    }
    debug2(ctx, "proposals match");
    return true;
}

// Parses both proposals, fills the keys of each direction, picks the exchange method and host key
// type, and derives the key length. The result tells the caller whether the host's guessed packet
// is to be skipped. A failed match does not return here but ends in fatal.
bool kex_select_algorithms(SSHVars* ctx, KexState* kex)
{
    int firstKexFollows = 0;
    ParsedProposal mine(ctx, &kex->my, nullptr);
    ParsedProposal peer(ctx, &kex->peer, &firstKexFollows);

    for (int mode = SSH_KEYS_RECEIVE; mode < SSH_KEYS_DIRECTIONS; ++mode) {
        // The slot may still hold keys from an earlier negotiation, so they are freed before a new
        // set replaces them.
        direction_keys_free(ctx, kex->newkeys[mode]);
        kex->newkeys[mode] = direction_keys_new(ctx);
        DirectionKeys* keys = kex->newkeys[mode];
        // The client's sending direction is the client-to-server one.
        bool clientToServer = mode == SSH_KEYS_SEND;
        int enc = clientToServer ? PROPOSAL_ENC_ALGS_CTOS : PROPOSAL_ENC_ALGS_STOC;
        int mac = clientToServer ? PROPOSAL_MAC_ALGS_CTOS : PROPOSAL_MAC_ALGS_STOC;
        int comp = clientToServer ? PROPOSAL_COMP_ALGS_CTOS : PROPOSAL_COMP_ALGS_STOC;
        select_enc(ctx, &keys->enc, mine[enc], peer[enc]);
        select_mac(ctx, &keys->mac, mine[mac], peer[mac]);
        select_comp(ctx, &keys->comp, mine[comp], peer[comp]);
        debug(ctx, "kex: %s %s %s %s", clientToServer ? "client->server" : "server->client", keys->enc.name,
              keys->mac.name, keys->comp.name);
    }
    select_kex(ctx, kex, mine[PROPOSAL_KEX_ALGS], peer[PROPOSAL_KEX_ALGS]);
    select_hostkey_alg(ctx, kex, mine[PROPOSAL_SERVER_HOST_KEY_ALGS], peer[PROPOSAL_SERVER_HOST_KEY_ALGS]);

    // The exchange must supply enough secret for the largest single item of either direction. With
    // a 16-byte cipher key, 16-byte blocks and a 20-byte MAC key the need is 20 bytes; with a
    // 32-byte cipher key it is 32. The Diffie-Hellman clients multiply this by 8 to get bits.
    uint32_t need = 0;
    for (const DirectionKeys* keys : kex->newkeys)
        need = Largest(need, Largest(Largest(keys->enc.key_len, keys->enc.block_size), keys->mac.key_len));
    kex->we_need = need;

    bool skipGuess = false;
    // A skip is due only if the host announced a guess and that guess was wrong. Hosts flagged
    // SSH_BUG_KEXGUESS_NOSKIP are exempt, so nothing is skipped for them.
    if (firstKexFollows && !proposal_guess_matches(ctx, mine.get(), peer.get()))
        skipGuess = (ctx->compat_flags & SSH_BUG_KEXGUESS_NOSKIP) == 0;
    return skipGuess;
}
