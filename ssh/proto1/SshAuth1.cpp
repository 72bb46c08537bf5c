/*
 * Logs the user in over protocol 1, after ssh_kex has stored the host's method mask and the
 * session ID in ctx. ssh_userauth1 sends the user name and, unless that alone is accepted, tries
 * RSA, TIS and password in turn; a method returns 1 when the host reports success and 0 to move
 * on. The exchange runs in lockstep: a message is sent and flushed, then one reply is read, and an
 * unexpected type disconnects. Typed answers live in Secret and leave through SendSecret, while
 * Auth1RunGuard clears what the session itself holds.
 */
#include "ssh/proto1/SshAuth1.h"

#include <cstdio>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ssh/proto1/Ssh1Kex.h"
#include "ssh/SshAlloc.h"
#include "ssh/SshCompat.h"
#include "ssh/keys/SshKey.h"
#include "ssh/SshLog.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/SshOpenSsl.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/SshPrompt.h"
#include "ssh/keys/SshRsa.h"
#include "ssh/SshScoped.h"
#include "ssh/keys/SshUserKey.h"
#include "ssh/SshVars.h"

namespace {

constexpr char kEomSource[] = "sshconnect1";
constexpr uint32_t kPasswordBlock = 32;
constexpr uint32_t kChallengeMaxBytes = 32;
constexpr uint32_t kResponseLength = 16;
constexpr size_t kPasswordPromptLength = 80;
constexpr size_t kTisPromptLength = 1024;
constexpr char kTisResponse[] = "\nResponse: ";

bool Offered(const SSHVars* ctx, int method)
{
    return (ctx->kex1.supported_authentications & (1u << method)) != 0;
}

// Sends the packet built so far, which carries a secret, and wipes the
// plain copy the packet layer built it in; then waits until it is written.
void SendSecret(SSHVars* ctx)
{
    packet_send(ctx);
    SshBuffer& built = ctx->packet.outgoing_packet;
    // Bytes still waiting in the buffer are left alone, so the wipe depends on packet_send having
    // emptied it. The whole allocation is cleansed because the length is 0 by then and no longer
    // tells how far the secret reached.
    if (built.data != nullptr && buffer_len(&built) == 0)
        OPENSSL_cleanse(built.data, built.alloc);
    packet_flush_all(ctx);
}

// Whatever the run held of the user's secrets goes when it ends, also when
// a fatal error ends it.
class Auth1RunGuard {
public:
    explicit Auth1RunGuard(SSHVars* ctx) : m_ctx(ctx) {}
    ~Auth1RunGuard()
    {
        prompt_wipe_password(m_ctx);
        release_user_key(m_ctx);
    }
    Auth1RunGuard(const Auth1RunGuard&) = delete;
    Auth1RunGuard& operator=(const Auth1RunGuard&) = delete;

private:
    SSHVars* m_ctx;
};

// A password or response from ask_client_password, wiped and freed at the
// end of the scope.
class Secret {
public:
    Secret(SSHVars* ctx, char* text) : m_block(ctx, text, strlen(text)) {}
    const char* text() const { return static_cast<const char*>(m_block.get()); }

private:
    ScopedTrackedBlock m_block;
};

// Sends 16 zero bytes, the length of a real response, for a challenge that cannot be solved.
void SendDummyResponse(SSHVars* ctx)
{
    uint8_t zeros[kResponseLength] = {};
    packet_start(ctx, SSH_CMSG_AUTH_RSA_RESPONSE);
    packet_add_raw(ctx, zeros, sizeof zeros);
    packet_send(ctx);
    packet_flush_all(ctx);
}

}  // namespace

void ssh1_send_password(SSHVars* ctx, const char* password)
{
    uint32_t length = static_cast<uint32_t>(strlen(password));
    if ((ctx->compat_flags & SSH_BUG_PASSWD_NOPAD) != 0) {
        packet_add_string(ctx, password, length);
        return;
    }
    // Adds 1 to 32 zero bytes: a length of 0 or 31 gives 32, and 32 gives 64. The zeros come from
    // xcalloc, so memcpy only has to write the password itself.
    uint32_t padded = (length / kPasswordBlock + 1) * kPasswordBlock;
    ScopedTrackedBlock field(ctx, xcalloc(ctx, 1, padded), padded);
    memcpy(field.get(), password, length);
    packet_add_string(ctx, field.get(), padded);
}

