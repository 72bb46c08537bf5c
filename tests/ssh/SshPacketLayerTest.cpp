// The packet layer's rules apart from the framing of single packets:
// padding sizes and contents, the queue held back while re-keying, re-key
// limits, sequence numbers, transport messages, the disconnect, the
// blocking read, and the release of everything at teardown.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "SshPacketTestSupport.h"
#include "ssh/SshCompat.h"
#include "ssh/transport/SshDispatch.h"

namespace {

using ssh_test::Abandoned;
using ssh_test::Bytes;
using ssh_test::BytesOf;
using ssh_test::DirectionSpec;
using ssh_test::HostDeframer;
using ssh_test::HostFramer;
using ssh_test::PacketSession;
using ssh_test::Protocol;

// Neither spec names a MAC. With kNone keys are installed but nothing is encrypted, which is a
// different state from a session that has no keys yet.
const DirectionSpec kAesCtr{"aes128-ctr", nullptr, false, 5};
const DirectionSpec kNone{"none", nullptr, false, 5};

// Sends NEWKEYS under no keys, then installs the case's send keys; the host
// end decodes from the next packet on with the same keys.
void KeySender(PacketSession& session, HostDeframer& deframer, const DirectionSpec& spec)
{
    // The keys must be left before NEWKEYS is sent, because sending that message takes them up and
    // is fatal without them. The deframer reads NEWKEYS first and gets its keys afterwards, since
    // that packet is still in the clear. A failed ASSERT here leaves only this helper, and the
    // calling test goes on.
    session.LeaveKeys(SSH_KEYS_SEND, spec);
    session.Send(SSH2_MSG_NEWKEYS, Bytes());
    ASSERT_EQ(deframer.Read2(session.TakeWire()).size(), 1u);
    deframer.Key(spec);
}

// Padding makes length field to padding a whole number of blocks with at
// least 4 bytes of padding.
TEST(SshPacketLayerTest, Protocol2PaddingSizes)
{
    struct Case {
        const DirectionSpec* keys;  // null: before any keys
        size_t outgoing;            // header, type and data
        uint32_t padding;
    };
    // With 16-byte blocks, 20 + 12 = 32 needs nothing special, but 30 + 2 = 32 would leave under 4
    // bytes of padding, so a whole block is added and the padding is 18. Before any keys, and with
    // the cipher "none", the block is 8 bytes: 21 + 3 is too little, hence 11, and 6 + 2 becomes 6
    // + 10.
    const Case cases[] = {
        {&kAesCtr, 20, 12}, {&kAesCtr, 28, 4}, {&kAesCtr, 30, 18}, {&kAesCtr, 32, 16}, {nullptr, 20, 4},
        {nullptr, 21, 11},  {nullptr, 16, 8},  {&kNone, 6, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outgoing);
        PacketSession session;
        HostDeframer deframer;
        if (c.keys != nullptr)
            KeySender(session, deframer, *c.keys);
        // The 6 bytes taken off are the length field (4), the padding length (1) and the message
        // type (1).
        session.Send(SSH2_MSG_CHANNEL_DATA, Bytes(c.outgoing - 6, 'p'));
        std::vector<HostDeframer::Frame> frames = deframer.Read2(session.TakeWire());
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].padLength, c.padding);
    }
}

// The extra padding pads one packet to its multiple (rounded up to whole
// blocks) and is then forgotten.
TEST(SshPacketLayerTest, ExtraPaddingServesOnePacket)
{
    for (const DirectionSpec* keys : {static_cast<const DirectionSpec*>(nullptr), &kAesCtr}) {
        // 57 bytes of data make 63 with the six bytes before them. One byte of padding would reach
        // 64 but is under the minimum, so that packet has to grow to the next multiple.
        for (size_t data : {0u, 9u, 57u, 64u, 100u}) {
            PacketSession session;
            HostDeframer deframer;
            if (keys != nullptr)
                KeySender(session, deframer, *keys);
            // The request applies to the next packet sent, so it comes before the first of two
            // equal packets; the second shows whether anything of it is left.
            packet_pad_payload(session.get(), 64);
            session.Send(SSH2_MSG_USERAUTH_REQUEST, Bytes(data, 's'));
            session.Send(SSH2_MSG_USERAUTH_REQUEST, Bytes(data, 's'));
            std::vector<HostDeframer::Frame> frames = deframer.Read2(session.TakeWire());
            ASSERT_EQ(frames.size(), 2u);
            EXPECT_EQ((4 + frames[0].length) % 64, 0u) << data;
            // Ordinary padding is at least 4 bytes and grows by less than one block, so with
            // blocks of at most 16 bytes it stays below 20.
            EXPECT_LT(frames[1].padLength, 4u + 16u) << data;
            EXPECT_EQ(session->packet.extra_pad, 0u);
        }
    }
    // 20 rounds up to 32 under a 16-byte block.
    PacketSession session;
    HostDeframer deframer;
    KeySender(session, deframer, kAesCtr);
    packet_pad_payload(session.get(), 20);
    session.Send(SSH2_MSG_USERAUTH_REQUEST, Bytes(1, 's'));
    std::vector<HostDeframer::Frame> frames = deframer.Read2(session.TakeWire());
    ASSERT_EQ(frames.size(), 1u);
    // Without the extra padding this packet would be 7 + 9 = 16 bytes long, which is no multiple
    // of 32, so the check does depend on the request.
    EXPECT_EQ((4 + frames[0].length) % 32, 0u);
}

