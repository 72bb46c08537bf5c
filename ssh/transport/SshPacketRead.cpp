// The receive side of the packet layer: checking and unpacking protocol 1
// and 2 packets from the input buffer, the transport messages that the layer
// handles itself, the blocking read over connection_in, and the getters of
// the incoming packet. Every check runs before the packet's content is used.
#include <cstring>
#include <memory>

#include "platform/SocketErrors.h"
#include "runtime/WsaErrorText.h"
#include "ssh/SshAlloc.h"
#include "ssh/SshCompat.h"
#include "ssh/transport/SshCompression.h"
#include "ssh/transport/SshCrc32.h"
#include "ssh/transport/SshDeattack.h"
#include "ssh/transport/SshDirectionKeys.h"
#include "ssh/SshLog.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/SshUtil.h"
#include "ssh/SshVars.h"

namespace {

// Packets of both protocols begin with a 4-byte big-endian length that does not count itself, so
// the size checks below add these 4 bytes separately.
constexpr uint32_t kLengthField = 4;
constexpr uint32_t kSsh1Block = 8;
constexpr uint32_t kSsh1Crc = 4;
// The shortest protocol 1 packet takes 12 bytes: the length field and one block of 8, since the
// smallest length of 5 is padded to 8.
constexpr uint32_t kSsh1Minimum = kLengthField + kSsh1Block;
constexpr uint32_t kSsh2Header = 5;
constexpr uint32_t kDefaultBlock = 8;
constexpr uint32_t kMinPadding = 4;
// In protocol 1 this is the type byte plus the CRC, so length - kSsh1Crc is at least 1 and cannot
// wrap below zero.
constexpr uint32_t kMinPacketLength = 5;
constexpr int kFirstReservedType = 192;
constexpr int kSsh1ReservedType = 255;
constexpr int kReadChunk = 8192;
// The place that the protocol 1 end-of-message check of the blocking read names.
constexpr char kPacketSource[] = "packet";
// A fixed number that is only printed by packet_check_eom; it does not follow the position of the
// call in the source.
constexpr int kPacketEomLine = 801;

// A string taken from the incoming packet, freed when the scope ends.
struct TrackedText {
    // Takes over the bytes that packet_take_string returned. Copying is deleted because two owners
    // would free the same block twice.
    TrackedText(SSHVars* ctx, uint8_t* bytes) : ctx(ctx), bytes(bytes) {}
    ~TrackedText() { xfree(ctx, bytes); }
    TrackedText(const TrackedText&) = delete;
    TrackedText& operator=(const TrackedText&) = delete;
    const char* text() const { return reinterpret_cast<const char*>(bytes); }