void respond_to_rsa_challenge(SSHVars* ctx, BIGNUM* challenge, const KeyRecord* key)
{
    // Decrypts in place; an empty message (0) counts as a failure too.
    if (rsa_private_decrypt(ctx, challenge, challenge, key) <= 0)
        packet_disconnect(ctx, "respond_to_rsa_challenge: rsa_private_decrypt failed");
    // Measured on the number and not taken from the decrypted length, because leading zero bytes
    // vanish in a BIGNUM.
    int length = (BN_num_bits(challenge) + 7) / 8;
    if (length < 1 || length > static_cast<int>(kChallengeMaxBytes))
        packet_disconnect(ctx, "respond_to_rsa_challenge: bad challenge length %d", length);
    uint8_t buffer[kChallengeMaxBytes + kSsh1SessionIdLength] = {};
    // Puts the lost zeros back: a 30-byte number starts at offset 2 of the 32-byte field. The
    // range check above keeps this offset from going negative.
    BN_bn2bin(challenge, buffer + kChallengeMaxBytes - length);
    memcpy(buffer + kChallengeMaxBytes, ctx->kex.session_id, kSsh1SessionIdLength);
    uint8_t response[EVP_MAX_MD_SIZE];
    unsigned int responseLength = 0;
    bool digested = EVP_Digest(buffer, sizeof buffer, response, &responseLength, EVP_md5(), nullptr) == 1;
    // Wiped before the result is tested, so that the failure path does not leave the plain
    // challenge behind either.
    OPENSSL_cleanse(buffer, sizeof buffer);
    if (!digested || responseLength != kResponseLength)
        fatal(ctx, SSH_ERR_CRYPTO, "respond_to_rsa_challenge: MD5 failed");
    debug(ctx, "Sending response to host key RSA challenge.");
    packet_start(ctx, SSH_CMSG_AUTH_RSA_RESPONSE);
    packet_add_raw(ctx, response, kResponseLength);
    OPENSSL_cleanse(response, sizeof response);
    packet_send(ctx);
    packet_flush_all(ctx);
}

int try_rsa_authentication(SSHVars* ctx, int index)
{
    // The private copy that answers the challenge (the identity itself only
    // holds the key the host is shown).
    KeyOwner privateKey(ctx, load_user_key(ctx));
    const KeyRecord* identity = ctx->options.identity_keys[index];
    const char* name = ctx->options.identity_files[index];
    debug(ctx, "Trying RSA authentication with key '%.100s'", name != nullptr ? name : "");

    {
        BignumPtr modulus(key_get_bignum(identity, OSSL_PKEY_PARAM_RSA_N));
        if (!modulus)
            fatal(ctx, SSH_ERR_MEMORY, "try_rsa_authentication: BN_new failed");
        // The modulus alone tells the host which key is meant.
        packet_start(ctx, SSH_CMSG_AUTH_RSA);
        packet_add_bignum(ctx, modulus.get());
        packet_send(ctx);
        packet_flush_all(ctx);
    }
    int type = packet_read(ctx);
    if (type == SSH_SMSG_FAILURE) {
        debug(ctx, "Server refused our key.");
        return 0;
    }
    if (type != SSH_SMSG_AUTH_RSA_CHALLENGE)
        packet_disconnect(ctx, "Protocol error during RSA authentication: %d", type);

    BignumPtr challenge(BN_new());
    if (!challenge)
        fatal(ctx, SSH_ERR_MEMORY, "try_rsa_authentication: BN_new failed");
    packet_take_bignum(ctx, challenge.get());
    packet_check_eom(ctx, kEomSource, __LINE__);
    debug(ctx, "Received RSA challenge from server.");

    // The host has sent its challenge and expects an answer, so a missing private key cannot
    // simply return: a dummy goes out and the failure reply is consumed, which leaves the stream
    // ready for the next method.
    if (privateKey.get() == nullptr) {
        error(ctx, 0, "Bad passphrase.");
        SendDummyResponse(ctx);
        packet_read_required(ctx, SSH_SMSG_FAILURE);
        return 0;
    }
    respond_to_rsa_challenge(ctx, challenge.get(), privateKey.get());
    privateKey.reset(nullptr);
    challenge.reset();

    type = packet_read(ctx);
    if (type == SSH_SMSG_SUCCESS) {
        debug(ctx, "RSA authentication accepted by server.");
        return 1;
    }
    if (type != SSH_SMSG_FAILURE)
        packet_disconnect(ctx, "Protocol error waiting RSA auth response: %d", type);
    debug(ctx, "RSA authentication refused.");
    return 0;
}