// Empty input counts as all zero, so the tests that expect random bytes check the size as well.
bool AllZero(const Bytes& bytes)
{
    for (uint8_t byte : bytes) {
        if (byte != 0)
            return false;
    }
    return true;
}

// Padding is zeros until send keys with a real cipher are in use, then random.
TEST(SshPacketLayerTest, Protocol2PaddingContents)
{
    PacketSession session;
    HostDeframer deframer;
    session.Send(SSH2_MSG_CHANNEL_DATA, Bytes(3, 'a'));
    session.Send(SSH2_MSG_CHANNEL_DATA, Bytes(3, 'a'));
    for (const HostDeframer::Frame& frame : deframer.Read2(session.TakeWire()))
        EXPECT_TRUE(AllZero(frame.padding));

    PacketSession none;
    HostDeframer noneDeframer;
    KeySender(none, noneDeframer, kNone);
    none.Send(SSH2_MSG_CHANNEL_DATA, Bytes(3, 'a'));
    for (const HostDeframer::Frame& frame : noneDeframer.Read2(none.TakeWire()))
        EXPECT_TRUE(AllZero(frame.padding));

    PacketSession keyed;
    HostDeframer keyedDeframer;
    KeySender(keyed, keyedDeframer, kAesCtr);
    keyed.Send(SSH2_MSG_CHANNEL_DATA, Bytes(3, 'a'));
    keyed.Send(SSH2_MSG_CHANNEL_DATA, Bytes(3, 'a'));
    std::vector<HostDeframer::Frame> frames = keyedDeframer.Read2(keyed.TakeWire());
    ASSERT_EQ(frames.size(), 2u);
    // Length field, padding length, type and 3 data bytes make 9, and 9 + 7 fills one 16-byte
    // block.
    EXPECT_EQ(frames[0].padding.size(), 7u);
    EXPECT_FALSE(AllZero(frames[0].padding));
    EXPECT_NE(frames[0].padding, frames[1].padding);
}

// Protocol 1: a packet of length 13 takes 4 + 16 bytes; its 3 padding bytes
// are zeros without a cipher and random with one.
TEST(SshPacketLayerTest, Protocol1Padding)
{
    PacketSession plain(Protocol::Ssh1);
    plain.Send(17, Bytes(8, 'd'));
    Bytes wire = plain.TakeWire();
    // The length 13 counts the type (1), the data (8) and the CRC (4), not the padding. Padding of
    // 8 - 13 % 8 = 3 bytes stands in front of the type, so the type is found at offset 4 + 3 = 7.
    ASSERT_EQ(wire.size(), 20u);
    EXPECT_EQ(read_be32(wire.data()), 13u);
    EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 7), Bytes(3, 0));
    EXPECT_EQ(wire[7], 17);

    PacketSession keyed(Protocol::Ssh1);
    Bytes key(32, 0x11);
    packet_set_encryption_key(keyed.get(), key.data(), 32, SSH_CIPHER_3DES);
    keyed.Send(17, Bytes(8, 'd'));
    keyed.Send(17, Bytes(8, 'd'));
    wire = keyed.TakeWire();
    ASSERT_EQ(wire.size(), 40u);
    ssh_test::TestSession scratch;
    // One decrypting state serves both packets in wire order, as the sender used one state for
    // both. The length fields are not encrypted, so the bodies start at 4 and at 20 + 4 = 24.
    // cipher_encrypt works in the direction given to cipher_init.
    CipherState state{};
    cipher_init(scratch.get(), &state, cipher_find_number(SSH_CIPHER_3DES), key.data(), 32, nullptr, 0,
                CIPHER_DECRYPT);
    Bytes first(16), second(16);
    cipher_encrypt(scratch.get(), &state, first.data(), wire.data() + 4, 16);
    cipher_encrypt(scratch.get(), &state, second.data(), wire.data() + 24, 16);
    cipher_cleanup(scratch.get(), &state);
    EXPECT_EQ(first[3], 17);
    // The CRC covers padding, type and data, 3 + 1 + 8 = 12 bytes, and fills the last 4 of the 16.
    EXPECT_EQ(read_be32(first.data() + 12), crc32_compute(first.data(), 12));
    EXPECT_NE(Bytes(first.begin(), first.begin() + 3), Bytes(second.begin(), second.begin() + 3));
}

