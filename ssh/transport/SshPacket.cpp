/*
 * Sets up, keys and ends the packet layer of a session. packet_set_connection comes first: it
 * starts both directions with the cipher "none", prepares the buffers and gives the dispatch loop
 * its packet operations. Keys then come from packet_set_encryption_key, one key for both
 * directions, or from set_newkeys, which takes the record waiting for one direction and sets the
 * limit that packet_rekey_due later compares with the counters. packet_disconnect tells the host
 * the reason and then ends in packet_teardown, which releases the buffers, streams, ciphers and
 * keys.
 */
#include "ssh/transport/SshPacket.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "ssh/SshAlloc.h"
#include "ssh/SshCompat.h"
#include "ssh/transport/SshCompression.h"
#include "ssh/transport/SshDirectionKeys.h"
#include "ssh/transport/SshDispatch.h"
#include "ssh/SshLog.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/SshVars.h"

namespace {

constexpr uint32_t kSsh1KeyMin = 20;
constexpr int kSendCompressionLevel = 6;
constexpr size_t kReasonSize = 1024;
// Past this many packets under one key a direction asks for new keys.
constexpr uint32_t kRekeyPacketLimit = 0x80000000u;

// The packet-layer operations of the dispatch loop.
const SshPacketOps kPacketOps = {
    packet_poll_with_seq, packet_read_with_seq, packet_disconnect, packet_start, packet_add_int, packet_send,
    packet_flush_all,
};

// Frees the queued messages from the front, unlinking each node before it is released. queue_last
// then goes back to the head link, because the link it pointed to may have been freed with the
// last node.
void FreeQueue(SSHVars* ctx)
{
    SshPacketState& p = ctx->packet;
    while (QueuedPacket* node = p.queue_first) {
        p.queue_first = node->next;
        buffer_release(ctx, &node->payload);
        xfree(ctx, node);
    }
    p.queue_last = &p.queue_first;
}

void CloseConnectionStreams(SSHVars* ctx)
{
    SSHSOCK in = ctx->socks[SSH_STREAM_CONNECTION_IN];
    SSHSOCK out = ctx->socks[SSH_STREAM_CONNECTION_OUT];
    // One socket may serve both directions; it must then be closed only once.
    if (in == out) {
        SSHSOCK_shutdown(ctx, in, SSHSOCK_SHUT_RECEIVE | SSHSOCK_SHUT_SEND);
        SSHSOCK_close(ctx, in);
        return;
    }
    SSHSOCK_close(ctx, in);
    SSHSOCK_close(ctx, out);
}

// Blocks a direction may pass under one key: 2^(2 x block size) for blocks
// of 16 bytes and more, else 2^30 / block size, cut by the re-key limit.
uint64_t MaxBlocks(uint32_t blockSize, uint32_t rekeyLimit)
{
    // A 16-byte block allows 2^32 blocks and an 8-byte block 2^27. The shift stops at 63, since
    // shifting a 64-bit value by 64, as a 32-byte block would ask, is undefined. blockSize must
    // not be 0; set_newkeys refuses that beforehand.
    uint64_t limit = blockSize >= 16 ? uint64_t{1} << (blockSize * 2 < 64 ? blockSize * 2 : 63)
                                     : (uint64_t{1} << 30) / blockSize;
    // The re-key limit is in bytes: 1048576 with 16-byte blocks gives 65536 blocks.
    if (rekeyLimit != 0 && rekeyLimit / blockSize < limit)
        limit = rekeyLimit / blockSize;
    return limit;
}

void StartCompression(SSHVars* ctx, int mode)
{
    // Must be called for either direction, because packet_teardown stops the streams only when the
    // compression buffer is marked ready.
    packet_compression_setup(ctx);
    if (mode == SSH_KEYS_SEND)
        compress_start_deflate(ctx, kSendCompressionLevel);
    else
        compress_start_inflate(ctx);
}

// Sends the DISCONNECT with the reason and writes it out; a failure on the
// way is recorded but does not stop the disconnect.
void SendDisconnect(SSHVars* ctx, const char* reason)
{
    ssh_run_guarded([&] {
        if (ctx->proto20_mode) {
            packet_start(ctx, SSH2_MSG_DISCONNECT);
            packet_add_int(ctx, SSH2_DISCONNECT_PROTOCOL_ERROR);
            packet_add_cstring(ctx, reason);
            packet_add_cstring(ctx, "");
        } else {
            packet_start(ctx, SSH_MSG_DISCONNECT);
            packet_add_cstring(ctx, reason);
        }
        packet_send(ctx);
        packet_flush_all(ctx);
    });
}

[[noreturn]] void Disconnect(SSHVars* ctx, const char* reason)
{
    SshPacketState& p = ctx->packet;
    // The flag is set before anything is sent, so a failure that tries to disconnect again becomes
    // fatal instead of recursing.
    if (p.disconnecting)
        fatal(ctx, SSH_ERR_PROTOCOL, "packet_disconnect called recursively.");
    p.disconnecting = 1;
    log_info(ctx, "Disconnecting: %.100s", reason);

    // The DISCONNECT lands in connection_out, from where the proxy still
    // sends it after the packet layer is gone.
    if (p.initialized)
        SendDisconnect(ctx, reason);
    // Runs while the packet layer is still up, and guarded, so that a failing closer cannot
    // prevent the teardown.
    if (p.close_channels != nullptr)
        ssh_run_guarded([&] { p.close_channels(ctx); });
    packet_teardown(ctx);
    ctx->ended_locally = 1;
    ctx->state = SSH_STATE_DISCONNECTED;
    // Does not return, which is what lets this function be marked noreturn.
    ssh_abandon_step(ctx, 1);
}

}  // namespace

