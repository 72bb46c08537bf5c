#pragma once
// A connected SSH client session and a scripted host end for the channel and
// interactive-loop tests. The client is a session context with its packet
// layer in protocol 2, driven one loop pass at a time as the proxy drives
// it; the host end is a second packet layer that frames what the test's
// script sends and unpacks what the client sent, so every message crosses
// the real wire format in both directions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SshPacketTestSupport.h"
#include "ssh/session/SshChannelClose.h"
#include "ssh/session/SshChannels.h"
#include "ssh/session/SshClientLoop.h"
#include "ssh/SshCompat.h"
#include "ssh/transport/SshDispatch.h"
#include "ssh/session/SshSessionOpen.h"

namespace ssh_test {

// A message payload built field by field.
class Payload {
public:
    Payload& U32(uint32_t value)
    {
        PutBe32(m_bytes, value);
        return *this;
    }
    Payload& Byte(uint8_t value)
    {
        m_bytes.push_back(value);
        return *this;
    }
    Payload& Str(const std::string& text) { return Str(BytesOf(text)); }
    Payload& Str(const Bytes& bytes)
    {
        U32(static_cast<uint32_t>(bytes.size()));
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    const Bytes& bytes() const { return m_bytes; }
    operator const Bytes&() const { return m_bytes; }

private:
    Bytes m_bytes;
};

// Reads a payload field by field; a field past the end fails the test.
class Reader {
public:
    explicit Reader(const Bytes& bytes) : m_bytes(bytes) {}
    uint32_t U32()
    {
        if (!Has(4))
            return 0;
        uint32_t value = read_be32(&m_bytes[m_at]);
        m_at += 4;
        return value;
    }
    uint8_t Byte()
    {
        if (!Has(1))
            return 0;
        return m_bytes[m_at++];
    }
    Bytes Str()
    {
        uint32_t length = U32();
        if (!Has(length))
            return Bytes();
        Bytes value(m_bytes.begin() + static_cast<long>(m_at), m_bytes.begin() + static_cast<long>(m_at + length));
        m_at += length;
        return value;
    }
    std::string Text()
    {
        Bytes value = Str();
        return std::string(value.begin(), value.end());
    }
    size_t Left() const { return m_bytes.size() - m_at; }

private:
    bool Has(size_t n)
    {
        if (m_at + n <= m_bytes.size())
            return true;
        ADD_FAILURE() << "field of " << n << " bytes past the end at " << m_at;
        m_at = m_bytes.size();
        return false;
    }