// While re-keying, messages from 50 up (and 0) wait for the new keys and go
// out after NEWKEYS in their order; key-exchange messages pass at once.
TEST(SshPacketLayerTest, RekeyingHoldsBackOrdinaryMessages)
{
    PacketSession writer;
    PacketSession reader;
    const DirectionSpec spec{"aes256-ctr", "hmac-sha1", false, 44};
    // Sending KEXINIT is what starts the re-keying state; from here until NEWKEYS the type of each
    // message decides whether it is sent or queued.
    writer.Send(SSH2_MSG_KEXINIT, BytesOf("proposal"));
    EXPECT_EQ(writer->packet.rekeying, 1u);
    size_t before = writer.TakeWire().size();
    EXPECT_GT(before, 0u);
    writer.Send(SSH2_MSG_CHANNEL_DATA, BytesOf("first"));
    writer.Send(SSH2_MSG_USERAUTH_REQUEST, BytesOf("second"));
    EXPECT_TRUE(writer.TakeWire().empty());
    // The key-exchange message overtakes "first" and "second", which were sent earlier but wait in
    // the queue; "third" then joins the queue behind them.
    writer.Send(SSH2_MSG_KEXDH_INIT, BytesOf("dh"));
    writer.Send(SSH2_MSG_CHANNEL_DATA, BytesOf("third"));
    Bytes wire = writer.TakeWire();
    EXPECT_FALSE(wire.empty());
    // Sending NEWKEYS installs these keys, ends the re-keying state and empties the queue in one
    // call. The queued messages are therefore encrypted under the new keys, while "dh" and NEWKEYS
    // itself are not.
    writer.LeaveKeys(SSH_KEYS_SEND, spec);
    writer.Send(SSH2_MSG_NEWKEYS, Bytes());
    EXPECT_EQ(writer->packet.rekeying, 0u);
    EXPECT_EQ(writer->packet.queue_first, nullptr);
    Bytes rest = writer.TakeWire();
    wire.insert(wire.end(), rest.begin(), rest.end());
    EXPECT_TRUE(writer.host.Logged("enqueue packet: 94"));
    EXPECT_TRUE(writer.host.Logged("dequeue packet: 50"));

    reader.LeaveKeys(SSH_KEYS_RECEIVE, spec);
    reader.FromHost(wire);
    struct Expected {
        int type;
        std::string data;
    };
    const Expected expected[] = {{SSH2_MSG_KEXDH_INIT, "dh"},
                                 {SSH2_MSG_NEWKEYS, ""},
                                 {SSH2_MSG_CHANNEL_DATA, "first"},
                                 {SSH2_MSG_USERAUTH_REQUEST, "second"},
                                 {SSH2_MSG_CHANNEL_DATA, "third"}};
    // The sequence number goes into each MAC, so both ends must agree on it. The writer numbered
    // KEXINIT 0, "dh" 1, NEWKEYS 2 and "first" 3; a reader starting at 0 would be one behind and
    // would reject "first", the earliest packet with a MAC.
    reader->packet.receive.seqnr = 1;  // the KEXINIT was taken off the wire above
    for (const Expected& e : expected) {
        int type = 0;
        ASSERT_TRUE(ssh_run_guarded([&] { type = packet_read(reader.get()); })) << reader->error_text;
        EXPECT_EQ(type, e.type);
        EXPECT_EQ(reader.Payload(), BytesOf(e.data));
    }
}

// Blocks allowed under one key: 2^(2 x block) from 16-byte blocks, else
// 2^30 / block; a re-key limit in bytes lowers them.
TEST(SshPacketLayerTest, RekeyLimits)
{
    struct Case {
        const char* cipher;
        uint32_t limit;
        uint64_t maxBlocks;
    };
    // Without a limit the 16-byte block gives 2^(2 x 16) = 2^32, and the 8-byte block of 3des-cbc
    // gives 2^30 / 8 = 2^27. With a limit the bytes are divided by the block size: 1600 / 16 =
    // 100, and 800 / 8 = 100 for arcfour, which counts in blocks of 8.
    const Case cases[] = {
        {"aes128-ctr", 0, uint64_t{1} << 32}, {"3des-cbc", 0, uint64_t{1} << 27},
        {"aes128-cbc", 1600, 100},           {"arcfour", 800, 100},
    };
    for (const Case& c : cases) {
        PacketSession session;
        // The limit is set before NEWKEYS because the block maximum is worked out when the keys
        // are installed.
        packet_limit_rekey(session.get(), c.limit);
        session.LeaveKeys(SSH_KEYS_SEND, DirectionSpec{c.cipher, nullptr, false, 1});
        session.Send(SSH2_MSG_NEWKEYS, Bytes());
        EXPECT_EQ(session->packet.send_max_blocks, c.maxBlocks) << c.cipher;
    }

    PacketSession session;
    packet_limit_rekey(session.get(), 1600);
    session.LeaveKeys(SSH_KEYS_SEND, DirectionSpec{"aes128-ctr", "hmac-md5", false, 1});
    session.Send(SSH2_MSG_NEWKEYS, Bytes());
    EXPECT_FALSE(packet_rekey_due(session.get()));
    // 1600 bytes are 100 blocks; the packet that passes them makes new keys due.
    for (int i = 0; i < 30 && !packet_rekey_due(session.get()); ++i)
        session.Send(SSH2_MSG_CHANNEL_DATA, Bytes(64, 'r'));
    EXPECT_TRUE(packet_rekey_due(session.get()));
    // Each packet takes 6 + 64 + 10 = 80 bytes, or 5 blocks, so the loop must stop within one
    // packet of the limit. The two bounds show that the keys became due neither early nor late.
    EXPECT_GT(session->packet.send.blocks, 100u);
    EXPECT_LE(session->packet.send.blocks, 100u + 6u);
    // The flag suppresses the answer although the block count is still past its limit.
    session->compat_flags = SSH_BUG_NO_REKEY;
    EXPECT_FALSE(packet_rekey_due(session.get()));

    PacketSession counted;
    // Received packets count towards a re-key too. The limit itself, 2^31, is still allowed and
    // one more makes new keys due, without any keys or block limit set up here.
    counted->packet.receive.packets = 0x80000000u;
    EXPECT_FALSE(packet_rekey_due(counted.get()));
    counted->packet.receive.packets = 0x80000001u;
    EXPECT_TRUE(packet_rekey_due(counted.get()));
}

