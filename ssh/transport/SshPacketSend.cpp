// The send side of the packet layer: building a packet, framing it for
// protocol 1 or 2, holding messages back during re-keying, and writing the
// output to connection_out.
#include <cstring>

#include "platform/SocketErrors.h"
#include "runtime/WsaErrorText.h"
#include "ssh/SshAlloc.h"
#include "ssh/SshCompat.h"
#include "ssh/transport/SshCompression.h"
#include "ssh/transport/SshCrc32.h"
#include "ssh/transport/SshDirectionKeys.h"
#include "ssh/SshLog.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/SshRandom.h"
#include "ssh/SshUtil.h"
#include "ssh/SshVars.h"

namespace {

// Room in front of the type byte for the longest protocol 1 padding, 8 bytes. The length field
// needs no room here, as packet_send1 writes it straight to the output.
constexpr uint32_t kSsh1Reserved = 8;
constexpr uint32_t kSsh1Block = 8;
constexpr uint32_t kSsh2Header = 5;  // length field and padding-length byte
constexpr uint32_t kDefaultBlock = 8;
constexpr uint32_t kMinPadding = 4;
constexpr uint32_t kSmallInteractive = 0x4000;
constexpr uint32_t kSmallBulk = 0x20000;
// The largest piece handed to connection_out in one send.
constexpr uint32_t kWriteChunk = kSshBufferMaxAppend;

// Fills n bytes with random bytes, a new word every four bytes, low byte first.
void RandomFill(SSHVars* ctx, uint8_t* bytes, uint32_t n)
{
    uint32_t word = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // Six bytes, for example, draw two words, and the upper half of the second is dropped.
        if (i % 4 == 0)
            word = ssh_random32(ctx);
        bytes[i] = static_cast<uint8_t>(word);
        word >>= 8;
    }
}

// Replaces the content of packet by the compressed form of its bytes after
// the first keep bytes, behind keep zero bytes.
void CompressAfter(SSHVars* ctx, SshBuffer* packet, uint32_t keep)
{
    SshPacketState& p = ctx->packet;
    SshBuffer& scratch = p.compression_buffer;
    buffer_reset(&scratch);
    // Only the bytes behind the reserved part are compressed. The zero bytes put it back, so the
    // callers' offsets into the packet stay valid.
    buffer_consume(ctx, packet, keep);
    memset(buffer_append_space(ctx, &scratch, keep), 0, keep);
    buffer_compress(ctx, packet, &scratch);
    buffer_reset(packet);
    buffer_add(ctx, packet, buffer_data(&scratch), buffer_len(&scratch));
}

// Appends length bytes of plain, run through the send cipher, to the output.
void AppendEncrypted(SSHVars* ctx, const uint8_t* plain, uint32_t length)
{
    SshPacketState& p = ctx->packet;
    uint8_t* destination = static_cast<uint8_t*>(buffer_append_space(ctx, &p.output, length));
    cipher_encrypt(ctx, &p.send_context, destination, plain, length);
}

bool Retryable(int code)
{
    return code == kWsaWouldBlock || code == kWsaInterrupted;
}

// Sends the held messages in the order they were queued. It calls packet_send2 directly, so they
// are not tested for queueing again.
void SendQueued(SSHVars* ctx)
{
    SshPacketState& p = ctx->packet;
    while (QueuedPacket* node = p.queue_first) {
        debug(ctx, "dequeue packet: %u", node->type);
        // The node's buffer takes the place of outgoing_packet, whose own memory must be released
        // first or it would leak. The node is unlinked and freed without releasing the payload,
        // which now belongs to outgoing_packet.
        buffer_release(ctx, &p.outgoing_packet);
        p.outgoing_packet = node->payload;
        p.queue_first = node->next;
        if (p.queue_first != nullptr)
            p.queue_first->prev_link = &p.queue_first;
        else
            p.queue_last = &p.queue_first;
        xfree(ctx, node);
        packet_send2(ctx);
    }
}

}  // namespace

