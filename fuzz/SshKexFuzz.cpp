// libFuzzer target: a hostile host during the protocol 2 key exchange. The
// first byte picks compatibility flags of the host's software; the rest is
// a sequence of host messages (a 2-byte length, then the type and the
// body), each framed as a plaintext packet and handed to the client's
// dispatcher one at a time, as the interactive loop hands them over. The
// client either goes on waiting or ends the session with a code of the
// exchange; it never sends anything beyond the exchange (no credentials,
// no NEWKEYS, since no host can sign the exchange hash without the key),
// never saves a host key, reads nothing outside a buffer and leaks nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "SshFuzzHost.h"
#include "ssh/SshCompat.h"
#include "ssh/SshContext.h"
#include "ssh/kex/SshKex.h"
#include "ssh/SshLog.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/SshUtil.h"
#include "ssh/SshVars.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kCompatChoices[] = {SSH_BUG_GEX_OLDREQUEST, SSH_BUG_KEXGUESS_NOSKIP, SSH_BUG_HMAC_KEY16,
                                       SSH_BUG_KDF_NO_K, SSH_BUG_NO_AES};
constexpr size_t kMaxMessages = 16;

// A host service with no saved key: every host key is a first-seen one,
// which may be saved only after the host proved it.
class FirstUseHost : public SshFuzzHost {
public:
    bool HasHostService() const override { return true; }
    bool SaveKeyFingerprint(int, const char*) override
    {
        ++saves;
        return true;
    }
    int saves = 0;
};

// Where a broken exchange may end the session.
bool EndedByTheExchange(int32_t state)
{
    return state == SSH_STATE_DISCONNECTED || state == SSH_ERR_PROTOCOL || state == SSH_ERR_BUFFER ||
           state == SSH_ERR_CRYPTO || state == SSH_ERR_MAC;
}

// The host's message as a plaintext packet: length, padding length, the
// message, at least four bytes of padding up to a multiple of 8.
Bytes Frame(const uint8_t* message, size_t length)
{
    size_t padding = 8 - (5 + length) % 8;
    if (padding < 4)
        padding += 8;
    Bytes packet(5);
    write_be32(packet.data(), static_cast<uint32_t>(1 + length + padding));
    packet[4] = static_cast<uint8_t>(padding);
    packet.insert(packet.end(), message, message + length);
    packet.insert(packet.end(), padding, 0);
    return packet;
}

// The types of what the client wrote, read as plaintext packets.
std::vector<int> SentTypes(SSHVars* ctx)
{
    SshBuffer& out = ctx->streams[SSH_STREAM_CONNECTION_OUT].buffer;
    const uint8_t* wire = buffer_data(&out);
    size_t size = buffer_len(&out);
    std::vector<int> types;
    for (size_t at = 0; at + 6 <= size;) {
        uint32_t length = read_be32(wire + at);
        FUZZ_CHECK(length >= 5 && at + 4 + length <= size);
        types.push_back(wire[at + 5]);
        at += 4 + length;
    }
    return types;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    FirstUseHost host;
    std::unique_ptr<SSHVars> vars(new SSHVars());
    SSHVars* ctx = vars.get();
    ssh_context_init(ctx, &host, nullptr, "fuzz", nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
    ctx->options.log_level = 0;
    ctx->proto20_mode = 1;
    for (size_t i = 0; i < sizeof kCompatChoices / sizeof kCompatChoices[0]; ++i)
        if ((data[0] >> i) & 1)
            ctx->compat_flags |= kCompatChoices[i];
    snprintf(ctx->client_version, sizeof ctx->client_version, "SSH-2.0-Quillarch_4.5");
    snprintf(ctx->server_version, sizeof ctx->server_version, "SSH-2.0-FuzzHost");
    FUZZ_CHECK(ssh_run_guarded([&] { packet_set_connection(ctx); }));
    FUZZ_CHECK(ssh_run_guarded([&] { kex_setup(ctx, kex_host_key_check, kex_host_key_proven); }));

    size_t at = 1;
    for (size_t count = 0; count < kMaxMessages && at + 2 <= size && ctx->state < SSH_STATE_DISCONNECTED; ++count) {
        size_t length = static_cast<size_t>(data[at]) << 8 | data[at + 1];
        at += 2;
        if (length == 0 || length > size - at)
            break;
        Bytes packet = Frame(data + at, length);
        at += length;
        bool completed = ssh_run_guarded([&] {
            if (ctx->packet.initialized)
                packet_flush_all(ctx);
            packet_feed_input(ctx, packet.data(), static_cast<uint32_t>(packet.size()));
            dispatch_loop(ctx, DISPATCH_NONBLOCK, nullptr, nullptr);
            packet_flush_all(ctx);
        });
        FUZZ_CHECK(completed || ctx->state >= SSH_STATE_DISCONNECTED);
    }

    if (ctx->state >= SSH_STATE_DISCONNECTED)
        FUZZ_CHECK(EndedByTheExchange(ctx->state));
    for (int type : SentTypes(ctx))
        FUZZ_CHECK(type < SSH2_MSG_USERAUTH_REQUEST && type != SSH2_MSG_NEWKEYS);
    FUZZ_CHECK(host.saves == 0);
    FUZZ_CHECK(ctx->packet.send_keys == nullptr);

    packet_teardown(ctx);
    ssh_context_free(ctx);
    return 0;
}