TEST(SshPacketLayerTest, NewKeysWithoutKeysAreFatal)
{
    PacketSession session;
    EXPECT_TRUE(Abandoned([&] { session.Send(SSH2_MSG_NEWKEYS, Bytes()); }));
    EXPECT_EQ(session->state.load(), SSH_ERR_CRYPTO);
    // The mode in the text is the direction: 1 for sending here, 0 for receiving in the second
    // half.
    EXPECT_STREQ(session->error_text, "newkeys: no keys for mode 1");

    PacketSession reader;
    HostFramer host;
    reader.FromHost(host.Packet2(SSH2_MSG_NEWKEYS));
    EXPECT_TRUE(Abandoned([&] { packet_read(reader.get()); }));
    EXPECT_STREQ(reader->error_text, "newkeys: no keys for mode 0");
}

// Sequence numbers wrap with a note; the packet count under one key may not.
TEST(SshPacketLayerTest, SequenceNumbersAndPacketCounts)
{
    const DirectionSpec spec{"aes192-ctr", "hmac-sha1-96", false, 8};
    PacketSession writer;
    PacketSession reader;
    writer.LeaveKeys(SSH_KEYS_SEND, spec);
    writer.Send(SSH2_MSG_NEWKEYS, Bytes());
    // Set after NEWKEYS, so "last" goes out with the highest number and "wrapped" with 0, which
    // leaves 1 for the next packet.
    writer->packet.send.seqnr = 0xFFFFFFFFu;
    writer.Send(SSH2_MSG_CHANNEL_DATA, BytesOf("last"));
    writer.Send(SSH2_MSG_CHANNEL_DATA, BytesOf("wrapped"));
    EXPECT_TRUE(writer.host.Logged("outgoing seqnr wraps around"));
    EXPECT_EQ(writer->packet.send.seqnr, 1u);

    reader.LeaveKeys(SSH_KEYS_RECEIVE, spec);
    reader.FromHost(writer.TakeWire());
    uint32_t seq = 0;
    ASSERT_TRUE(ssh_run_guarded([&] { EXPECT_EQ(packet_read_with_seq(reader.get(), &seq), SSH2_MSG_NEWKEYS); }));
    // The reader has to jump to the writer's number at the same point in the stream, after NEWKEYS
    // and before "last"; otherwise the MAC of "last" would not match.
    reader->packet.receive.seqnr = 0xFFFFFFFFu;
    ASSERT_TRUE(ssh_run_guarded([&] { packet_read_with_seq(reader.get(), &seq); })) << reader->error_text;
    EXPECT_EQ(seq, 0xFFFFFFFFu);
    ASSERT_TRUE(ssh_run_guarded([&] { packet_read_with_seq(reader.get(), &seq); })) << reader->error_text;
    EXPECT_EQ(seq, 0u);
    EXPECT_EQ(reader.Payload(), BytesOf("wrapped"));
    EXPECT_TRUE(reader.host.Logged("incoming seqnr wraps around"));

    PacketSession counted;
    // This counter is separate from the sequence number. One more packet would bring it back to 0,
    // and that is fatal unless SSH_BUG_NO_REKEY is set, as for a host with which new keys cannot
    // be agreed.
    counted->packet.send.packets = 0xFFFFFFFFu;
    EXPECT_TRUE(Abandoned([&] { counted.Send(SSH2_MSG_CHANNEL_DATA, Bytes()); }));
    EXPECT_EQ(counted->state.load(), SSH_ERR_PROTOCOL);
    EXPECT_STREQ(counted->error_text, "XXX too many packets with same key");

    PacketSession tolerant;
    tolerant->compat_flags = SSH_BUG_NO_REKEY;
    tolerant->packet.send.packets = 0xFFFFFFFFu;
    EXPECT_FALSE(Abandoned([&] { tolerant.Send(SSH2_MSG_CHANNEL_DATA, Bytes()); }));
}