// Discards any packet not yet sent and reserves the header space. These bytes must be zero,
// because protocol 1 sends them as padding when there is no cipher.
void packet_start(SSHVars* ctx, int type)
{
    packet_check_open(ctx);
    SshPacketState& p = ctx->packet;
    debug3(ctx, "packet_start[%d]", type);
    uint32_t reserved = ctx->proto20_mode ? kSsh2Header : kSsh1Reserved;
    buffer_reset(&p.outgoing_packet);
    memset(buffer_append_space(ctx, &p.outgoing_packet, reserved), 0, reserved);
    buffer_put_char(ctx, &p.outgoing_packet, type);
}

// The packet_add functions append to the packet in call order and are meant to run between
// packet_start and packet_send; the host reads the fields in the same order.
void packet_add_char(SSHVars* ctx, int value)
{
    buffer_put_char(ctx, &ctx->packet.outgoing_packet, value);
}

void packet_add_int(SSHVars* ctx, uint32_t value)
{
    buffer_put_int(ctx, &ctx->packet.outgoing_packet, value);
}

void packet_add_string(SSHVars* ctx, const void* bytes, uint32_t n)
{
    buffer_put_string(ctx, &ctx->packet.outgoing_packet, bytes, n);
}

void packet_add_cstring(SSHVars* ctx, const char* text)
{
    buffer_put_cstring(ctx, &ctx->packet.outgoing_packet, text);
}

// Adds the bytes as they are, without the length that packet_add_string puts in front.
void packet_add_raw(SSHVars* ctx, const void* bytes, uint32_t n)
{
    buffer_add(ctx, &ctx->packet.outgoing_packet, bytes, n);
}

void packet_add_bignum(SSHVars* ctx, const BIGNUM* value)
{
    buffer_put_bignum(ctx, &ctx->packet.outgoing_packet, value);
}

void packet_add_bignum2(SSHVars* ctx, const BIGNUM* value)
{
    buffer_put_bignum2(ctx, &ctx->packet.outgoing_packet, value);
}

void packet_send(SSHVars* ctx)
{
    packet_check_open(ctx);
    uint32_t reserved = ctx->proto20_mode ? kSsh2Header : kSsh1Reserved;
    // Without a type byte behind the header there is nothing to frame.
    if (buffer_len(&ctx->packet.outgoing_packet) <= reserved)
        fatal(ctx, SSH_ERR_PROTOCOL, "packet_send: no packet started");
    if (ctx->proto20_mode)
        packet_send2_queue(ctx);
    else
        packet_send1(ctx);
    debug3(ctx, "packet_send done");
}

void packet_send1(SSHVars* ctx)
{
    SshPacketState& p = ctx->packet;
    SshBuffer& packet = p.outgoing_packet;
    if (p.ssh1_compression)
        CompressAfter(ctx, &packet, kSsh1Reserved);

    // The length counts type, payload and CRC; the padding makes the part
    // after the length field a multiple of 8 (1 to 8 bytes).
    uint32_t length = buffer_len(&packet) - 4;
    uint32_t padding = kSsh1Block - length % kSsh1Block;
    if (!p.send_context.plaintext) {
        uint8_t random[kSsh1Reserved];
        RandomFill(ctx, random, padding);
        // The padding fills the reserved bytes next to the type byte, from the back: padding 3
        // uses indexes 7, 6 and 5. The unused ones in front are then consumed.
        uint8_t* reserved = buffer_data(&packet);
        for (uint32_t i = 0; i < padding; ++i)
            reserved[kSsh1Reserved - 1 - i] = random[i];
    }
    buffer_consume(ctx, &packet, kSsh1Reserved - padding);
    // The checksum has to include the final padding, so it comes after the fill and the trimming.
    // It is then encrypted with the rest, while the length goes out in plain.
    uint32_t checksum = crc32_compute(buffer_data(&packet), buffer_len(&packet));
    buffer_put_int(ctx, &packet, checksum);

    buffer_put_int(ctx, &p.output, length);
    AppendEncrypted(ctx, buffer_data(&packet), buffer_len(&packet));
    buffer_reset(&packet);
}