void packet_set_connection(SSHVars* ctx)
{
    SshPacketState& p = ctx->packet;
    const SshCipherRow* none = cipher_find_name("none");
    if (none == nullptr)
        fatal(ctx, SSH_ERR_PROTOCOL, "packet_set_connection: cannot load cipher 'none'");
    static const uint8_t kNoKey[1] = {0};
    cipher_init(ctx, &p.send_context, none, kNoKey, 0, nullptr, 0, CIPHER_ENCRYPT);
    cipher_init(ctx, &p.receive_context, none, kNoKey, 0, nullptr, 0, CIPHER_DECRYPT);
    direction_keys_free(ctx, p.receive_keys);
    direction_keys_free(ctx, p.send_keys);
    p.receive_keys = nullptr;
    p.send_keys = nullptr;
    // A size chosen before the connection is set is kept.
    if (p.max_packet_size == 0)
        p.max_packet_size = kSshPacketDefaultMaxSize;
    // A repeated call resets the ciphers and installed keys but keeps the buffers and queued
    // messages.
    if (!p.initialized) {
        buffer_setup(ctx, &p.input);
        buffer_setup(ctx, &p.output);
        buffer_setup(ctx, &p.outgoing_packet);
        buffer_setup(ctx, &p.incoming_packet);
        p.queue_first = nullptr;
        // While the queue is empty this points into the session's own state, so that state must
        // not be moved in memory.
        p.queue_last = &p.queue_first;
        p.initialized = 1;
    }
    dispatch_set_packet_ops(ctx, &kPacketOps);
}

