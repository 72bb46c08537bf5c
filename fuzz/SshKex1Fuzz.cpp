// libFuzzer target: a hostile host during the protocol 1 key exchange. The
// first byte picks what the host service has saved (nothing, a fingerprint
// for protocol 1, one for protocol 2 only); the rest is a sequence of host
// messages (a 2-byte length, then the type and the body), each framed as a
// plaintext protocol 1 packet, after which the host's stream ends. The
// exchange never completes (no host can answer under a session key it
// cannot know in advance): it ends the session with a code of the exchange,
// sends nothing but its session key before that, never saves a host key,
// reads nothing outside a buffer and leaks nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzCheck.h"
#include "SshFuzzHost.h"
#include "ssh/proto1/Ssh1Kex.h"
#include "ssh/SshContext.h"
#include "ssh/transport/SshCrc32.h"
#include "ssh/SshLog.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/transport/SshSock.h"
#include "ssh/SshUtil.h"
#include "ssh/SshVars.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxMessages = 8;
constexpr char kSavedFingerprint[] = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33";

// A host service whose saved fingerprint sits in the chosen slot (or none).
class SavedKeyHost : public SshFuzzHost {
public:
    explicit SavedKeyHost(int slot) : m_slot(slot) {}
    bool HasHostService() const override { return true; }
    bool VerifyHostKey() const override { return true; }
    bool ReadSavedKeyFingerprint(int slot, char* out, size_t size) override
    {
        if (slot != m_slot || size == 0)
            return false;
        snprintf(out, size, "%s", kSavedFingerprint);
        return true;
    }
    bool SaveKeyFingerprint(int, const char*) override
    {
        ++saves;
        return true;
    }
    int saves = 0;

private:
    int m_slot;
};

// The message as a plaintext protocol 1 packet: length, 1 to 8 bytes of
// padding, the message, the CRC of padding and message.
Bytes Frame(const uint8_t* message, size_t length)
{
    uint32_t field = static_cast<uint32_t>(length) + 4;
    Bytes packet(4);
    write_be32(packet.data(), field);
    Bytes body(8 - field % 8, 0);
    body.insert(body.end(), message, message + length);
    uint8_t crc[4];
    write_be32(crc, crc32_compute(body.data(), body.size()));
    body.insert(body.end(), crc, crc + 4);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

// The type of the first packet the client wrote (sent before any key), or 0.
int FirstSentType(SSHVars* ctx)
{
    SshBuffer& out = ctx->streams[SSH_STREAM_CONNECTION_OUT].buffer;
    const uint8_t* wire = buffer_data(&out);
    size_t size = buffer_len(&out);
    if (size < 4)
        return 0;
    uint32_t length = read_be32(wire);
    size_t padding = 8 - length % 8;
    FUZZ_CHECK(length >= 5 && 4 + length + padding <= size);
    return wire[4 + padding];
}

bool EndedByTheExchange(int32_t state)
{
    return state == SSH_STATE_DISCONNECTED || state == SSH_ERR_HOST_KEY || state == SSH_ERR_MEMORY ||
           state == SSH_ERR_PROTOCOL || state == SSH_ERR_BUFFER || state == SSH_ERR_CRYPTO;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // 0: nothing saved, 1: a protocol 1 fingerprint, 2: a protocol 2 one only.
    int choice = data[0] % 3;
    SavedKeyHost host(choice == 0 ? -1 : choice - 1);
    std::unique_ptr<SSHVars> vars(new SSHVars());
    SSHVars* ctx = vars.get();
    ssh_context_init(ctx, &host, nullptr, "fuzz", "user", nullptr, nullptr, 0, nullptr, 0, 0);
    ctx->options.log_level = 0;
    FUZZ_CHECK(ssh_run_guarded([&] { packet_set_connection(ctx); }));

    size_t at = 1;
    for (size_t count = 0; count < kMaxMessages && at + 2 <= size; ++count) {
        size_t length = static_cast<size_t>(data[at]) << 8 | data[at + 1];
        at += 2;
        if (length == 0 || length > size - at)
            break;
        Bytes packet = Frame(data + at, length);
        at += length;
        packet_feed_input(ctx, packet.data(), static_cast<uint32_t>(packet.size()));
    }
    // The host's stream ends behind its messages.
    SSHSOCK_shutdown(ctx, ctx->socks[SSH_STREAM_CONNECTION_IN], SSHSOCK_SHUT_RECEIVE);

    bool completed = ssh_run_guarded([&] { ssh_kex(ctx); });
    FUZZ_CHECK(!completed);
    FUZZ_CHECK(EndedByTheExchange(ctx->state));
    int first = FirstSentType(ctx);
    FUZZ_CHECK(first == 0 || first == SSH_CMSG_SESSION_KEY || first == SSH_MSG_DISCONNECT);
    FUZZ_CHECK(host.saves == 0);
    if (choice == 2)
        FUZZ_CHECK(first != SSH_CMSG_SESSION_KEY);

    packet_teardown(ctx);
    ssh_context_free(ctx);
    return 0;
}