void packet_send2(SSHVars* ctx)
{
    SshPacketState& p = ctx->packet;
    SshBuffer& packet = p.outgoing_packet;
    DirectionKeys* keys = p.send_keys;
    uint32_t block = keys != nullptr ? keys->enc.block_size : kDefaultBlock;
    SshMac* mac = keys != nullptr && keys->mac.enabled ? &keys->mac : nullptr;
    // Read before compression, after which this position no longer holds the type; the NEWKEYS
    // test at the end needs it.
    int type = buffer_data(&packet)[kSsh2Header];

    if (keys != nullptr && keys->comp.enabled) {
        uint32_t raw = buffer_len(&packet) - kSsh2Header;
        CompressAfter(ctx, &packet, kSsh2Header);
        debug3(ctx, "compression: raw %d compressed %d", static_cast<int>(raw),
               static_cast<int>(buffer_len(&packet) - kSsh2Header));
    }

    uint32_t length = buffer_len(&packet);
    // Gives 1 to block bytes, and values below 4 get one more block. With block 8 and length 6,
    // padding 2 becomes 10 and the packet 16 bytes.
    uint32_t padding = block - length % block;
    if (padding < kMinPadding)
        padding += block;
    if (p.extra_pad != 0) {
        // Rounds extra_pad up to whole blocks so that the total stays a multiple of the block.
        // With block 16, extra_pad 64 and length 20, padding starts at 12 (total 32), more is 32,
        // and the packet becomes 64 bytes. The request holds for one packet only.
        uint32_t extra = (p.extra_pad + block - 1) / block * block;
        uint32_t more = extra - (length + padding) % extra;
        debug3(ctx, "packet_send2: adding %d (len %d padlen %d extra_pad %d)", static_cast<int>(more),
               static_cast<int>(length), static_cast<int>(padding), static_cast<int>(p.extra_pad));
        padding += more;
        p.extra_pad = 0;
    }
    uint8_t* pad = static_cast<uint8_t*>(buffer_append_space(ctx, &packet, padding));
    if (keys != nullptr && !p.send_context.plaintext)
        RandomFill(ctx, pad, padding);
    else
        memset(pad, 0, padding);

    // Taken only after the padding was appended, as growing the buffer may move its bytes.
    uint8_t* start = buffer_data(&packet);
    length = buffer_len(&packet);
    // The length field does not count its own 4 bytes: a packet of 16 bytes announces 12.
    write_be32(start, length - 4);
    start[4] = static_cast<uint8_t>(padding);
    debug3(ctx, "send: len %d (includes padlen %d)", static_cast<int>(length), static_cast<int>(padding));

    const uint8_t* macBytes = nullptr;
    if (mac != nullptr) {
        // Computed over the unencrypted packet, padding included, with the sequence number before
        // it is advanced. It is appended behind the encrypted bytes in plain, where
        // packet_read_poll2 looks for it on the receive side.
        macBytes = mac_compute(ctx, mac, p.send.seqnr, start, length);
        debug3(ctx, "done calc MAC out #%d", static_cast<int>(p.send.seqnr));
    }
    AppendEncrypted(ctx, start, length);
    if (macBytes != nullptr)
        buffer_add(ctx, &p.output, macBytes, mac->mac_len);

    if (++p.send.seqnr == 0)
        log_info(ctx, "outgoing seqnr wraps around");
    if (++p.send.packets == 0 && (ctx->compat_flags & SSH_BUG_NO_REKEY) == 0)
        fatal(ctx, SSH_ERR_PROTOCOL, "XXX too many packets with same key");
    p.send.blocks += length / block;
    buffer_reset(&packet);
    // The NEWKEYS packet itself must leave under the old keys, so the new ones are installed only
    // once it is in the output.
    if (type == SSH2_MSG_NEWKEYS)
        set_newkeys(ctx, SSH_KEYS_SEND);
}