void packet_teardown(SSHVars* ctx)
{
    SshPacketState& p = ctx->packet;
    if (!p.initialized)
        return;
    // Cleared before anything is released, so a second or nested call returns at once and
    // packet_check_open already sees the layer as closed.
    p.initialized = 0;
    CloseConnectionStreams(ctx);
    buffer_release(ctx, &p.input);
    buffer_release(ctx, &p.output);
    buffer_release(ctx, &p.outgoing_packet);
    buffer_release(ctx, &p.incoming_packet);
    // The same flag covers the buffer and both zlib streams, so a session that never compressed
    // skips compress_stop.
    if (p.compression_buffer_ready) {
        buffer_release(ctx, &p.compression_buffer);
        p.compression_buffer_ready = 0;
        compress_stop(ctx);
    }
    cipher_cleanup(ctx, &p.send_context);
    cipher_cleanup(ctx, &p.receive_context);
    // Queued messages and keys hold untracked OpenSSL state and may exceed
    // what the allocation tracker can list: they are freed here.
    FreeQueue(ctx);
    direction_keys_free(ctx, p.receive_keys);
    direction_keys_free(ctx, p.send_keys);
    p.receive_keys = nullptr;
    p.send_keys = nullptr;
    // Records that were derived but never installed are still in the slots and are freed here as
    // well.
    kex_clear_keys(ctx);
    OPENSSL_cleanse(p.ssh1_key, sizeof p.ssh1_key);
    p.ssh1_key_length = 0;
}

// Returns only while the packet layer is up; otherwise the current step is abandoned.
void packet_check_open(SSHVars* ctx)
{
    if (!ctx->packet.initialized)
        ssh_abandon_step(ctx, 1);
}

void packet_set_flags(SSHVars* ctx, uint32_t flags)
{
    ctx->packet.ssh1_server_flags = flags;
}

uint32_t packet_flags(SSHVars* ctx)
{
    return ctx->packet.ssh1_server_flags;
}

// Can be called for each direction in turn: the first call creates the shared buffer, later ones
// leave it as it is.
void packet_compression_setup(SSHVars* ctx)
{
    SshPacketState& p = ctx->packet;
    if (p.compression_buffer_ready)
        return;
    p.compression_buffer_ready = 1;
    buffer_setup(ctx, &p.compression_buffer);
}

void packet_compression_begin(SSHVars* ctx, int level)
{
    SshPacketState& p = ctx->packet;
    // Only protocol 1 refuses a second start; in protocol 2 another call restarts both streams.
    if (p.ssh1_compression && !ctx->proto20_mode)
        fatal(ctx, SSH_ERR_COMPRESS, "Compression already enabled.");
    p.ssh1_compression = 1;
    packet_compression_setup(ctx);
    compress_start_deflate(ctx, level);
    compress_start_inflate(ctx);
}

void packet_set_encryption_key(SSHVars* ctx, const uint8_t* key, uint32_t length, int number)
{
    SshPacketState& p = ctx->packet;
    // A negative number never reaches the lookup and is reported as an unknown cipher.
    const SshCipherRow* row = number >= 0 ? cipher_find_number(number) : nullptr;
    if (row == nullptr)
        fatal(ctx, SSH_ERR_CRYPTO, "packet_set_encryption_key: unknown cipher number %d", number);
    if (length < kSsh1KeyMin)
        fatal(ctx, SSH_ERR_CRYPTO, "packet_set_encryption_key: keylen too small: %d", static_cast<int>(length));
    // Both bounds are checked before the copy, so the key always fits ssh1_key.
    if (length > kSshProtocol1KeyMax)
        fatal(ctx, SSH_ERR_CRYPTO, "packet_set_encryption_key: keylen too big: %d", static_cast<int>(length));
    memcpy(p.ssh1_key, key, length);
    p.ssh1_key_length = length;
    cipher_init(ctx, &p.send_context, row, key, length, nullptr, 0, CIPHER_ENCRYPT);
    cipher_init(ctx, &p.receive_context, row, key, length, nullptr, 0, CIPHER_DECRYPT);
}

