// The publickey method of SSH protocol 2 user authentication: the user's key
// is offered, and signed for the host once the host has accepted it.
#include <cstring>

#include "ssh/SshAlloc.h"
#include "ssh/auth/SshAuth2.h"
#include "ssh/transport/SshBuffer.h"
#include "ssh/SshCompat.h"
#include "ssh/transport/SshDispatch.h"
#include "ssh/keys/SshKey.h"
#include "ssh/keys/SshKeyFingerprint.h"
#include "ssh/keys/SshKeySign.h"
#include "ssh/SshLog.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/SshScoped.h"
#include "ssh/keys/SshUserKey.h"
#include "ssh/SshUtil.h"
#include "ssh/SshVars.h"

namespace {

constexpr char kPublicKeyMethod[] = "publickey";
constexpr char kUserAuthService[] = "ssh-userauth";

bool HasCompat(const SSHVars* ctx, uint32_t flag)
{
    return (ctx->compat_flags & flag) != 0;
}

// Each neighbour's link is patched, or the context's first or last pointer when the entry sits at
// that end, so taking out the only entry leaves both null. The entry must be on the list: a null
// prev is read as "this is the first one".
void Unlink(AuthContext* auth, UserKeyEntry* id)
{
    (id->prev != nullptr ? id->prev->next : auth->keys_first) = id->next;
    (id->next != nullptr ? id->next->prev : auth->keys_last) = id->prev;
    id->next = nullptr;
    id->prev = nullptr;
}

// The entry must be off the list already, since its old links are overwritten without repairing
// the neighbours. Into an empty list it goes as both first and last.
void AppendTail(AuthContext* auth, UserKeyEntry* id)
{
    id->next = nullptr;
    id->prev = auth->keys_last;
    (auth->keys_last != nullptr ? auth->keys_last->next : auth->keys_first) = id;
    auth->keys_last = id;
}

// The public key blob of an identity, freed when the scope ends; empty when
// the key cannot be encoded.
struct KeyBlob {
    KeyBlob(SSHVars* ctx, const KeyRecord* key) : block(ctx, nullptr)
    {
        uint8_t* bytes = nullptr;
        // A nonzero result means success here. On failure the length goes back to zero, so that it
        // agrees with the null block that empty() tests.
        if (key_to_blob(ctx, key, &bytes, &length) != 0)
            block.reset(bytes, 0);
        else
            length = 0;
    }
    const uint8_t* bytes() const { return static_cast<const uint8_t*>(block.get()); }
    bool empty() const { return block.get() == nullptr; }

    ScopedTrackedBlock block;
    uint32_t length = 0;
};

// The fields of a publickey request after its type byte, up to the blob;
// signed tells whether a signature follows.
void PutKeyRequest(SSHVars* ctx, SshBuffer* data, const AuthContext* auth, const char* service, bool signed_,
                   const KeyRecord* key, const KeyBlob& blob)
{
    // RFC 4252 fixes this order, and the host rebuilds the same bytes to check the signature. The
    // flag byte is 0 for a mere question about the key and 1 when a signature follows.
    buffer_put_cstring(ctx, data, auth->server_user);
    buffer_put_cstring(ctx, data, service);
    buffer_put_cstring(ctx, data, kPublicKeyMethod);
    buffer_put_char(ctx, data, signed_ ? 1 : 0);
    // A host with this flag gets the blob straight after the flag byte, with no algorithm name
    // between them.
    if (!HasCompat(ctx, SSH_BUG_PK_NOALGNAME))
        buffer_put_cstring(ctx, data, key_algorithm_name(key));
    buffer_put_string(ctx, data, blob.bytes(), blob.length);
}

// What the signature covers (and, without the session ID and the request's
// type byte, what the request carries).
void PutSignedRequest(SSHVars* ctx, SshBuffer* data, const AuthContext* auth, const char* service,
                      const KeyRecord* key, const KeyBlob& blob)
{
    buffer_put_char(ctx, data, SSH2_MSG_USERAUTH_REQUEST);
    PutKeyRequest(ctx, data, auth, service, true, key, blob);
}

// The type byte comes from packet_start, so the body has to begin with the user name. A body that
// still carried its own type byte would shift every field by one.
void SendRequestBody(SSHVars* ctx, SshBuffer* body)
{
    packet_start(ctx, SSH2_MSG_USERAUTH_REQUEST);
    packet_add_raw(ctx, buffer_data(body), buffer_len(body));
    packet_send(ctx);
}

// The session ID in front of the signed data; the bytes it takes.
uint32_t PutSessionId(SSHVars* ctx, SshBuffer* data, bool raw)
{
    // The result tells sign_and_send_pubkey how much to cut off before sending. A 20-byte session
    // ID takes 20 bytes raw, but 24 as a string with its 4-byte length in front.
    if (raw) {
        buffer_add(ctx, data, ctx->kex.session_id, ctx->kex.session_id_length);
        return ctx->kex.session_id_length;
    }
    buffer_put_string(ctx, data, ctx->kex.session_id, ctx->kex.session_id_length);
    return ctx->kex.session_id_length + 4;
}

// The algorithm name that a PK_OK of a host with SSH_BUG_PKOK leaves out:
// the first string of the key blob (tracked text).
char* AlgorithmOfBlob(SSHVars* ctx, const uint8_t* blob, uint32_t length)
{
    uint32_t nameLength = length >= 4 ? read_be32(blob) : 0;
    // The length is tested first, so length - 4 cannot wrap. An 11-byte blob that starts with the
    // length 7 and "ssh-rsa" just fits (7 is not above 7); with 10 bytes, 7 is above 6 and the
    // name comes back empty.
    if (length < 4 || nameLength > length - 4)
        return xstrdup(ctx, "");
    char* name = static_cast<char*>(xmalloc(ctx, nameLength + 1));
    memcpy(name, blob + 4, nameLength);
    name[nameLength] = '\0';
    return name;
}

}  // namespace