// Encodes an SSH string: a 4-byte big-endian length, then the bytes without a terminator. Empty
// text gives four zero bytes.
Bytes SshString(const std::string& text)
{
    Bytes bytes;
    ssh_test::PutBe32(bytes, static_cast<uint32_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// IGNORE, DEBUG and UNIMPLEMENTED are handled by the packet layer; the
// caller gets the next message. DISCONNECT ends the session without an error.
TEST(SshPacketLayerTest, Protocol2TransportMessages)
{
    PacketSession reader;
    HostFramer host;
    Bytes seven;
    ssh_test::PutBe32(seven, 7);
    // DEBUG carries a display flag, the text and a language. DISCONNECT carries a 4-byte reason
    // code, here the 11 that the log line repeats, then the text and an empty language. The packet
    // after DISCONNECT must never reach the caller.
    Bytes wire = Concat({host.Packet2(SSH2_MSG_IGNORE, SshString("noise")),
                         host.Packet2(SSH2_MSG_DEBUG, Concat({Bytes{1}, SshString("hello"), SshString("en")})),
                         host.Packet2(SSH2_MSG_UNIMPLEMENTED, seven), host.Packet2(SSH2_MSG_CHANNEL_DATA, BytesOf("x")),
                         host.Packet2(SSH2_MSG_DISCONNECT, Concat({Bytes{0, 0, 0, 11}, SshString("bye"), SshString("")})),
                         host.Packet2(SSH2_MSG_CHANNEL_DATA, BytesOf("never"))});
    reader.FromHost(wire);
    uint32_t seq = 0;
    ASSERT_TRUE(ssh_run_guarded([&] { EXPECT_EQ(packet_read_with_seq(reader.get(), &seq), SSH2_MSG_CHANNEL_DATA); }));
    // The three messages handled inside the read used up the numbers 0, 1 and 2, so the first one
    // returned has number 3.
    EXPECT_EQ(seq, 3u);
    EXPECT_TRUE(reader.host.Logged("Remote: hello"));
    EXPECT_TRUE(reader.host.Logged("Received SSH2_MSG_UNIMPLEMENTED for 7"));
    EXPECT_TRUE(Abandoned([&] { packet_read(reader.get()); }));
    EXPECT_EQ(reader->state.load(), SSH_STATE_DISCONNECTED);
    EXPECT_STREQ(reader->error_text, "");
    EXPECT_TRUE(reader.host.Logged("Received disconnect from Host1: 11: bye"));
    // The session has ended: a further read gives nothing.
    EXPECT_TRUE(Abandoned([&] { packet_read(reader.get()); }));
}

TEST(SshPacketLayerTest, Protocol1TransportMessages)
{
    PacketSession reader(Protocol::Ssh1);
    HostFramer host;
    // In protocol 1 the debug and disconnect messages hold one string each, so the logged
    // disconnect shows no reason code.
    Bytes wire = Concat({host.Packet1(SSH_MSG_IGNORE, SshString("noise")), host.Packet1(SSH_MSG_DEBUG, SshString("hi")),
                         host.Packet1(17, BytesOf("x")), host.Packet1(SSH_MSG_DISCONNECT, SshString("gone"))});
    reader.FromHost(wire);
    ASSERT_TRUE(ssh_run_guarded([&] { EXPECT_EQ(packet_read(reader.get()), 17); }));
    EXPECT_TRUE(reader.host.Logged("Remote: hi"));
    EXPECT_TRUE(Abandoned([&] { packet_read(reader.get()); }));
    EXPECT_EQ(reader->state.load(), SSH_STATE_DISCONNECTED);
    EXPECT_TRUE(reader.host.Logged("Received disconnect from Host1: gone"));
}

// The protocol 1 replies that carry nothing are checked in the blocking read.
TEST(SshPacketLayerTest, Protocol1EmptyRepliesMustBeEmpty)
{
    for (int type : {SSH_SMSG_SUCCESS, SSH_SMSG_FAILURE, SSH_CMSG_EOF, SSH_CMSG_EXIT_CONFIRMATION}) {
        PacketSession reader(Protocol::Ssh1);
        HostFramer host;
        // The same type is sent twice, first empty and then with 3 bytes of data, so the refusal
        // can only come from the data.
        reader.FromHost(Concat({host.Packet1(type), host.Packet1(type, Bytes(3, 'e'))}));
        ASSERT_TRUE(ssh_run_guarded([&] { EXPECT_EQ(packet_read(reader.get()), type); }));
        EXPECT_TRUE(Abandoned([&] { packet_read(reader.get()); }));
        EXPECT_TRUE(reader.host.Logged("Packet integrity error (3 bytes remaining) at packet:801"));
        EXPECT_TRUE(reader.host.Logged("Disconnecting: Packet integrity error."));
        // The check fails through a disconnect, so the state is the disconnected one and not an
        // error code.
        EXPECT_EQ(reader->state.load(), SSH_STATE_DISCONNECTED);
    }
}

// The disconnect tells the host why, closes the packet layer and leaves
// state 4 even over a recorded error, whose text stays.
TEST(SshPacketLayerTest, DisconnectEndsTheSession)
{
    for (Protocol protocol : {Protocol::Ssh2, Protocol::Ssh1}) {
        PacketSession session(protocol);
        // The closer is a lambda without captures, so it can count only in a variable with static
        // storage, which is set back to 0 for each protocol.
        static int closed = 0;
        closed = 0;
        packet_set_channel_closer(session.get(), [](SSHVars*) { ++closed; });
        // Recorded first so that the disconnect has an error to override: the state changes, the
        // text does not.
        error(session.get(), SSH_ERR_CHANNEL, "earlier error");
        EXPECT_TRUE(Abandoned([&] { packet_disconnect(session.get(), "going %d", 42); }));
        EXPECT_EQ(session->state.load(), SSH_STATE_DISCONNECTED);
        EXPECT_STREQ(session->error_text, "earlier error");
        EXPECT_EQ(closed, 1);
        EXPECT_TRUE(session.host.Logged("Disconnecting: going 42"));
        EXPECT_EQ(session->packet.initialized, 0u);
        EXPECT_EQ(session.Sock(SSH_STREAM_CONNECTION_IN), SSHSOCK_none());
        EXPECT_EQ(session.Sock(SSH_STREAM_CONNECTION_OUT), SSHSOCK_none());

        // No keys were installed, so what was written can be parsed as plain packets. The
        // disconnect has message type 1 in both protocols.
        std::vector<ssh_test::PlainMessage> sent =
            protocol == Protocol::Ssh2 ? ssh_test::ParsePlain2(session.Written()) : ssh_test::ParsePlain1(session.Written());
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, 1);
        EXPECT_EQ(ssh_test::DisconnectReason(sent[0], protocol), "going 42");
        if (protocol == Protocol::Ssh2) {
            EXPECT_EQ(read_be32(sent[0].data.data()), 2u);  // protocol error
            EXPECT_EQ(sent[0].data.size(), 4u + 4u + 8u + 4u);  // code, reason, empty language
        }

        // Nothing touches the closed layer; a second disconnect records nothing.
        EXPECT_TRUE(Abandoned([&] { packet_start(session.get(), SSH2_MSG_CHANNEL_DATA); }));
        EXPECT_TRUE(Abandoned([&] { packet_poll_with_seq(session.get(), nullptr); }));
        // The layer is already closed, so this call logs a note and abandons its caller, but
        // leaves state and error text as they were.
        EXPECT_TRUE(Abandoned([&] { packet_disconnect(session.get(), "again"); }));
        EXPECT_TRUE(session.host.Logged("packet_disconnect called recursively."));
        EXPECT_EQ(session->state.load(), SSH_STATE_DISCONNECTED);
        EXPECT_STREQ(session->error_text, "earlier error");
    }
}

// A message type that no handler takes ends the session through the
// dispatch loop; in protocol 2 an unexpected one is answered UNIMPLEMENTED.
TEST(SshPacketLayerTest, DispatchLoopOverThePacketLayer)
{
    PacketSession reader;
    HostFramer host;
    dispatch_setup(reader.get(), nullptr);
    // GLOBAL_REQUEST gets the handler that answers UNIMPLEMENTED, while CHANNEL_DATA is left
    // without one. The first message therefore lets the loop go on and the second ends it; done
    // stays 0 throughout, so it cannot be what stops the loop.
    dispatch_register(reader.get(), SSH2_MSG_GLOBAL_REQUEST, dispatch_protocol_error);
    reader.FromHost(Concat({host.Packet2(SSH2_MSG_GLOBAL_REQUEST), host.Packet2(SSH2_MSG_CHANNEL_DATA)}));
    int done = 0;
    EXPECT_TRUE(Abandoned([&] { dispatch_loop(reader.get(), DISPATCH_BLOCK, &done, nullptr); }));
    EXPECT_TRUE(reader.host.Logged("Disconnecting: protocol error: rcvd type 94"));
    std::vector<ssh_test::PlainMessage> sent = ssh_test::ParsePlain2(reader.Written());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type, SSH2_MSG_UNIMPLEMENTED);
    // UNIMPLEMENTED names the sequence number of the refused packet, which is 0 for the first one
    // received.
    EXPECT_EQ(sent[0].data, (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(sent[1].type, SSH2_MSG_DISCONNECT);
}

TEST(SshPacketLayerTest, ReadRequiredRefusesOtherTypes)
{
    PacketSession reader;
    HostFramer host;
    reader.FromHost(host.Packet2(SSH2_MSG_USERAUTH_FAILURE));
    EXPECT_TRUE(Abandoned([&] { packet_read_required(reader.get(), SSH2_MSG_USERAUTH_SUCCESS); }));
    EXPECT_TRUE(reader.host.Logged("Disconnecting: Protocol error: expected packet type 52, got 51"));
}

// The blocking read waits on connection_in until another thread delivers
// the rest of the packet, and ends when the session ends.
TEST(SshPacketLayerTest, BlockingReadWaitsForTheHost)
{
    PacketSession reader;
    HostFramer host;
    Bytes wire = host.Packet2(SSH2_MSG_CHANNEL_DATA, Bytes(5000, 'b'));
    // 100 bytes hold the length field but not the whole packet, so the read knows how much it
    // needs and has to wait for the rest.
    reader.FromHost(Bytes(wire.begin(), wire.begin() + 100));
    // The delay gives the reader time to start waiting, but the result does not depend on it: if
    // the bytes come sooner, the read just finds the packet complete. The stream's lock is held
    // because the reading thread uses the same buffer.
    std::thread feeder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SshStream& in = reader->streams[SSH_STREAM_CONNECTION_IN];
        SshStreamGuard guard(in.lock);
        buffer_add(reader.get(), &in.buffer, wire.data() + 100, static_cast<uint32_t>(wire.size() - 100));
    });
    int type = 0;
    bool completed = ssh_run_guarded([&] { type = packet_read(reader.get()); });
    // Joined before the ASSERT below, which returns from the test on failure; destroying a thread
    // that is still joinable would end the whole program. That is why the outcome is kept in a
    // variable first.
    feeder.join();
    ASSERT_TRUE(completed);
    EXPECT_EQ(type, SSH2_MSG_CHANNEL_DATA);
    EXPECT_EQ(reader.Payload(), Bytes(5000, 'b'));

    // No bytes are left and none will come, so only the change of state can end this read.
    std::thread ender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reader->state = SSH_STATE_DISCONNECTED;
    });
    EXPECT_TRUE(Abandoned([&] { packet_read(reader.get()); }));
    ender.join();
}

