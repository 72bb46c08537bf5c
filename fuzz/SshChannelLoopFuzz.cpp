// libFuzzer target: the interactive loop of a connected protocol 2 session
// fed by a hostile host. The session channel is opened and confirmed with a
// window and packet size from the first bytes; the rest are chunks, each a
// host message (a channel, connection or transport type picked by its first
// byte, the fuzzer's payload behind it), keystrokes, or a drain of the
// client's screen. After every pass the session is either connected or
// ended with a code the loop may end with; the client's screen never gets
// more bytes than the host sent as channel data; an ended session runs no
// further pass; nothing is read outside a buffer and nothing leaks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "SshPacketFuzzSession.h"
#include "ssh/session/SshChannels.h"
#include "ssh/session/SshClientLoop.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/session/SshSessionOpen.h"

namespace {

using ssh_fuzz::Bytes;

// Types a host may send once connected, and two that are not messages.
constexpr int kKeystrokes = -1;
constexpr int kDrain = -2;
const int kChoices[] = {
    SSH2_MSG_CHANNEL_OPEN_CONFIRMATION, SSH2_MSG_CHANNEL_OPEN_FAILURE, SSH2_MSG_CHANNEL_WINDOW_ADJUST,
    SSH2_MSG_CHANNEL_DATA, SSH2_MSG_CHANNEL_DATA, SSH2_MSG_CHANNEL_EXTENDED_DATA, SSH2_MSG_CHANNEL_EOF,
    SSH2_MSG_CHANNEL_CLOSE, SSH2_MSG_CHANNEL_REQUEST, SSH2_MSG_CHANNEL_OPEN, SSH2_MSG_GLOBAL_REQUEST,
    SSH2_MSG_REQUEST_SUCCESS, SSH2_MSG_CHANNEL_SUCCESS, SSH2_MSG_IGNORE, SSH2_MSG_DEBUG, SSH2_MSG_DISCONNECT,
    SSH2_MSG_KEXINIT, 150, kKeystrokes, kDrain,
};

bool EndedAsLoopMay(int32_t state)
{
    return ssh_fuzz::EndedAsRefused(state) || state == SSH_ERR_CHANNEL || state == SSH_ERR_CLIENT_IO;
}

// The host end: frames each message with its own packet layer.
Bytes Frame(ssh_fuzz::Session& host, int type, const Bytes& payload)
{
    SSHVars* ctx = host.get();
    Bytes wire;
    FUZZ_CHECK(ssh_run_guarded([&] {
        packet_start(ctx, type);
        if (!payload.empty())
            packet_add_raw(ctx, payload.data(), static_cast<uint32_t>(payload.size()));
        packet_send(ctx);
        packet_flush_all(ctx);
        SshBuffer& out = ctx->streams[SSH_STREAM_CONNECTION_OUT].buffer;
        wire.assign(buffer_data(&out), buffer_data(&out) + buffer_len(&out));
        buffer_reset(&out);
    }));
    return wire;
}

void Append(SSHVars* ctx, SshStreamIndex index, const Bytes& bytes)
{
    if (!bytes.empty())
        buffer_add(ctx, &ctx->streams[index].buffer, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

uint32_t Be32(const uint8_t* bytes)
{
    return read_be32(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 9)
        return 0;
    uint8_t mode = data[0];
    uint32_t window = Be32(data + 1);
    uint32_t maxPacket = Be32(data + 5) & 0xFFFF;

    ssh_fuzz::Session client(true);
    ssh_fuzz::Session host(true);
    SSHVars* ctx = client.get();
    ctx->state = SSH_STATE_CONNECTED;
    ctx->client_loop.escape_char = (mode & 1) != 0 ? '~' : 0;
    FUZZ_CHECK(ssh_run_guarded([&] { ssh2_open_session(ctx); }));
    Bytes confirm(16);
    write_be32(confirm.data(), static_cast<uint32_t>(ctx->client_loop.session_ident));
    write_be32(confirm.data() + 4, 3);
    write_be32(confirm.data() + 8, window);
    write_be32(confirm.data() + 12, maxPacket);
    if ((mode & 2) == 0)
        Append(ctx, SSH_STREAM_CONNECTION_IN, Frame(host, SSH2_MSG_CHANNEL_OPEN_CONFIRMATION, confirm));

    uint64_t hostData = 0;
    uint64_t screen = 0;
    bool ended = false;
    for (const Bytes& chunk : ssh_fuzz::Chunks(data + 9, size - 9)) {
        if (chunk.empty())
            continue;
        int type = kChoices[chunk[0] % (sizeof kChoices / sizeof kChoices[0])];
        Bytes payload(chunk.begin() + 1, chunk.end());
        if (type == kKeystrokes) {
            Append(ctx, SSH_STREAM_STDIN, payload);
        } else if (type == kDrain) {
            SshBuffer& out = ctx->streams[SSH_STREAM_STDOUT].buffer;
            screen += buffer_len(&out);
            buffer_reset(&out);
        } else {
            // A data message's string is at most the payload after the channel number.
            if (type == SSH2_MSG_CHANNEL_DATA && payload.size() > 8)
                hostData += payload.size() - 8;
            Append(ctx, SSH_STREAM_CONNECTION_IN, Frame(host, type, payload));
        }
        int result = 0;
        bool completed = ssh_run_guarded([&] { result = client_session_loop(ctx); });
        if (ended) {
            FUZZ_CHECK(completed && result == 0);
            continue;
        }
        if (!completed || result == 0) {
            ended = true;
            FUZZ_CHECK(ctx->state == SSH_STATE_CONNECTED || EndedAsLoopMay(ctx->state));
        } else {
            FUZZ_CHECK(ctx->state == SSH_STATE_CONNECTED);
        }
        SshBuffer& out = ctx->streams[SSH_STREAM_STDOUT].buffer;
        FUZZ_CHECK(screen + buffer_len(&out) <= hostData);
        const ChannelEntry* session = ctx->channels.channels_alloc > 0 ? ctx->channels.channels[0] : nullptr;
        if (session != nullptr)
            FUZZ_CHECK(session->local_window <= session->local_window_max);
    }
    return 0;
}
