/*
 * Builds a session's context in storage the caller provides and takes it apart again. Setting up
 * clears the fields, creates the allocation table, copies in the names, credentials and terminal
 * values, ties the streams to their socket handles and settles which authentication methods are
 * on. Taking down runs from the users of memory to the memory itself: handles, buffers, keys and
 * secrets, then the allocation table, then the fields. The connection thread must have ended
 * before that.
 */
#include "ssh/SshContext.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/crypto.h>

#include "ssh/kex/SshKex.h"
#include "ssh/keys/SshKey.h"
#include "ssh/keys/SshKeyFormat.h"
#include "ssh/SshLog.h"
#include "ssh/SshUtil.h"

namespace {

// The index picks the same place in three arrays of the context: streams, socks and, for counted
// rows, stream_bytes.
struct StreamSpec {
    SshStreamIndex index;
    const char* name;
    bool isTerminal;
    bool counted;
};

constexpr StreamSpec kStreams[] = {
    {SSH_STREAM_CONNECTION_IN, "connection_in", false, false},
    {SSH_STREAM_CONNECTION_OUT, "connection_out", false, false},
    {SSH_STREAM_STDIN, "stdin", true, true},
    {SSH_STREAM_STDOUT, "stdout", true, true},
    {SSH_STREAM_STDERR, "stderr", true, true},
};

constexpr char kDefaultTerminal[] = "xterm";
constexpr int32_t kDefaultRows = 24;
constexpr int32_t kDefaultColumns = 80;

// A user key makes the session key-only, for the protocol of the key.
void TakeUserKey(SSHVars* vars, const uint8_t* keyBytes, uint32_t keyLength)
{
    SSHOptions& options = vars->options;
    switch (key_detect_format(vars, keyBytes, keyLength)) {
    case SSH_KEY_FORMAT_PROTO1:
        options.protocol = SSH_PROTO_1;
        options.rsa_authentication = 1;
        break;
    case SSH_KEY_FORMAT_PROTO2:
        options.protocol = SSH_PROTO_2;
        options.pubkey_authentication = 1;
        break;
    default:
        error(vars, SSH_ERR_AUTH, "The user-provided key is not valid.");
        break;
    }
    // Plain malloc lets a shortage be reported through error, where xmalloc would call fatal. The
    // block is then listed by hand so that xfree finds its entry.
    void* copy = malloc(keyLength);
    if (copy == nullptr) {
        error(vars, SSH_ERR_MEMORY, "Unable to save the private key data.");
    } else {
        memcpy(copy, keyBytes, keyLength);
        AddAllocation(vars, copy);
        vars->user_key_text = static_cast<uint8_t*>(copy);
        vars->user_key_length = keyLength;
    }
    options.challenge_response_authentication = 0;
    options.password_authentication = 0;
    options.kbd_interactive_authentication = 0;
}

}  // namespace

void ssh_vars_clear(SSHVars* vars)
{
    // Rebuilding in place gives every member its initial value without moving the context.
    // Pointers held in it are lost, so what they own has to be released first.
    std::destroy_at(vars);
    new (vars) SSHVars();
}

void ssh_context_init(SSHVars* vars, ISshSessionHost* host, SSHControl* control, const char* sessionName,
                      const char* userName, const char* password, const uint8_t* keyBytes, uint32_t keyLength,
                      const char* terminalType, int32_t rows, int32_t columns)
{
    ssh_vars_clear(vars);
    InitAllocation(vars);
    // Defaults go in first and only usable arguments replace them: rows 0 with columns 132 gives
    // 24 by 132, and a null or empty terminal type stays "xterm".
    ssh_copy_text(vars->terminal_type, sizeof vars->terminal_type, kDefaultTerminal);
    vars->rows = kDefaultRows;
    vars->columns = kDefaultColumns;
    vars->host = host;
    vars->control = control;

    ssh_copy_text(vars->host_name, sizeof vars->host_name, sessionName);
    ssh_copy_text(vars->user_name, sizeof vars->user_name, userName);
    ssh_copy_text(vars->password, sizeof vars->password, password);
    if (terminalType != nullptr && terminalType[0] != '\0')
        ssh_copy_text(vars->terminal_type, sizeof vars->terminal_type, terminalType);
    // Negative sizes are as meaningless as zero ones: both keep the defaults.
    if (rows > 0)
        vars->rows = rows;
    if (columns > 0)
        vars->columns = columns;

    for (SshStream& stream : vars->streams) {
        buffer_setup(vars, &stream.buffer);
        stream.lock.Reset();
    }
    // Slots without a row in kStreams keep this marker, which ssh_context_free skips.
    for (SSHSOCK& sock : vars->socks)
        sock = SSHSOCK_none();
    for (const StreamSpec& spec : kStreams) {
        SshStream& stream = vars->streams[spec.index];
        int32_t* count = spec.counted ? &vars->stream_bytes[spec.index] : nullptr;
        vars->socks[spec.index] = SSHSOCK_create(vars, spec.name, &stream.buffer, &stream.lock, spec.isTerminal, count);
    }

    options_init(&vars->options);
    options_fill_defaults(&vars->options);
    // Both key methods go off after the defaults are filled in and before TakeUserKey, which turns
    // on the one that fits the key. In another order the defaults could stay on or the key's own
    // method be switched off.
    vars->options.rsa_authentication = 0;
    vars->options.pubkey_authentication = 0;
    if (keyBytes != nullptr && keyLength != 0)
        TakeUserKey(vars, keyBytes, keyLength);
}

void ssh_context_free(SSHVars* vars)
{
    // The handles were given the addresses of the stream buffers and locks, so they close before
    // those are released.
    for (SSHSOCK sock : vars->socks) {
        if (sock != nullptr && sock != SSHSOCK_none())
            SSHSOCK_close(vars, sock);
    }
    for (SshStream& stream : vars->streams) {
        buffer_release(vars, &stream.buffer);
        stream.lock.Reset();
    }
    // The user key may also be one of the identities: each key is freed once.
    for (KeyRecord*& identity : vars->options.identity_keys) {
        if (identity != vars->user_key)
            key_discard(vars, identity);
        identity = nullptr;
    }
    key_discard(vars, vars->user_key);
    vars->user_key = nullptr;
    if (vars->user_key_text != nullptr) {
        // Wiped while pointer and length are still set, since free does not erase the bytes.
        // Leaving the block to ReleaseAllocations would free it unwiped.
        OPENSSL_cleanse(vars->user_key_text, vars->user_key_length);
        xfree(vars, vars->user_key_text);
        vars->user_key_text = nullptr;
        vars->user_key_length = 0;
    }
    OPENSSL_cleanse(vars->password, sizeof vars->password);
    // The exchange may hold a key pair between two messages of the host.
    kex_release(vars);
    // Stays behind the other releases: it frees whatever is still listed, so a later xfree of such
    // a block would free it twice.
    ReleaseAllocations(vars);
    ssh_vars_clear(vars);
}