TEST(SshPacketLayerTest, IgnorePacketsCarryRandomBytes)
{
    for (Protocol protocol : {Protocol::Ssh2, Protocol::Ssh1}) {
        PacketSession writer(protocol);
        PacketSession reader(protocol);
        // This starts the IGNORE packet and fills in its data; packet_send is still needed to send
        // it.
        packet_queue_ignore(writer.get(), 13);
        packet_send(writer.get());
        writer.Send(protocol == Protocol::Ssh2 ? SSH2_MSG_CHANNEL_DATA : 17, BytesOf("after"));
        Bytes wire = writer.TakeWire();
        std::vector<ssh_test::PlainMessage> sent =
            protocol == Protocol::Ssh2 ? ssh_test::ParsePlain2(wire) : ssh_test::ParsePlain1(wire);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].type, protocol == Protocol::Ssh2 ? SSH2_MSG_IGNORE : SSH_MSG_IGNORE);
        // The data is one SSH string: a 4-byte length followed by the 13 requested bytes.
        ASSERT_EQ(sent[0].data.size(), 4u + 13u);
        EXPECT_EQ(read_be32(sent[0].data.data()), 13u);
        EXPECT_FALSE(AllZero(Bytes(sent[0].data.begin() + 4, sent[0].data.end())));
        reader.FromHost(wire);
        ASSERT_TRUE(ssh_run_guarded([&] { packet_read(reader.get()); }));
        EXPECT_EQ(reader.Payload(), BytesOf("after"));
    }
}