void userauth_keys_setup(SSHVars* ctx, AuthContext* auth)
{
    // This loaded key is not kept: the entries below take their keys from options.identity_keys,
    // and userauth_key_sign loads the user's key again when it has to sign.
    key_discard(ctx, load_user_key(ctx));
    SSHOptions& options = ctx->options;
    for (int i = 0; i < options.num_identity_files && i < kSshMaxIdentityFiles; ++i) {
        KeyRecord* key = options.identity_keys[i];
        // A protocol 1 key cannot be used here and stays in its options slot. A null key still
        // gets an entry, which userauth_pubkey passes over.
        if (key != nullptr && key->type == KEY_RSA1)
            continue;
        auto* id = static_cast<UserKeyEntry*>(xcalloc(ctx, 1, sizeof(UserKeyEntry)));
        id->key = key;
        // Ownership moves to the entry. With the slot emptied, the key is freed once, by
        // userauth_keys_release.
        options.identity_keys[i] = nullptr;
        AppendTail(auth, id);
    }
}

void userauth_keys_release(SSHVars* ctx, AuthContext* auth)
{
    // Each entry leaves the list before it is freed, so the list holds no dangling pointer and a
    // second call finds nothing to do.
    while (UserKeyEntry* id = auth->keys_first) {
        Unlink(auth, id);
        key_discard(ctx, id->key);
        xfree(ctx, id);
    }
}

// Sends one offer per call and then returns, because the host's answer decides what comes next.
// With keys A and B, the first call offers A and leaves B, A; the second offers B and leaves A, B;
// the third finds A already tried and returns 0, which ends the method.
int userauth_pubkey(SSHVars* ctx, AuthContext* auth)
{
    while (UserKeyEntry* id = auth->keys_first) {
        // Every identity has been offered once when the first comes round again.
        if (id->tried++ != 0)
            return 0;
        // Moving the entry to the tail before the offer also puts it where input_userauth_pk_ok
        // starts its search.
        Unlink(auth, id);
        AppendTail(auth, id);
        if (id->key != nullptr && id->key->type != KEY_RSA1 && send_pubkey_test(ctx, auth, id) != 0)
            return 1;
    }
    return 0;
}

int send_pubkey_test(SSHVars* ctx, AuthContext* auth, UserKeyEntry* id)
{
    debug3(ctx, "send_pubkey_test");
    KeyBlob blob(ctx, id->key);
    if (blob.empty()) {
        debug3(ctx, "send_pubkey_test: cannot handle key");
        return 0;
    }
    // The handler is registered before the request goes out, so that the host's answer finds it.
    dispatch_register(ctx, SSH2_MSG_USERAUTH_PK_OK, input_userauth_pk_ok);
    ScopedSshBuffer body(ctx);
    // This request carries no signature and only asks whether the key would do, so the private key
    // is not needed yet.
    PutKeyRequest(ctx, body.get(), auth, auth->service, false, id->key, blob);
    SendRequestBody(ctx, body.get());
    return 1;
}