int ssh1_auth_tis(SSHVars* ctx)
{
    debug(ctx, "Doing challenge response authentication.");
    for (int attempt = 0; attempt < ctx->options.number_of_password_prompts; ++attempt) {
        // Each attempt asks for a new challenge, so a refused response is not followed by another
        // one to the same challenge.
        packet_start(ctx, SSH_CMSG_AUTH_TIS);
        packet_send(ctx);
        packet_flush_all(ctx);
        int type = packet_read(ctx);
        if (type == SSH_SMSG_FAILURE) {
            debug(ctx, "No challenge.");
            return 0;
        }
        if (type != SSH_SMSG_AUTH_TIS_CHALLENGE)
            packet_disconnect(ctx, "Protocol error: got %d in response to SSH_CMSG_AUTH_TIS", type);

        char prompt[kTisPromptLength];
        {
            ScopedTrackedBlock challenge(ctx, packet_take_string(ctx, nullptr));
            packet_check_eom(ctx, kEomSource, __LINE__);
            const char* text = static_cast<const char*>(challenge.get());
            // A challenge with a newline anywhere in it is shown as it is; one without gets the
            // response line appended. The result is cut at 1023 characters, so a very long
            // challenge can lose that line.
            snprintf(prompt, sizeof prompt, "%s%s", text, strchr(text, '\n') != nullptr ? "" : kTisResponse);
        }
        if (attempt > 0)
            error(ctx, 0, "Permission denied, please try again.");
        Secret response(ctx, ask_client_password(ctx, prompt));
        // An empty answer ends TIS with no response sent, and ssh_userauth1 goes on to the
        // password method if it is allowed.
        if (response.text()[0] == '\0')
            return 0;
        packet_start(ctx, SSH_CMSG_AUTH_TIS_RESPONSE);
        ssh1_send_password(ctx, response.text());
        SendSecret(ctx);

        type = packet_read(ctx);
        if (type == SSH_SMSG_SUCCESS)
            return 1;
        if (type != SSH_SMSG_FAILURE)
            packet_disconnect(ctx, "Protocol error: got %d in response to SSH_CMSG_AUTH_TIS_RESPONSE", type);
    }
    return 0;
}

int ssh1_auth_password(SSHVars* ctx, const char* prompt)
{
    debug(ctx, "Doing password authentication.");
    // With a prompt count of 0 or less nothing is asked and the result is 0. Unlike in TIS, an
    // empty password is still sent, as 32 zero bytes when padding is on.
    for (int attempt = 0; attempt < ctx->options.number_of_password_prompts; ++attempt) {
        if (attempt > 0)
            error(ctx, 0, "Permission denied, please try again.");
        Secret password(ctx, ask_client_password(ctx, prompt));
        packet_start(ctx, SSH_CMSG_AUTH_PASSWORD);
        ssh1_send_password(ctx, password.text());
        SendSecret(ctx);
        int type = packet_read(ctx);
        if (type == SSH_SMSG_SUCCESS)
            return 1;
        if (type != SSH_SMSG_FAILURE)
            packet_disconnect(ctx, "Protocol error: got %d in response to passwd auth", type);
    }
    return 0;
}

void ssh_userauth1(SSHVars* ctx)
{
    // Declared first, so that its destructor runs on success and on the failures below alike.
    Auth1RunGuard guard(ctx);
    if (ctx->kex1.supported_authentications == 0)
        fatal(ctx, SSH_ERR_PROTOCOL, "ssh_userauth1: server supports no auth methods");

    const char* user = ask_client_username(ctx);
    packet_start(ctx, SSH_CMSG_USER);
    packet_add_cstring(ctx, user);
    packet_send(ctx);
    packet_flush_all(ctx);
    int type = packet_read(ctx);
    // The host may let the user in without any method.
    if (type == SSH_SMSG_SUCCESS)
        return;
    if (type != SSH_SMSG_FAILURE)
        packet_disconnect(ctx, "Protocol error: got %d in response to SSH_CMSG_USER", type);

    SSHOptions& options = ctx->options;
    if (Offered(ctx, SSH_AUTH_RSA) && options.rsa_authentication) {
        // Called for its effect on the session: the first successful load fills identity slot 0
        // and sets the count that bounds the loop. The returned copy is dropped, since
        // try_rsa_authentication loads its own.
        KeyOwner loaded(ctx, load_user_key(ctx));
        loaded.reset(nullptr);
        for (int i = 0; i < options.num_identity_files; ++i) {
            const KeyRecord* identity = options.identity_keys[i];
            // A user key of another type stays loaded but is passed over here, so the run falls
            // through to TIS and the password.
            if (identity != nullptr && identity->type == KEY_RSA1 && try_rsa_authentication(ctx, i))
                return;
        }
    }
    if (Offered(ctx, SSH_AUTH_TIS) && options.challenge_response_authentication && ssh1_auth_tis(ctx))
        return;
    if (Offered(ctx, SSH_AUTH_PASSWORD) && options.password_authentication) {
        char prompt[kPasswordPromptLength + 200];
        // The longest text, 30 + 1 + 128 + 13 = 172 characters, fits the 280-byte buffer; the next
        // line then cuts it to 79, so long user and host names can cost the prompt its end.
        snprintf(prompt, sizeof prompt, "%.30s@%.128s's password: ", user, ctx->host_name);
        prompt[kPasswordPromptLength - 1] = '\0';
        if (ssh1_auth_password(ctx, prompt))
            return;
    }
    fatal(ctx, SSH_ERR_PROTOCOL, "Permission denied.");
}