TEST(SshPacketLayerTest, Protocol1SessionKeyChecks)
{
    struct Case {
        int number;
        uint32_t length;
        std::string message;
    };
    // The key length must lie between 20 and 32: 19 and 33 are the nearest values outside, and the
    // 20 used further down is accepted. The key buffer holds 40 bytes, so each length tried stays
    // inside it.
    const Case cases[] = {
        {5, 32, "packet_set_encryption_key: unknown cipher number 5"},
        {-3, 32, "packet_set_encryption_key: unknown cipher number -3"},
        {SSH_CIPHER_3DES, 19, "packet_set_encryption_key: keylen too small: 19"},
        {SSH_CIPHER_BLOWFISH, 33, "packet_set_encryption_key: keylen too big: 33"},
    };
    for (const Case& c : cases) {
        PacketSession session(Protocol::Ssh1);
        Bytes key(40, 7);
        EXPECT_TRUE(Abandoned([&] { packet_set_encryption_key(session.get(), key.data(), c.length, c.number); }));
        EXPECT_EQ(session->state.load(), SSH_ERR_CRYPTO);
        EXPECT_EQ(std::string(session->error_text), c.message);
    }
    PacketSession session(Protocol::Ssh1);
    Bytes key(20, 7);
    EXPECT_FALSE(Abandoned([&] { packet_set_encryption_key(session.get(), key.data(), 20, SSH_CIPHER_DES); }));
    EXPECT_EQ(session->packet.ssh1_key_length, 20u);
    // Zero means that a cipher is in use and packets no longer go out in the clear.
    EXPECT_EQ(session->packet.send_context.plaintext, 0u);

    // Compression can be started once in a session; a second start is fatal even at the same
    // level.
    EXPECT_FALSE(Abandoned([&] { packet_compression_begin(session.get(), 6); }));
    EXPECT_TRUE(Abandoned([&] { packet_compression_begin(session.get(), 6); }));
    EXPECT_EQ(session->state.load(), SSH_ERR_COMPRESS);
    EXPECT_STREQ(session->error_text, "Compression already enabled.");
}