    SSHVars* ctx;
    uint8_t* bytes;
};

// Replaces the incoming packet by its decompressed form.
void Decompress(SSHVars* ctx)
{
    // compression_buffer is scratch space shared with CompressAfter on the send side, so its
    // content counts only within one call. The result is copied back because the getters read from
    // incoming_packet.
    SshPacketState& p = ctx->packet;
    buffer_reset(&p.compression_buffer);
    buffer_uncompress(ctx, &p.incoming_packet, &p.compression_buffer);
    buffer_reset(&p.incoming_packet);
    buffer_add(ctx, &p.incoming_packet, buffer_data(&p.compression_buffer), buffer_len(&p.compression_buffer));
}

// Deciphers length bytes from the front of the input onto the end of the
// incoming packet and drops them from the input.
void DecryptInput(SSHVars* ctx, uint32_t length)
{
    // The caller must have checked that the input holds length bytes. They are consumed as soon as
    // they are deciphered, because each byte may pass through receive_context only once, and in
    // order. The context decides the direction, so cipher_encrypt serves for deciphering too.
    SshPacketState& p = ctx->packet;
    uint8_t* plain = static_cast<uint8_t*>(buffer_append_space(ctx, &p.incoming_packet, length));
    cipher_encrypt(ctx, &p.receive_context, plain, buffer_data(&p.input), length);
    buffer_consume(ctx, &p.input, length);
}

// The two counters treat a wrap to 0 differently: for seqnr it is only logged, while for packets
// it ends the session unless SSH_BUG_NO_REKEY is set. Only protocol 2 packets are counted here.
void CountReceived(SSHVars* ctx, uint32_t blocks)
{
    SshPacketCounters& counters = ctx->packet.receive;
    if (++counters.seqnr == 0)
        log_info(ctx, "incoming seqnr wraps around");
    if (++counters.packets == 0 && (ctx->compat_flags & SSH_BUG_NO_REKEY) == 0)
        fatal(ctx, SSH_ERR_PROTOCOL, "XXX too many packets with same key");
    counters.blocks += blocks;
}

[[noreturn]] void ReceivedDisconnect(SSHVars* ctx)
{
    // The state must change before the step is abandoned, so that a later packet_read_with_seq
    // stops at its state check instead of waiting for more input.
    ctx->state = SSH_STATE_DISCONNECTED;
    ssh_abandon_step(ctx, 0);
}

// Handles a transport message of protocol 2; false when the type is the caller's.
bool HandleTransport2(SSHVars* ctx, int type)
{
    // Type 0, meaning that no packet is complete, takes the default branch and so reaches the
    // caller like any unhandled type.
    switch (type) {
    case SSH2_MSG_DISCONNECT: {
        uint32_t reason = packet_take_int(ctx);
        TrackedText text(ctx, packet_take_string(ctx, nullptr));
        log_info(ctx, "Received disconnect from %s: %u: %.400s", ctx->host_name, reason, text.text());
        ReceivedDisconnect(ctx);
    }
    // The payload can stay unread: the next packet resets incoming_packet before it is deciphered.
    case SSH2_MSG_IGNORE:
        return true;
    case SSH2_MSG_UNIMPLEMENTED: {
        uint32_t seq = packet_take_int(ctx);
        debug(ctx, "Received SSH2_MSG_UNIMPLEMENTED for %u", seq);
        return true;
    }
    case SSH2_MSG_DEBUG: {
        // The fields have to be taken in the order they were sent, so the leading flag byte is
        // read just to reach the message.
        packet_take_char(ctx);
        TrackedText message(ctx, packet_take_string(ctx, nullptr));
        debug(ctx, "Remote: %.900s", message.text());
        TrackedText language(ctx, packet_take_string(ctx, nullptr));
        return true;
    }
    default:
        return false;
    }
}

// Handles a transport message of protocol 1; false when the type is the caller's.
bool HandleTransport1(SSHVars* ctx, int type)
{
    switch (type) {
    case SSH_MSG_DISCONNECT: {
        // Unlike its protocol 2 counterpart, this message has no reason number in front of the
        // text.
        TrackedText text(ctx, packet_take_string(ctx, nullptr));
        log_info(ctx, "Received disconnect from %s: %.400s", ctx->host_name, text.text());
        ReceivedDisconnect(ctx);
    }
    case SSH_MSG_IGNORE:
        return true;
    case SSH_MSG_DEBUG: {
        TrackedText message(ctx, packet_take_string(ctx, nullptr));
        debug(ctx, "Remote: %.900s", message.text());
        return true;
    }
    default:
        return false;
    }
}

// Protocol 1 replies that carry nothing.
bool EmptyBySpecification(int type)
{
    return type == SSH_SMSG_SUCCESS || type == SSH_SMSG_FAILURE || type == SSH_CMSG_EOF ||
           type == SSH_CMSG_EXIT_CONFIRMATION;
}

bool Retryable(int code)
{
    return code == kWsaWouldBlock || code == kWsaInterrupted;
}

// Waits for bytes on connection_in and appends what came to the input.
void ReadConnection(SSHVars* ctx)
{
    // The select has no timeout, so this call can block for as long as the host is silent; a
    // retryable failure starts the wait again.
    SSHSOCK in = ctx->socks[SSH_STREAM_CONNECTION_IN];
    SSHSOCK_SET readSet;
    SSHSOCK_zero(&readSet);
    SSHSOCK_add(in, &readSet);
    int ready;
    while ((ready = SSHSOCK_select(ctx, &readSet, nullptr, nullptr, nullptr)) < 0 && Retryable(SSHSOCK_errno(ctx))) {
    }
    // A select that returns nothing found the session ended; the caller's
    // next round sees that.
    if (ready == 0)
        return;
    // One call adds at most 8192 bytes, which may be a part of a packet or several packets. The
    // caller polls again afterwards to find out.
    uint8_t chunk[kReadChunk];
    int received = SSHSOCK_recv(ctx, in, chunk, sizeof chunk);
    // A receive of 0 bytes means that the host closed its end in an orderly way; this is logged
    // and ends the step without the fatal error used for socket failures.
    if (received == 0) {
        log_info(ctx, "Connection closed by host");
        ssh_abandon_step(ctx, 0);
    }
    if (received < 0) {
        int code = SSHSOCK_errno(ctx);
        if (Retryable(code))
            return;
        fatal(ctx, SSH_ERR_PROTOCOL, "Read from socket failed: %.100s", WsaErrorText(code));
    }
    packet_feed_input(ctx, chunk, static_cast<uint32_t>(received));
}

}  // namespace