void set_newkeys(SSHVars* ctx, int mode)
{
    SshPacketState& p = ctx->packet;
    debug2(ctx, "set_newkeys: mode %d", mode);
    bool sending = mode == SSH_KEYS_SEND;
    CipherState& cc = sending ? p.send_context : p.receive_context;
    DirectionKeys*& installed = sending ? p.send_keys : p.receive_keys;
    SshPacketCounters& counters = sending ? p.send : p.receive;
    // The re-key limits apply per key, so the counts start again with each new one.
    counters.packets = 0;
    counters.blocks = 0;
    if (installed != nullptr) {
        debug(ctx, "set_newkeys: rekeying");
        // The old cipher context and record go before the new record is taken, so two sets of keys
        // are never installed for one direction.
        cipher_cleanup(ctx, &cc);
        direction_keys_free(ctx, installed);
        installed = nullptr;
    }
    DirectionKeys* keys = kex_take_keys(ctx, mode);
    if (keys == nullptr)
        fatal(ctx, SSH_ERR_CRYPTO, "newkeys: no keys for mode %d", mode);
    // Stored before the checks below, so packet_teardown can still find and free the record if one
    // of them is fatal.
    installed = keys;

    SshDirectionCipher& enc = keys->enc;
    // The MAC is switched on only now; a record without a digest stays without one.
    if (keys->mac.md != nullptr)
        keys->mac.enabled = 1;
    debug3(ctx, "cipher_init_context: %d", mode);
    if (enc.cipher == nullptr || enc.block_size == 0)
        fatal(ctx, SSH_ERR_CRYPTO, "newkeys: no cipher for mode %d", mode);
    cipher_init(ctx, &cc, enc.cipher, enc.key, enc.key_len, enc.iv, enc.block_size,
                sending ? CIPHER_ENCRYPT : CIPHER_DECRYPT);

    SshDirectionCompression& comp = keys->comp;
    // enabled belongs to the record, not the session: after a re-key, a new record with enabled
    // still 0 restarts the stream for its direction.
    if (comp.type == SSH_COMP_ZLIB && !comp.enabled) {
        StartCompression(ctx, mode);
        comp.enabled = 1;
    }

    uint64_t maxBlocks = MaxBlocks(enc.block_size, p.rekey_limit);
    if (sending)
        p.send_max_blocks = maxBlocks;
    else
        p.receive_max_blocks = maxBlocks;
}

void packet_mark_interactive(SSHVars* ctx, int interactive)
{
    SshPacketState& p = ctx->packet;
    // The first call decides; later ones are ignored, even with another value.
    if (p.interactive_set)
        return;
    p.interactive_set = 1;
    p.interactive_mode = interactive ? 1 : 0;
}

int packet_interactive_flag(SSHVars* ctx)
{
    return static_cast<int>(ctx->packet.interactive_mode);
}

void packet_pad_payload(SSHVars* ctx, uint8_t n)
{
    ctx->packet.extra_pad = n;
}

void packet_limit_rekey(SSHVars* ctx, uint32_t bytes)
{
    // Takes effect at the next set_newkeys, which works out the block limits; those already in
    // force stay.
    ctx->packet.rekey_limit = bytes;
}

uint32_t packet_max_size(SSHVars* ctx)
{
    return ctx->packet.max_packet_size;
}

void packet_set_channel_closer(SSHVars* ctx, void (*closeChannels)(SSHVars* ctx))
{
    ctx->packet.close_channels = closeChannels;
}

bool packet_rekey_due(SSHVars* ctx)
{
    const SshPacketState& p = ctx->packet;
    if ((ctx->compat_flags & SSH_BUG_NO_REKEY) != 0)
        return false;
    // Either direction alone can make new keys due. A block limit of 0 means that set_newkeys has
    // not set one yet, so only the packet count applies.
    return p.send.packets > kRekeyPacketLimit || p.receive.packets > kRekeyPacketLimit ||
           (p.send_max_blocks != 0 && p.send.blocks > p.send_max_blocks) ||
           (p.receive_max_blocks != 0 && p.receive.blocks > p.receive_max_blocks);
}

void packet_disconnect(SSHVars* ctx, const char* format, ...)
{
    char reason[kReasonSize];
    va_list arguments;
    va_start(arguments, format);
    // A reason longer than 1023 characters is cut, and the result is always terminated.
    vsnprintf(reason, sizeof reason, format, arguments);
    // Has to come before Disconnect, which does not return.
    va_end(arguments);
    Disconnect(ctx, reason);
}