    Bytes m_bytes;
    size_t m_at = 0;
};

struct HostMessage {
    int type;
    Bytes data;  // after the type byte
};

inline std::string TextOf(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// The host's number for the session channel, and the window and packet size
// it offers the client.
constexpr uint32_t kHostChannel = 7;
constexpr uint32_t kHostWindow = 0x10000;
constexpr uint32_t kHostMaxPacket = 0x4000;

// A client session with the terminal values of a host-selection request and
// its packet layer in protocol 2; the packet layer is closed before the
// context is released, as the SSH control does.
class ClientSession : public TestSession {
public:
    explicit ClientSession(const SessionValues& values) : TestSession(values)
    {
        get()->proto20_mode = 1;
        packet_set_connection(get());
    }
    ~ClientSession() { packet_teardown(get()); }

    void FromHost(const Bytes& bytes)
    {
        if (!bytes.empty())
            buffer_add(get(), &Stream(SSH_STREAM_CONNECTION_IN), bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
};

class LoopHost {
public:
    explicit LoopHost(const SessionValues& values = SessionValues()) : client(values)
    {
        client->state = SSH_STATE_CONNECTED;
    }

    // Opens the session channel and prepares the loop, as the connection
    // thread does after authentication.
    void OpenSession()
    {
        ASSERT_TRUE(ssh_run_guarded([&] { ssh2_open_session(client.get()); }));
        sessionId = client->client_loop.session_ident;
    }

    // Opens the session and lets the host confirm it with its window.
    void Confirm(uint32_t window = kHostWindow, uint32_t maxPacket = kHostMaxPacket)
    {
        OpenSession();
        HostSend(SSH2_MSG_CHANNEL_OPEN_CONFIRMATION,
                 Payload().U32(static_cast<uint32_t>(sessionId)).U32(kHostChannel).U32(window).U32(maxPacket));
    }

    ChannelEntry* Session() const
    {
        SshChannelTable& table = client->channels;
        if (sessionId < 0 || static_cast<uint32_t>(sessionId) >= table.channels_alloc)
            return nullptr;
        return table.channels[sessionId];
    }

    // One loop pass: 1 or 0 as the loop says, -1 when a fatal error or a
    // disconnect cut it short.
    int Pass()
    {
        int result = -1;
        if (!ssh_run_guarded([&] { result = client_session_loop(client.get()); }))
            return -1;
        return result;
    }

    // The host sends a message to the client's connection_in.
    void HostSend(int type, const Bytes& payload = Bytes())
    {
        host.Send(type, payload);
        client.FromHost(host.TakeWire());
    }

    // The host sends bytes of its own making (a broken message).
    void HostSendRaw(const Bytes& wire) { client.FromHost(wire); }

    // Writes out what the client's packet layer holds (as a pass would).
    void Flush() { EXPECT_TRUE(ssh_run_guarded([&] { packet_flush_some(client.get()); })); }

    // Everything the client wrote for the host, unpacked by the host end.
    std::vector<HostMessage> HostReceive()
    {
        SshBuffer& out = client.Stream(SSH_STREAM_CONNECTION_OUT);
        if (buffer_len(&out) > 0) {
            packet_feed_input(host.get(), buffer_data(&out), buffer_len(&out));
            buffer_reset(&out);
        }
        std::vector<HostMessage> messages;
        bool completed = ssh_run_guarded([&] {
            for (int round = 0; round < 100000; ++round) {
                uint32_t seq = 0;
                int type = packet_poll_with_seq(host.get(), &seq);
                if (type == 0)
                    return;
                messages.push_back({type, host.Payload()});
            }
        });
        EXPECT_TRUE(completed) << "the host end could not read what the client sent";
        return messages;
    }

    // The messages of one type among those the host received.
    static std::vector<HostMessage> OfType(const std::vector<HostMessage>& messages, int type)
    {
        std::vector<HostMessage> found;
        for (const HostMessage& message : messages) {
            if (message.type == type)
                found.push_back(message);
        }
        return found;
    }

    // The client types bytes (the proxy's write into stdin).
    void Type(const std::string& keys) { Type(BytesOf(keys)); }
    void Type(const Bytes& keys)
    {
        if (!keys.empty())
            buffer_add(client.get(), &client.Stream(SSH_STREAM_STDIN), keys.data(), static_cast<uint32_t>(keys.size()));
    }

    // Takes what the client's screen streams hold.
    std::string TakeStdout() { return Take(SSH_STREAM_STDOUT); }
    std::string TakeStderr() { return Take(SSH_STREAM_STDERR); }

    int State() const { return client->state; }
    std::string ErrorText() const { return client->error_text; }

    // The reason of the DISCONNECT the client sent, read from the raw
    // output (the packet layer is gone after a disconnect); "" when none.
    std::string DisconnectReason() const
    {
        SshBuffer& out = client.Stream(SSH_STREAM_CONNECTION_OUT);
        Bytes wire(buffer_data(&out), buffer_data(&out) + buffer_len(&out));
        for (const PlainMessage& message : ParsePlain2(wire)) {
            if (message.type == SSH2_MSG_DISCONNECT)
                return ssh_test::DisconnectReason(message, Protocol::Ssh2);
        }
        return "";
    }

    ClientSession client;
    PacketSession host;
    int sessionId = -1;

private:
    std::string Take(SshStreamIndex index)
    {
        std::string text = client.Contents(index);
        buffer_reset(&client.Stream(index));
        return text;
    }
};

// A key exchange of the test's own on both ends, which exchanges no secret:
// it runs the message sequence of a real one (KEXINIT both ways, the
// method's reply, NEWKEYS both ways) as dispatch handlers on the client,
// and switches both directions to the keys of the round's specs, so that a
// byte lost or doubled around the switch breaks the MACs.
struct FakeKex {
    DirectionSpec toHost;
    DirectionSpec toClient;
    bool clientSent = false;  // the client's KEXINIT of this round went out
    int completed = 0;        // rounds finished on the client
};

// The method's reply in the fake exchange.
constexpr int kFakeKexReply = 31;

inline void FakeKexNewKeys(SSHVars* ctx, int, uint32_t, void* arg)
{
    FakeKex* kex = static_cast<FakeKex*>(arg);
    kex->clientSent = false;
    ++kex->completed;
    dispatch_register(ctx, SSH2_MSG_NEWKEYS, dispatch_protocol_error);
}

inline void FakeKexReplyHandler(SSHVars* ctx, int, uint32_t, void* arg)
{
    FakeKex* kex = static_cast<FakeKex*>(arg);
    kex_put_keys(ctx, SSH_KEYS_SEND, MakeKeys(ctx, kex->toHost));
    kex_put_keys(ctx, SSH_KEYS_RECEIVE, MakeKeys(ctx, kex->toClient));
    dispatch_register(ctx, kFakeKexReply, dispatch_protocol_error);
    dispatch_register(ctx, SSH2_MSG_NEWKEYS, FakeKexNewKeys);
    packet_start(ctx, SSH2_MSG_NEWKEYS);
    packet_send(ctx);
}

inline void FakeKexSendInit(SSHVars* ctx, FakeKex* kex)
{
    if (kex->clientSent)
        return;
    kex->clientSent = true;
    dispatch_register(ctx, kFakeKexReply, FakeKexReplyHandler);
    packet_start(ctx, SSH2_MSG_KEXINIT);
    packet_add_cstring(ctx, "client proposal");
    packet_send(ctx);
}

// The client's KEXINIT handler, where the key exchange leaves its own.
inline void FakeKexInit(SSHVars* ctx, int, uint32_t, void* arg)
{
    FakeKexSendInit(ctx, static_cast<FakeKex*>(arg));
}

// The loop's way to start an exchange from the client's side.
inline void FakeKexStart(SSHVars* ctx, void* state)
{
    FakeKexSendInit(ctx, static_cast<FakeKex*>(state));
}

// The host's half of the fake exchange.
class FakeKexHost {
public:
    FakeKexHost(LoopHost& loop, FakeKex& kex) : m_loop(loop), m_kex(kex) {}

    // Installs the client's half, as the first key exchange would have.
    void InstallOnClient()
    {
        dispatch_register(m_loop.client.get(), SSH2_MSG_KEXINIT, FakeKexInit);
        client_set_kex(m_loop.client.get(), &m_kex, FakeKexStart);
    }

    // The host starts a re-exchange.
    void Start()
    {
        m_loop.HostSend(SSH2_MSG_KEXINIT, Payload().Str("host proposal"));
        m_started = true;
    }

    // Handles a message the host received; false when it is not the exchange's.
    bool Handle(const HostMessage& message)
    {
        if (message.type == SSH2_MSG_NEWKEYS) {
            ++m_newkeysReceived;
            return true;
        }
        if (message.type != SSH2_MSG_KEXINIT)
            return false;
        if (!m_started)
            m_loop.HostSend(SSH2_MSG_KEXINIT, Payload().Str("host proposal"));
        m_started = false;
        m_loop.host.LeaveKeys(SSH_KEYS_SEND, m_kex.toClient);
        m_loop.host.LeaveKeys(SSH_KEYS_RECEIVE, m_kex.toHost);
        m_loop.HostSend(kFakeKexReply, Payload().Str("reply"));
        m_loop.HostSend(SSH2_MSG_NEWKEYS);
        return true;
    }

    bool Running() const { return m_started || m_loop.host->packet.rekeying; }
    int NewKeysReceived() const { return m_newkeysReceived; }

private:
    LoopHost& m_loop;
    FakeKex& m_kex;
    bool m_started = false;
    int m_newkeysReceived = 0;
};

}  // namespace ssh_test