// Only stores the raw bytes. They are checked and deciphered by the next poll, so a piece may end
// anywhere inside a packet.
void packet_feed_input(SSHVars* ctx, const void* bytes, uint32_t n)
{
    packet_check_open(ctx);
    buffer_add(ctx, &ctx->packet.input, bytes, n);
}

// Nothing is consumed until the whole packet has arrived. An early return therefore leaves no
// state behind, and the next call simply reads the length again, which protocol 1 sends
// unencrypted.
int packet_read_poll1(SSHVars* ctx)
{
    SshPacketState& p = ctx->packet;
    SshBuffer& input = p.input;
    if (buffer_len(&input) < kSsh1Minimum)
        return SSH_MSG_NONE;
    uint32_t length = read_be32(buffer_data(&input));
    if (length < kMinPacketLength || length > kSshPacketMaxLength)
        packet_disconnect(ctx, "Bad packet length %u.", length);
    // Rounds up to the next multiple of 8, always adding at least one byte: length 5 gives 8 (3
    // bytes of padding) and length 8 gives 16 (8 bytes of padding).
    uint32_t padded = (length + kSsh1Block) & ~(kSsh1Block - 1);
    if (buffer_len(&input) < kLengthField + padded)
        return SSH_MSG_NONE;
    buffer_consume(ctx, &input, kLengthField);

    // Only a cipher makes inserted blocks that compensate the CRC possible.
    if (!p.receive_context.plaintext) {
        // The check works on the encrypted blocks, so it has to run before DecryptInput takes them
        // out of the input.
        switch (detect_attack(ctx, buffer_data(&input), padded)) {
        // packet_disconnect does not return, so the cases cannot fall through into each other.
        case DEATTACK_DETECTED:
            packet_disconnect(ctx, "crc32 compensation attack: network attack detected");
        case DEATTACK_DOS_DETECTED:
            packet_disconnect(ctx, "deattack denial of service detected");
        default:
            break;
        }
    }

    SshBuffer& packet = p.incoming_packet;
    buffer_reset(&packet);
    DecryptInput(ctx, padded);
    // The CRC covers padding, type and data, so it is computed before the padding is dropped. With
    // length 5, 8 bytes are deciphered, the CRC runs over the first 4, 3 bytes of padding go, and
    // 5 remain: the type and the stored CRC.
    uint32_t computed = crc32_compute(buffer_data(&packet), buffer_len(&packet) - kSsh1Crc);
    buffer_consume(ctx, &packet, kSsh1Block - length % kSsh1Block);
    if (buffer_len(&packet) != length)
        packet_disconnect(ctx, "packet_read_poll1: len %d != buffer_len %d.", static_cast<int>(length),
                          static_cast<int>(buffer_len(&packet)));
    uint32_t received = read_be32(buffer_data(&packet) + length - kSsh1Crc);
    if (computed != received)
        packet_disconnect(ctx, "Corrupted check bytes on input.");
    buffer_consume_end(ctx, &packet, kSsh1Crc);

    if (p.ssh1_compression)
        Decompress(ctx);
    // The type byte is inside the compressed part, so it can only be read after Decompress.
    int type = buffer_get_char(ctx, &packet);
    if (type == SSH_MSG_NONE || type == kSsh1ReservedType)
        packet_disconnect(ctx, "Invalid ssh1 packet type: %d", type);
    return type;
}