TEST(SshPacketLayerTest, SwitchesAndOutputMeasures)
{
    PacketSession session;
    EXPECT_EQ(packet_max_size(session.get()), 0x8000u);
    packet_set_flags(session.get(), 0x12);
    EXPECT_EQ(packet_flags(session.get()), 0x12u);
    EXPECT_FALSE(packet_output_pending(session.get()));
    // With 8-byte blocks this packet takes 16128 + 6 + 10 = 16144 bytes of output, which still
    // counts as small. The later one adds 256 + 6 + 10 = 272, and the sum of 16416 no longer does.
    session.Send(SSH2_MSG_CHANNEL_DATA, Bytes(0x3F00, 'o'));
    EXPECT_TRUE(packet_output_pending(session.get()));
    EXPECT_TRUE(packet_output_small(session.get()));
    // The first call settles the flag: the second, with 0, does not change it.
    packet_mark_interactive(session.get(), 1);
    packet_mark_interactive(session.get(), 0);
    EXPECT_EQ(packet_interactive_flag(session.get()), 1);
    session.Send(SSH2_MSG_CHANNEL_DATA, Bytes(0x100, 'o'));
    EXPECT_FALSE(packet_output_small(session.get()));
    packet_flush_some(session.get());
    EXPECT_FALSE(packet_output_pending(session.get()));
    EXPECT_TRUE(packet_output_small(session.get()));
}

TEST(SshPacketLayerTest, SendingWithoutAPacketIsFatal)
{
    for (Protocol protocol : {Protocol::Ssh2, Protocol::Ssh1}) {
        PacketSession session(protocol);
        // Sending uses up the started packet, so a second packet_send without a new start has
        // nothing to send, even though one packet went through before.
        session.Send(protocol == Protocol::Ssh2 ? SSH2_MSG_CHANNEL_DATA : 17, BytesOf("x"));
        EXPECT_TRUE(Abandoned([&] { packet_send(session.get()); }));
        EXPECT_EQ(session->state.load(), SSH_ERR_PROTOCOL);
        EXPECT_STREQ(session->error_text, "packet_send: no packet started");
    }
}

TEST(SshPacketLayerTest, WriteFailureIsFatal)
{
    PacketSession session;
    session.Send(SSH2_MSG_CHANNEL_DATA, BytesOf("x"));
    // Send has only put the packet in the output buffer. Closing the sending side now makes the
    // flush the first call that meets the broken connection.
    SSHSOCK_shutdown(session.get(), session.Sock(SSH_STREAM_CONNECTION_OUT), SSHSOCK_SHUT_SEND);
    EXPECT_TRUE(Abandoned([&] { packet_flush_all(session.get()); }));
    EXPECT_EQ(session->state.load(), SSH_ERR_PROTOCOL);
    // Finding the text at position 0 makes this a prefix test, so more may follow it in the
    // message.
    EXPECT_EQ(std::string(session->error_text).rfind("Write failed: Cannot Send After Socket Shutdown", 0), 0u)
        << session->error_text;
}

// Teardown gives back every block the packet layer, its keys, its queue and
// its compression took; it happens once.
TEST(SshPacketLayerTest, TeardownReleasesEverything)
{
    // A plain TestSession is used so that the test sets up and tears down the packet layer itself,
    // and the count is taken before the layer owns anything.
    ssh_test::TestSession session;
    session->proto20_mode = 1;
    int before = session.TrackedBlocks();
    packet_set_connection(session.get());
    // The steps build up each kind of block in turn. NEWKEYS installs cipher, MAC and compression,
    // KEXINIT starts re-keying, and the five data packets then stay in the queue. The receive keys
    // left afterwards are never taken up, so teardown has to release those as well.
    kex_put_keys(session.get(), SSH_KEYS_SEND, ssh_test::MakeKeys(session.get(), {"aes128-cbc", "hmac-sha1", true, 2}));
    packet_start(session.get(), SSH2_MSG_NEWKEYS);
    packet_send(session.get());
    packet_start(session.get(), SSH2_MSG_KEXINIT);
    packet_send(session.get());
    for (int i = 0; i < 5; ++i) {
        packet_start(session.get(), SSH2_MSG_CHANNEL_DATA);
        packet_send(session.get());
    }
    kex_put_keys(session.get(), SSH_KEYS_RECEIVE, ssh_test::MakeKeys(session.get(), {"none", nullptr, false, 2}));
    // Makes sure that the queue really holds packets, since an empty one would prove nothing about
    // its release.
    EXPECT_NE(session->packet.queue_first, nullptr);
    packet_teardown(session.get());
    EXPECT_EQ(session->packet.initialized, 0u);
    EXPECT_EQ(session->compression.send_initialised, 0u);
    // The two connection pseudo-sockets stay tracked (closed) until the context goes.
    EXPECT_EQ(session.TrackedBlocks(), before);
    // The second call must find nothing left to release, so the count stays the same.
    packet_teardown(session.get());
    EXPECT_EQ(session.TrackedBlocks(), before);
}

}  // namespace
