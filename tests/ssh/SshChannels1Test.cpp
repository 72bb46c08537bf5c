// The channel messages of a protocol 1 host. The client holds no channel in
// protocol 1, so the host's opens are refused with its channel number and
// the texts that tell the client why, and every other channel message ends
// the session with the text of its protocol version (1.3 or 1.5).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SshChannelTestHost.h"

namespace {

using ssh_test::Bytes;
using ssh_test::PacketSession;
using ssh_test::Payload;
using ssh_test::PlainMessage;
using ssh_test::Protocol;

constexpr uint32_t kHostChannel = 42;
constexpr uint32_t kForwardFlags = SSH_PROTOFLAG_HOST_IN_FWD_OPEN;
const std::string kBreakIn = "error: Warning: this is probably a break-in attempt by a malicious server.\r\n";

struct Case {
    const char* name;
    bool v13;        // protocol 1.3, else 1.5
    uint32_t flags;  // the host's protocol flags
    int type;
    Bytes payload;
    std::string screen;      // what the client's screen shows
    std::string disconnect;  // the DISCONNECT reason, "" when the session goes on
};

std::vector<Case> Cases()
{
    const std::string x11 = "error: Warning: ssh server tried X11 forwarding.\r\n" + kBreakIn;
    const std::string agent = "error: Warning: ssh server tried agent forwarding.\r\n" + kBreakIn;
    const std::string denied =
        "info: Received request to connect to host intranet.example port 8080, but the request was denied.\r\n";
    Payload portOpen = Payload().U32(kHostChannel).Str("intranet.example").U32(8080);
    return {
        {"X11 open", false, 0, SSH_SMSG_X11_OPEN, Payload().U32(kHostChannel), x11, ""},
        {"X11 open naming its originator", false, kForwardFlags, SSH_SMSG_X11_OPEN,
         Payload().U32(kHostChannel).Str("10.1.2.3"), x11, ""},
        {"agent open", true, kForwardFlags, SSH_SMSG_AGENT_OPEN, Payload().U32(kHostChannel), agent, ""},
        {"port open", false, 0, SSH_MSG_PORT_OPEN, portOpen, denied, ""},
        {"port open naming its originator", true, kForwardFlags, SSH_MSG_PORT_OPEN,
         Payload(portOpen).Str("10.1.2.3 port 5000"), denied, ""},
        {"X11 open with bytes left over", false, 0, SSH_SMSG_X11_OPEN, Payload().U32(kHostChannel).U32(1), "",
         "Packet integrity error."},
        {"agent open with bytes left over", false, 0, SSH_SMSG_AGENT_OPEN, Payload().U32(kHostChannel).Byte(0), "",
         "Packet integrity error."},
        {"port open without the originator it announced", false, kForwardFlags, SSH_MSG_PORT_OPEN, portOpen, "",
         "buffer"},
        {"port open with bytes left over", false, 0, SSH_MSG_PORT_OPEN, Payload(portOpen).Byte(1), "",
         "Packet integrity error."},
        {"close confirmation in 1.3", true, 0, SSH_MSG_CHANNEL_CLOSE_CONFIRMATION, Payload().U32(5),
         "info: channel_by_id: 5: bad id\r\n", "Received close confirmation for out-of-range channel 5."},
        {"close confirmation in 1.5", false, 0, SSH_MSG_CHANNEL_CLOSE_CONFIRMATION, Payload().U32(5),
         "info: channel_by_id: 5: bad id\r\n", "Received oclose for nonexistent channel 5."},
        {"close in 1.3", true, 0, SSH_MSG_CHANNEL_CLOSE, Payload().U32(5), "info: channel_by_id: 5: bad id\r\n",
         "Received close for nonexistent channel 5."},
        {"close in 1.5", false, 0, SSH_MSG_CHANNEL_CLOSE, Payload().U32(5), "info: channel_by_id: 5: bad id\r\n",
         "Received ieof for nonexistent channel 5."},
        {"data", false, 0, SSH_MSG_CHANNEL_DATA, Payload().U32(0).Str("x"), "info: channel_by_id: 0: bad id\r\n",
         "Received data for nonexistent channel 0."},
    };
}

TEST(SshChannels1, HostOpensAreRefusedWithTheirTextsAndOtherChannelMessagesEndTheSession)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        PacketSession client(Protocol::Ssh1);
        PacketSession host(Protocol::Ssh1);
        client->proto13_mode = c.v13 ? 1 : 0;
        client->state = SSH_STATE_CONNECTED;
        packet_set_flags(client.get(), c.flags);
        ASSERT_TRUE(ssh_run_guarded([&] { client_session_loop_setup(client.get(), 0); }));
        // The host's message, then stdout data that shows whether the session went on.
        host.Send(c.type, c.payload);
        host.Send(SSH_SMSG_STDOUT_DATA, Payload().Str("after"));
        Bytes wire = host.TakeWire();
        bool completed = ssh_run_guarded([&] {
            packet_feed_input(client.get(), wire.data(), static_cast<uint32_t>(wire.size()));
            dispatch_loop(client.get(), 1, nullptr, nullptr);
            packet_flush_all(client.get());
        });
        std::vector<PlainMessage> sent = ssh_test::ParsePlain1(client.Written());
        std::string screen = client.Contents(SSH_STREAM_STDERR);
        SshBuffer& hostOutput = client->client_loop.stdout_buffer;
        std::string output(reinterpret_cast<const char*>(buffer_data(&hostOutput)), buffer_len(&hostOutput));
        if (c.disconnect.empty()) {
            EXPECT_TRUE(completed);
            EXPECT_EQ(client->state, SSH_STATE_CONNECTED);
            EXPECT_EQ(screen, c.screen);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].type, SSH_MSG_CHANNEL_OPEN_FAILURE);
            EXPECT_EQ(sent[0].data, Payload().U32(kHostChannel).bytes());
            EXPECT_EQ(output, "after");
            continue;
        }
        EXPECT_FALSE(completed);
        EXPECT_GE(client->state, SSH_STATE_DISCONNECTED);
        EXPECT_EQ(screen.find("Warning"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("denied"), std::string::npos) << screen;
        EXPECT_EQ(screen.rfind(c.screen, 0), 0u) << screen;
        EXPECT_EQ(output, "");
        if (c.disconnect == "buffer") {
            // A field cut short is a buffer error of its own.
            EXPECT_EQ(client->state, SSH_ERR_BUFFER);
            continue;
        }
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().type, SSH_MSG_DISCONNECT);
        EXPECT_EQ(ssh_test::DisconnectReason(sent.back(), Protocol::Ssh1), c.disconnect);
        for (const PlainMessage& message : sent)
            EXPECT_NE(message.type, SSH_MSG_CHANNEL_OPEN_FAILURE);
    }
}

}  // namespace