// Works in two stages, because the length is itself encrypted. The first block is deciphered to
// learn the length, and packet_length remembers it across calls; the rest waits until it has
// arrived together with the MAC. While packet_length is not 0, incoming_packet holds that first
// block and must not be touched.
int packet_read_poll2(SSHVars* ctx, uint32_t* seq)
{
    SshPacketState& p = ctx->packet;
    SshBuffer& input = p.input;
    SshBuffer& packet = p.incoming_packet;
    DirectionKeys* keys = p.receive_keys;
    uint32_t block = keys != nullptr ? keys->enc.block_size : kDefaultBlock;
    SshMac* mac = keys != nullptr && keys->mac.enabled ? &keys->mac : nullptr;
    uint32_t macLength = mac != nullptr ? mac->mac_len : 0;

    if (p.packet_length == 0) {
        if (buffer_len(&input) < block)
            return 0;
        // Drops what the previous packet left, so callers must be done with its payload before
        // they poll again.
        buffer_reset(&packet);
        DecryptInput(ctx, block);
        uint32_t length = read_be32(buffer_data(&packet));
        if (length < kMinPacketLength || length > kSshPacketMaxLength)
            packet_disconnect(ctx, "Bad packet length %u.", length);
        p.packet_length = length;
        debug3(ctx, "input: packet len %u", length + kLengthField);
    }
    // Both terms are at most 0x40004, so the difference fits an int.
    int need = static_cast<int>(p.packet_length + kLengthField) - static_cast<int>(block);
    int blockSize = static_cast<int>(block);
    debug3(ctx, "partial packet %d, need %d, maclen %d", blockSize, need, static_cast<int>(macLength));
    // This also catches packets shorter than one block. The length is at least 5, so need is above
    // -block, and a negative value can never be a multiple. For block 16, length 12 gives need 0
    // (all of it already deciphered), and length 5 gives -7, which is refused.
    if (need % blockSize != 0)
        fatal(ctx, SSH_ERR_PROTOCOL, "padding error: need %d block %d mod %d", need, blockSize, need % blockSize);
    if (buffer_len(&input) < static_cast<uint32_t>(need) + macLength)
        return 0;
    DecryptInput(ctx, static_cast<uint32_t>(need));

    if (mac != nullptr) {
        // The MAC covers the deciphered packet with its length field and padding, plus the
        // sequence number. Its own bytes are not encrypted and now stand at the front of the
        // input.
        if (!mac_verify(ctx, mac, p.receive.seqnr, buffer_data(&packet), buffer_len(&packet), buffer_data(&input)))
            packet_disconnect(ctx, "Corrupted MAC on input.");
        debug3(ctx, "MAC #%d ok", static_cast<int>(p.receive.seqnr));
        buffer_consume(ctx, &input, macLength);
    }
    // Handed out before CountReceived moves the counter on, so the caller gets the number of this
    // very packet.
    if (seq != nullptr)
        *seq = p.receive.seqnr;
    CountReceived(ctx, (p.packet_length + kLengthField) / block);

    int padding = buffer_data(&packet)[kLengthField];
    debug3(ctx, "input: padlen %d", padding);
    if (padding < static_cast<int>(kMinPadding))
        packet_disconnect(ctx, "Corrupted padlen %d on input.", padding);
    // The padding-length byte, the padding and at least the type byte must
    // fit the packet.
    if (static_cast<uint32_t>(padding) + 1 >= p.packet_length)
        packet_disconnect(ctx, "Padding length %d leaves no payload in a packet of length %u.", padding,
                          p.packet_length);
    // Removes the length field and padding-length byte in front and the padding behind. A
    // packet_length of 12 with padding 10 leaves 12 - 1 - 10 = 1 byte, the type.
    buffer_consume(ctx, &packet, kSsh2Header);
    buffer_consume_end(ctx, &packet, static_cast<uint32_t>(padding));
    debug3(ctx, "input: len before de-compress %d", static_cast<int>(buffer_len(&packet)));
    if (keys != nullptr && keys->comp.enabled) {
        Decompress(ctx);
        debug3(ctx, "input: len after de-compress %d", static_cast<int>(buffer_len(&packet)));
    }

    int type = buffer_get_char(ctx, &packet);
    if (type == 0 || type >= kFirstReservedType)
        packet_disconnect(ctx, "Invalid ssh2 packet type: %d", type);
    // The switch comes after the packet was checked, counted and unpacked with the old keys; the
    // next packet is the first to use the new ones.
    if (type == SSH2_MSG_NEWKEYS)
        set_newkeys(ctx, SSH_KEYS_RECEIVE);
    // Marks the layer as between packets; otherwise the next call would skip the first block and
    // take this length for the new packet.
    p.packet_length = 0;
    return type;
}