void packet_send2_queue(SSHVars* ctx)
{
    SshPacketState& p = ctx->packet;
    int type = buffer_data(&p.outgoing_packet)[kSsh2Header];
    // While new keys are being agreed only the transport and key-exchange
    // messages (1 to 49) may pass; the others wait for the new keys.
    if (p.rekeying && (type == 0 || type >= SSH2_MSG_USERAUTH_REQUEST)) {
        debug(ctx, "enqueue packet: %u", static_cast<unsigned>(type));
        QueuedPacket* node = static_cast<QueuedPacket*>(xcalloc(ctx, 1, sizeof(QueuedPacket)));
        node->type = static_cast<uint32_t>(type);
        // The node takes over the buffer's memory. outgoing_packet then gets a fresh buffer, so
        // that the next packet_start does not overwrite the held message.
        node->payload = p.outgoing_packet;
        p.outgoing_packet = SshBuffer();
        node->next = nullptr;
        // queue_last points at the link to fill next: queue_first when the queue is empty,
        // otherwise the next field of the last node. Appending therefore needs no special case for
        // an empty queue.
        node->prev_link = p.queue_last;
        *p.queue_last = node;
        p.queue_last = &node->next;
        buffer_setup(ctx, &p.outgoing_packet);
        return;
    }
    // Sending our KEXINIT starts the hold, and sending our NEWKEYS ends it. By then packet_send2
    // has installed the new send keys, so the held messages go out under them.
    if (type == SSH2_MSG_KEXINIT)
        p.rekeying = 1;
    packet_send2(ctx);
    if (type == SSH2_MSG_NEWKEYS) {
        p.rekeying = 0;
        SendQueued(ctx);
    }
}

void packet_queue_ignore(SSHVars* ctx, uint32_t n)
{
    packet_start(ctx, ctx->proto20_mode ? SSH2_MSG_IGNORE : SSH_MSG_IGNORE);
    SshBuffer& packet = ctx->packet.outgoing_packet;
    // The count and the random bytes together form one string field, built in place without a
    // temporary copy.
    buffer_put_int(ctx, &packet, n);
    RandomFill(ctx, static_cast<uint8_t*>(buffer_append_space(ctx, &packet, n)), n);
}

// Writes as much as the socket accepts without waiting. What remains stays in the output for a
// later call, and only the bytes reported as written are consumed.
void packet_flush_some(SSHVars* ctx)
{
    packet_check_open(ctx);
    SshPacketState& p = ctx->packet;
    while (buffer_len(&p.output) > 0) {
        uint32_t chunk = buffer_len(&p.output) < kWriteChunk ? buffer_len(&p.output) : kWriteChunk;
        int written = SSHSOCK_send(ctx, ctx->socks[SSH_STREAM_CONNECTION_OUT], buffer_data(&p.output),
                                   static_cast<int>(chunk));
        if (written < 0) {
            int code = SSHSOCK_errno(ctx);
            if (code == kWsaWouldBlock)
                return;
            fatal(ctx, SSH_ERR_PROTOCOL, "Write failed: %.100s", WsaErrorText(code));
        }
        buffer_consume(ctx, &p.output, static_cast<uint32_t>(written));
    }
}

void packet_flush_all(SSHVars* ctx)
{
    packet_check_open(ctx);
    SshPacketState& p = ctx->packet;
    packet_flush_some(ctx);
    // Blocks until the output is empty, waiting for the socket without a timeout. The pending test
    // also ends the loop when the packet layer is no longer initialized.
    while (packet_output_pending(ctx)) {
        SSHSOCK_SET writeSet;
        SSHSOCK_zero(&writeSet);
        SSHSOCK_add(ctx->socks[SSH_STREAM_CONNECTION_OUT], &writeSet);
        while (SSHSOCK_select(ctx, nullptr, &writeSet, nullptr, nullptr) < 0 && Retryable(SSHSOCK_errno(ctx))) {
        }
        packet_flush_some(ctx);
        // Once the session is disconnected, the bytes left after one more attempt are given up, so
        // that closing cannot hang on a host that no longer reads.
        if (ctx->state >= SSH_STATE_DISCONNECTED && buffer_len(&p.output) > 0)
            return;
    }
}

bool packet_output_pending(SSHVars* ctx)
{
    const SshPacketState& p = ctx->packet;
    return p.initialized && buffer_len(&p.output) > 0;
}

bool packet_output_small(SSHVars* ctx)
{
    const SshPacketState& p = ctx->packet;
    // Interactive sessions count as backed up from 16384 bytes of unsent output, others only from
    // 131072.
    uint32_t limit = p.interactive_mode ? kSmallInteractive : kSmallBulk;
    return buffer_len(&p.output) < limit;
}