// Takes the host's acceptance of an offered key and signs only when the returned blob decodes, has
// the announced type and equals a key on the list. In all other cases the run moves on to another
// method.
void input_userauth_pk_ok(SSHVars* ctx, int, uint32_t, void* arg)
{
    AuthContext* auth = static_cast<AuthContext*>(arg);
    ScopedTrackedBlock algorithm(ctx, nullptr);
    ScopedTrackedBlock blob(ctx, nullptr);
    uint32_t blobLength = 0;
    if (HasCompat(ctx, SSH_BUG_PKOK)) {
        debug2(ctx, "input_userauth_pk_ok: SSH_BUG_PKOK");
        // Such a host sends the blob alone, so the name has to be dug out of it. Other hosts send
        // the name first, and the two strings must be taken in that order.
        blob.reset(packet_take_string(ctx, &blobLength), 0);
        algorithm.reset(AlgorithmOfBlob(ctx, static_cast<const uint8_t*>(blob.get()), blobLength), 0);
    } else {
        algorithm.reset(packet_take_string(ctx, nullptr), 0);
        blob.reset(packet_take_string(ctx, &blobLength), 0);
    }
    userauth_check_eom(ctx);
    const char* name = static_cast<const char*>(algorithm.get());
    debug(ctx, "Server accepts key: pkalg %s blen %u", name, blobLength);

    int sent = 0;
    int expected = key_type_from_name(ctx, name);
    if (expected == KEY_UNSPEC) {
        debug(ctx, "unknown pkalg %s", name);
    } else {
        KeyOwner key(ctx, key_from_blob(ctx, static_cast<const uint8_t*>(blob.get()), blobLength));
        if (key.get() == nullptr) {
            debug(ctx, "no key from blob. pkalg %s", name);
        } else if (key.get()->type != expected) {
            error(ctx, SSH_ERR_PROTOCOL, "input_userauth_pk_ok: type mismatch for decoded key (received %d, expected %d)",
                  key.get()->type, expected);
        } else {
            ScopedTrackedBlock fingerprint(ctx, key_fingerprint(ctx, key.get(), KEY_FP_SHA1, KEY_FP_HEX));
            debug2(ctx, "input_userauth_pk_ok: fp %s", static_cast<const char*>(fingerprint.get()));
            // The key offered last is at the tail, so searching backwards normally meets it first.
            for (UserKeyEntry* id = auth->keys_last; id != nullptr; id = id->prev) {
                if (id->key != nullptr && key_equal(ctx, key.get(), id->key)) {
                    sent = sign_and_send_pubkey(ctx, auth, id);
                    break;
                }
            }
        }
    }
    // A key that is unknown, mismatched or could not be signed ends up here. Without this call no
    // request would be under way and the run would wait for an answer that never comes.
    if (!sent)
        userauth(ctx, auth, nullptr);
}

// Builds session ID, type byte and request fields in one buffer, signs it, appends the signature
// and sends the buffer without its front part. Signed and sent fields therefore come from the same
// bytes, except for a host with the service name bug.
int sign_and_send_pubkey(SSHVars* ctx, AuthContext* auth, UserKeyEntry* id)
{
    debug3(ctx, "sign_and_send_pubkey");
    KeyBlob blob(ctx, id->key);
    if (blob.empty()) {
        debug3(ctx, "sign_and_send_pubkey: cannot handle key");
        return 0;
    }
    bool serviceBug = HasCompat(ctx, SSH_BUG_PK_SERVICENAME);
    ScopedSshBuffer data(ctx);
    uint32_t skip = PutSessionId(ctx, data.get(), HasCompat(ctx, SSH_BUG_PK_RAWSESSIONID));
    PutSignedRequest(ctx, data.get(), auth, serviceBug ? kUserAuthService : auth->service, id->key, blob);

    uint8_t* signature = nullptr;
    uint32_t signatureLength = 0;
    if (userauth_key_sign(ctx, id, &signature, &signatureLength, buffer_data(data.get()), buffer_len(data.get())) != 0)
        return 0;
    ScopedTrackedBlock signatureBlock(ctx, signature);
    // Such a host signs over the wrong service, but the request names the real one.
    if (serviceBug) {
        buffer_reset(data.get());
        // The session ID is cut off again below, so its form does not matter here, but skip must
        // match the form just written.
        skip = PutSessionId(ctx, data.get(), true);
        PutSignedRequest(ctx, data.get(), auth, auth->service, id->key, blob);
    }
    buffer_put_string(ctx, data.get(), signature, signatureLength);

    if (buffer_len(data.get()) < skip + 1)
        fatal(ctx, SSH_ERR_PROTOCOL, "userauth_pubkey: internal error");
    // Drops the session ID and the type byte. With a 20-byte ID written as a string, skip is 24
    // and 25 bytes go, which leaves the user name in front.
    buffer_consume(ctx, data.get(), skip + 1);
    SendRequestBody(ctx, data.get());
    return 1;
}

int userauth_key_sign(SSHVars* ctx, UserKeyEntry* id, uint8_t** signature, uint32_t* signatureLength,
                      const uint8_t* data, uint32_t dataLength)
{
    if (id->is_private)
        return key_sign(ctx, id->key, signature, signatureLength, data, dataLength);
    // Entries from userauth_keys_setup are zeroed, so is_private is 0 and signing takes this path.
    // The private key is owned by this scope and is held only while the signature is made.
    KeyOwner privateKey(ctx, load_user_key(ctx));
    if (privateKey.get() == nullptr)
        return -1;
    return key_sign(ctx, privateKey.get(), signature, signatureLength, data, dataLength);
}