// Keeps polling while the handlers consume transport messages, so one call may use up several
// packets. In protocol 2, seq is meaningful only with a nonzero result, as a swallowed message
// sets it too; in protocol 1 it is not written.
int packet_poll_with_seq(SSHVars* ctx, uint32_t* seq)
{
    packet_check_open(ctx);
    for (;;) {
        if (ctx->proto20_mode) {
            int type = packet_read_poll2(ctx, seq);
            if (type != 0)
                debug3(ctx, "received packet type %d", type);
            if (!HandleTransport2(ctx, type))
                return type;
        } else {
            int type = packet_read_poll1(ctx);
            if (!HandleTransport1(ctx, type)) {
                if (type != 0)
                    debug3(ctx, "received packet type %d", type);
                return type;
            }
        }
    }
}

int packet_read_with_seq(SSHVars* ctx, uint32_t* seq)
{
    debug3(ctx, "packet_read()");
    // packet_send only fills the output buffer, so it has to be written out before waiting;
    // otherwise the host might never see the request whose answer is awaited.
    packet_flush_all(ctx);
    for (;;) {
        // Tested on each round, since a stop or disconnect may happen while ReadConnection waits.
        if (ctx->stop_requested != 0 || ctx->state >= SSH_STATE_DISCONNECTED)
            ssh_abandon_step(ctx, 0);
        int type = packet_poll_with_seq(ctx, seq);
        if (!ctx->proto20_mode && EmptyBySpecification(type))
            packet_check_eom(ctx, kPacketSource, kPacketEomLine);
        if (type != 0)
            return type;
        ReadConnection(ctx);
    }
}

int packet_read(SSHVars* ctx)
{
    uint32_t seq = 0;
    return packet_read_with_seq(ctx, &seq);
}

void packet_read_required(SSHVars* ctx, int type)
{
    int received = packet_read(ctx);
    if (received != type)
        packet_disconnect(ctx, "Protocol error: expected packet type %d, got %d", type, received);
}

// The getters remove their value from the front of the incoming packet, so a handler must call
// them in the order of the message's fields and finish before the next poll.
int packet_take_char(SSHVars* ctx)
{
    return buffer_get_char(ctx, &ctx->packet.incoming_packet);
}

uint32_t packet_take_int(SSHVars* ctx)
{
    return buffer_get_int(ctx, &ctx->packet.incoming_packet);
}

void packet_take_bignum(SSHVars* ctx, BIGNUM* value)
{
    buffer_get_bignum(ctx, &ctx->packet.incoming_packet, value);
}

void packet_take_bignum2(SSHVars* ctx, BIGNUM* value)
{
    buffer_get_bignum2(ctx, &ctx->packet.incoming_packet, value);
}

uint8_t* packet_take_string(SSHVars* ctx, uint32_t* length)
{
    return buffer_get_string(ctx, &ctx->packet.incoming_packet, length);
}

// Nothing is consumed: the bytes still count in packet_bytes_left, so a following packet_check_eom
// fails unless the rest is empty. The pointer is good only until the next packet is read.
const uint8_t* packet_take_raw(SSHVars* ctx, uint32_t* length)
{
    const SshBuffer& packet = ctx->packet.incoming_packet;
    if (length != nullptr)
        *length = buffer_len(&packet);
    return buffer_data(&packet);
}

uint32_t packet_bytes_left(SSHVars* ctx)
{
    return buffer_len(&ctx->packet.incoming_packet);
}

void packet_check_eom(SSHVars* ctx, const char* source, int line)
{
    uint32_t left = packet_bytes_left(ctx);
    if (left == 0)
        return;
    // The place and the byte count go only to the local log; the host is sent the general text.
    log_info(ctx, "Packet integrity error (%d bytes remaining) at %s:%d", static_cast<int>(left), source, line);
    packet_disconnect(ctx, "Packet integrity error.");
}
