// Packets from a hostile host: each malformed packet ends the session with
// the packet layer's code and message before any of its content reaches the
// caller. A disconnect leaves state 4, logs the reason and hands the host a
// DISCONNECT that names it; a fatal error leaves its code and text.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SshAttackPackets.h"
#include "SshPacketTestSupport.h"

namespace {

using ssh_test::Bytes;
using ssh_test::DirectionSpec;
using ssh_test::HostFramer;
using ssh_test::PacketSession;
using ssh_test::Protocol;
using Fields1 = HostFramer::Fields1;
using Fields2 = HostFramer::Fields2;

// Selects the checks made after the session has ended. Disconnect expects an empty error text and
// one DISCONNECT on the wire; Fatal compares the error text and skips everything about a message
// to the host.
enum class Outcome { Disconnect, Fatal };

// A null cipher means that Prepare installs nothing at all, compression included. That is why the
// protocol 1 case with compression alone has to name the cipher "none".
struct Setup {
    const char* cipher = nullptr;  // protocol 2 keys for both ends, or a protocol 1 cipher name
    const char* mac = nullptr;
    bool zlib = false;
};

struct Case {
    const char* name;
    Protocol protocol;
    Setup setup;
    // A function and not ready bytes, because the frame depends on the framer's keys, sequence
    // number and compression stream at the moment it is built. The test calls it after the good
    // packet has been framed.
    std::function<Bytes(HostFramer&)> packet;
    Outcome outcome;
    int code;  // the session's state afterwards
    // For Fatal the whole error text. For Disconnect the reason alone: the test puts
    // "Disconnecting: " in front of it for the log and compares it bare with the text in the
    // DISCONNECT.
    std::string message;
};

// Builds a payload as the framers take it, with the message type as its first byte. The data is
// taken by value, so the insertion works on a private copy.
Bytes Type(int type, Bytes data = Bytes())
{
    data.insert(data.begin(), static_cast<uint8_t>(type));
    return data;
}

// Starts from a well-formed frame with every other field at its default, so a case can spoil one
// field and leave the rest correct.
Fields2 With2(Bytes payload)
{
    Fields2 fields;
    fields.payload = std::move(payload);
    return fields;
}

Fields1 With1(Bytes payload)
{
    Fields1 fields;
    fields.payload = std::move(payload);
    return fields;
}

// Gives the same 32 bytes on each call. Prepare and DecipherSsh1 rely on this to agree on the key
// without passing it around.
Bytes Ssh1SessionKey()
{
    Bytes key(32);
    ssh_test::FillKey(key.data(), 32, 41);
    return key;
}

// The raw cipher text of a protocol 1 packet: the length field and the
// padded blocks as they would arrive enciphered.
Bytes Ssh1CipherText(uint32_t length, const Bytes& blocks)
{
    Bytes wire;
    // Protocol 1 sends the length in clear and leaves the padding out of it. The padded part is
    // (length + 8) rounded down to a multiple of 8: 268 gives 276, so 272 bytes or 34 blocks, and
    // 0x40000 gives 0x40008 bytes. The blocks passed in must have exactly that size.
    ssh_test::PutBe32(wire, length);
    wire.insert(wire.end(), blocks.begin(), blocks.end());
    return wire;
}

Bytes AttackCipherText()
{
    // Block indexes 0 to 32, all inside the 64 blocks of the packet. That count comes from the
    // length 508: 508 + 8 = 516, rounded down to 512 bytes.
    std::vector<size_t> candidates;
    for (size_t k = 0; k < 33; ++k)
        candidates.push_back(k);
    size_t repeatedAt = 0;
    // 64 blocks are the padded part of a packet of length 508.
    return Ssh1CipherText(508, ssh_test::AttackPacket(64, candidates, &repeatedAt));
}

// The cases append the bytes wanted and the bytes left. The DEBUG case carries one flag byte, then
// the string length 00 00 03 E8, which is 1000, with only "hi" behind it: "1000 than in buffer 2".
const std::string kBufferShort = "buffer_get_ret: trying to get more bytes ";

std::vector<Case> Cases()
{
    const Setup plain;
    const Setup aesSha1{"aes128-ctr", "hmac-sha1", false};
    const Setup cbcMd5{"aes256-cbc", "hmac-md5", false};
    const Setup noneMac{"none", "hmac-ripemd160", false};
    const Setup zlib{"aes128-cbc", "hmac-sha1-96", true};
    const Setup ssh1des{"3des", nullptr, false};
    const Setup ssh1zlib{"none", nullptr, true};
    const int kProtocol = SSH_ERR_PROTOCOL;
    const int kEnded = SSH_STATE_DISCONNECTED;
    // Frames 41 bytes of payload and then overrides the length field alone. The parameter is 64
    // bits wide so that 0xFFFFFFFF stays a positive number, and it is captured by value because
    // the returned function outlives this call.
    auto length2 = [](int64_t length) {
        return [length](HostFramer& host) {
            Fields2 fields = With2(Type(SSH2_MSG_CHANNEL_DATA, Bytes(40, 'x')));
            fields.length = length;
            return host.Frame2(fields);
        };
    };
    // The 7-byte payload makes a frame of 4 + 1 + 7 + 4 = 16 bytes, so its length field is 12.
    // Only the padding count is falsified: 200 claims more than those 12 bytes hold, and 3 is
    // below the minimum of 4.
    auto padByte = [](int value) {
        return [value](HostFramer& host) {
            Fields2 fields = With2(Type(SSH2_MSG_CHANNEL_DATA, Bytes(6, 'x')));
            fields.padByte = value;
            return host.Frame2(fields);
        };
    };
    // The frame around the type is correct and carries data, so the type number is the only thing
    // the reader can object to.
    auto type2 = [](int type) { return [type](HostFramer& host) { return host.Packet2(type, Bytes(3, 'q')); }; };
    auto type1 = [](int type) { return [type](HostFramer& host) { return host.Packet1(type, Bytes(3, 'q')); }; };
    auto length1 = [](int64_t length) {
        return [length](HostFramer& host) {
            Fields1 fields = With1(Type(17, Bytes(20, 'x')));
            fields.length = length;
            return host.Frame1(fields);
        };
    };
    // In the padding errors, need is 4 + length - block. Length 13 gives 4 + 13 - 8 = 9, and 9 mod
    // 8 = 1; length 5 with 16-byte blocks gives -7, whose remainder keeps its sign in C++. Lengths
    // 5 and 0x40000 get as far as this check while 4 and 0x40001 are refused before it, which pins
    // both ends of the accepted range.
    return {
        // Protocol 2 framing.
        {"length 4", Protocol::Ssh2, plain, length2(4), Outcome::Disconnect, kEnded, "Bad packet length 4."},
        {"length 0x40001", Protocol::Ssh2, plain, length2(0x40001), Outcome::Disconnect, kEnded,
         "Bad packet length 262145."},
        {"length 0xFFFFFFFF", Protocol::Ssh2, plain, length2(0xFFFFFFFF), Outcome::Disconnect, kEnded,
         "Bad packet length 4294967295."},
        {"length 0x40000 passes the limit, not the blocks", Protocol::Ssh2, plain, length2(0x40000), Outcome::Fatal,
         kProtocol, "padding error: need 262140 block 8 mod 4"},
        {"length not in whole blocks", Protocol::Ssh2, plain, length2(13), Outcome::Fatal, kProtocol,
         "padding error: need 9 block 8 mod 1"},
        {"length shorter than a block", Protocol::Ssh2, aesSha1, length2(5), Outcome::Fatal, kProtocol,
         "padding error: need -7 block 16 mod -7"},
        {"enciphered length 0x40001", Protocol::Ssh2, aesSha1, length2(0x40001), Outcome::Disconnect, kEnded,
         "Bad packet length 262145."},
        {"enciphered length not in whole blocks", Protocol::Ssh2, cbcMd5, length2(20), Outcome::Fatal, kProtocol,
         "padding error: need 8 block 16 mod 8"},
        {"padding 3", Protocol::Ssh2, plain, padByte(3), Outcome::Disconnect, kEnded, "Corrupted padlen 3 on input."},
        {"padding 0 under a cipher", Protocol::Ssh2, aesSha1, padByte(0), Outcome::Disconnect, kEnded,
         "Corrupted padlen 0 on input."},
        {"padding longer than the packet", Protocol::Ssh2, plain, padByte(200), Outcome::Disconnect, kEnded,
         "Padding length 200 leaves no payload in a packet of length 12."},
        {"padding that leaves no type", Protocol::Ssh2, plain,
         [](HostFramer& host) {
             // The frame really has 12 bytes of padding: 1 + 7 + 12 = 20 is its length. The count
             // claims 19, the 12 plus the 7 of the payload, so 20 - 1 - 19 = 0 bytes remain and
             // there is no type to read. This is the exact edge of the check.
             Fields2 fields = With2(Type(SSH2_MSG_CHANNEL_DATA, Bytes(6, 'x')));
             fields.padding = 12;
             fields.padByte = 7 + 12;
             return host.Frame2(fields);
         },
         Outcome::Disconnect, kEnded, "Padding length 19 leaves no payload in a packet of length 20."},
        // Protocol 2 integrity.
        {"MAC with one bit flipped", Protocol::Ssh2, aesSha1,
         [](HostFramer& host) {
             // Length, padding and cipher text stay correct, so the packet gets through every
             // earlier check and the MAC comparison alone can refuse it.
             Fields2 fields = With2(Type(SSH2_MSG_CHANNEL_DATA, Bytes(30, 'x')));
             fields.corruptMac = true;
             return host.Frame2(fields);
         },
         Outcome::Disconnect, kEnded, "Corrupted MAC on input."},
        {"MAC without a cipher", Protocol::Ssh2, noneMac,
         [](HostFramer& host) {
             // Same damage with the cipher "none": the MAC has to be checked even when nothing is
             // enciphered.
             Fields2 fields = With2(Type(SSH2_MSG_CHANNEL_DATA, Bytes(30, 'x')));
             fields.corruptMac = true;
             return host.Frame2(fields);
         },
         Outcome::Disconnect, kEnded, "Corrupted MAC on input."},
        {"cipher text altered", Protocol::Ssh2, cbcMd5,
         [](HostFramer& host) {
             Bytes wire = host.Packet2(SSH2_MSG_CHANNEL_DATA, Bytes(60, 'x'));
             // Byte 40 lies in the third 16-byte block. The length and the padding count sit in
             // the first one and still decipher correctly, so the reader finds the frame's end and
             // fails at the MAC, not at the length.
             wire[40] ^= 0x20;
             return wire;
         },
         Outcome::Disconnect, kEnded, "Corrupted MAC on input."},
        {"MAC of another sequence number", Protocol::Ssh2, aesSha1,
         [](HostFramer& host) {
             // A protocol 2 MAC covers the sequence number, which is not sent. Moving the framer
             // one ahead makes a packet that is correct in itself but carries the MAC of the
             // number after the one the reader has reached.
             host.SetSequence(host.Sequence() + 1);
             return host.Packet2(SSH2_MSG_CHANNEL_DATA, Bytes(30, 'x'));
         },
         Outcome::Disconnect, kEnded, "Corrupted MAC on input."},
        // Protocol 2 message types.
        {"type 0", Protocol::Ssh2, plain, type2(0), Outcome::Disconnect, kEnded, "Invalid ssh2 packet type: 0"},
        {"type 192", Protocol::Ssh2, aesSha1, type2(192), Outcome::Disconnect, kEnded,
         "Invalid ssh2 packet type: 192"},
        {"type 255", Protocol::Ssh2, plain, type2(255), Outcome::Disconnect, kEnded, "Invalid ssh2 packet type: 255"},
        {"DISCONNECT cut short", Protocol::Ssh2, plain,
         [](HostFramer& host) { return host.Packet2(SSH2_MSG_DISCONNECT, Bytes(2, 0)); }, Outcome::Fatal,
         SSH_ERR_BUFFER, kBufferShort + "4 than in buffer 2"},
        {"DEBUG text longer than the packet", Protocol::Ssh2, aesSha1,
         [](HostFramer& host) { return host.Packet2(SSH2_MSG_DEBUG, Bytes{1, 0, 0, 3, 0xE8, 'h', 'i'}); },
         Outcome::Fatal, SSH_ERR_BUFFER, kBufferShort + "1000 than in buffer 2"},
        // Protocol 2 compression.
        {"compressed payload beyond the limit", Protocol::Ssh2, zlib,
         [](HostFramer& host) { return host.Frame2(With2(Type(SSH2_MSG_CHANNEL_DATA, Bytes(300000, 0)))); },
         Outcome::Fatal, SSH_ERR_COMPRESS, "buffer_uncompress: inflated data exceeds 262144 bytes"},
        {"compressed payload corrupt", Protocol::Ssh2, zlib,
         [](HostFramer& host) {
             // rawPayload puts these bytes in the place of compressed data. A deflate block that
             // begins with one bits has the reserved block type 3, and inflate reports this as -3,
             // zlib's Z_DATA_ERROR.
             Fields2 fields = With2(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34});
             fields.rawPayload = true;
             return host.Frame2(fields);
         },
         Outcome::Fatal, SSH_ERR_COMPRESS, "buffer_uncompress: inflate returned -3"},
        // Protocol 1.
        {"protocol 1 length 4", Protocol::Ssh1, plain, length1(4), Outcome::Disconnect, kEnded,
         "Bad packet length 4."},
        {"protocol 1 length 0x40001", Protocol::Ssh1, plain, length1(0x40001), Outcome::Disconnect, kEnded,
         "Bad packet length 262145."},
        {"protocol 1 CRC with one bit flipped", Protocol::Ssh1, plain,
         [](HostFramer& host) {
             // Without a cipher the check bytes are the only integrity test, and just they are
             // changed.
             Fields1 fields = With1(Type(17, Bytes(20, 'x')));
             fields.corruptCrc = true;
             return host.Frame1(fields);
         },
         Outcome::Disconnect, kEnded, "Corrupted check bytes on input."},
        {"protocol 1 cipher text altered", Protocol::Ssh1, ssh1des,
         [](HostFramer& host) {
             Bytes wire = host.Packet1(17, Bytes(40, 'x'));
             // The first 4 bytes are the clear length, so index 20 is byte 16 of the cipher text,
             // in its third 8-byte block. The packet keeps its size on the wire, and the damage
             // shows only in the check bytes after deciphering.
             wire[20] ^= 0x01;
             return wire;
         },
         Outcome::Disconnect, kEnded, "Corrupted check bytes on input."},
        {"protocol 1 type 0", Protocol::Ssh1, plain, type1(0), Outcome::Disconnect, kEnded,
         "Invalid ssh1 packet type: 0"},
        {"protocol 1 type 255", Protocol::Ssh1, ssh1des, type1(255), Outcome::Disconnect, kEnded,
         "Invalid ssh1 packet type: 255"},
        {"protocol 1 attack pattern", Protocol::Ssh1, ssh1des, [](HostFramer&) { return AttackCipherText(); },
         Outcome::Disconnect, kEnded, "crc32 compensation attack: network attack detected"},
        {"protocol 1 repeated blocks", Protocol::Ssh1, ssh1des,
         [](HostFramer&) { return Ssh1CipherText(268, Bytes(34 * 8, 0x42)); }, Outcome::Disconnect, kEnded,
         "deattack denial of service detected"},
        {"protocol 1 length 0x40000 under a cipher", Protocol::Ssh1, ssh1des,
         [](HostFramer&) { return Ssh1CipherText(0x40000, Bytes(0x40008, 0x17)); }, Outcome::Fatal, SSH_ERR_ATTACK,
         "detect_attack: bad length 262152"},
        {"protocol 1 DISCONNECT cut short", Protocol::Ssh1, plain,
         [](HostFramer& host) { return host.Packet1(SSH_MSG_DISCONNECT, Bytes{0, 0, 0, 9, 'b'}); }, Outcome::Fatal,
         SSH_ERR_BUFFER, kBufferShort + "9 than in buffer 1"},
        {"protocol 1 compressed payload beyond the limit", Protocol::Ssh1, ssh1zlib,
         [](HostFramer& host) {
             // The payload inflates to 300001 bytes, above the limit of 262144, but the zeros
             // deflate to far less. The length field therefore passes and the limit on inflated
             // data has to stop the packet.
             return host.Frame1(With1(Type(17, Bytes(300000, 0))));
         },
         Outcome::Fatal, SSH_ERR_COMPRESS, "buffer_uncompress: inflated data exceeds 262144 bytes"},
    };
}

// The client's protocol 1 packets deciphered with the session key.
Bytes DecipherSsh1(Bytes wire, const SshCipherRow* row)
{
    // Uses a session and a cipher state of its own, started from the same key as the client's, so
    // the reader's state is left alone. A fresh state matches only the beginning of the client's
    // output.
    ssh_test::TestSession session;
    Bytes key = Ssh1SessionKey();
    ssh_run_guarded([&] {
        CipherState state{};
        cipher_init(session.get(), &state, row, key.data(), static_cast<uint32_t>(key.size()), nullptr, 0,
                    CIPHER_DECRYPT);
        // Skips the clear length field and runs all the rest through the cipher in one go. This
        // suits output that holds a single packet, since the length field of a second one would be
        // run through the cipher too. The check also keeps size - 4 from wrapping when little or
        // nothing was written.
        if (wire.size() > 4)
            cipher_encrypt(session.get(), &state, wire.data() + 4, wire.data() + 4,
                           static_cast<uint32_t>(wire.size() - 4));
        cipher_cleanup(session.get(), &state);
    });
    return wire;
}

// Sets up both ends: protocol 2 keys are installed by a NEWKEYS from the
// host (whose type the reader sees first), protocol 1 keys at once.
Bytes Prepare(PacketSession& reader, HostFramer& host, const Case& c)
{
    const Setup& setup = c.setup;
    if (setup.cipher == nullptr)
        return Bytes();
    if (c.protocol == Protocol::Ssh1) {
        // Both ends are keyed by the cipher's number, looked up once from its name in the client's
        // own table.
        int number = cipher_find_name(setup.cipher)->number;
        Bytes key = Ssh1SessionKey();
        packet_set_encryption_key(reader.get(), key.data(), static_cast<uint32_t>(key.size()), number);
        host.Key1(number, key);
        if (setup.zlib) {
            packet_compression_begin(reader.get(), 6);
            host.Compress1();
        }
        // Empty although keys are in use: protocol 1 has no message that switches keys, so the
        // test must not expect an extra type.
        return Bytes();
    }
    DirectionSpec spec{setup.cipher, setup.mac, setup.zlib, 23};
    // The keys are only left ready here; the reader takes them into use when it reads the NEWKEYS.
    // They have to be in place before that packet is fed.
    reader.LeaveKeys(SSH_KEYS_RECEIVE, spec);
    // Framed before the host gets its keys, because NEWKEYS itself still travels under the old
    // ones. With the two steps swapped, the reader would meet an enciphered packet while it has no
    // keys.
    Bytes wire = host.Packet2(SSH2_MSG_NEWKEYS);
    host.Key(spec);
    return wire;
}

TEST(SshPacketMalformedTest, EachEndsTheSessionWithItsCodeAndMessage)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        // A new reader and a new framer for each case, since the case before has ended its
        // session.
        PacketSession reader(c.protocol);
        HostFramer host;
        Bytes wire;
        ASSERT_TRUE(ssh_run_guarded([&] { wire = Prepare(reader, host, c); }));
        // Has to be taken before the good packet is appended, after which the wire is never empty.
        // It is true only when a NEWKEYS leads the stream, so not for keyed protocol 1 cases.
        bool keyed = !wire.empty();
        // A good packet ahead of the bad one arrives; nothing after it does.
        Bytes good = c.protocol == Protocol::Ssh2 ? host.Packet2(SSH2_MSG_CHANNEL_DATA, Bytes{'o', 'k'})
                                                  : host.Packet1(17, Bytes{'o', 'k'});
        wire.insert(wire.end(), good.begin(), good.end());
        // Framed in the order of sending: sequence numbers, chained cipher state and the
        // compression stream all run on from the good packet.
        Bytes bad = c.packet(host);
        wire.insert(wire.end(), bad.begin(), bad.end());
        Bytes after = c.protocol == Protocol::Ssh2 ? host.Packet2(SSH2_MSG_CHANNEL_DATA) : host.Packet1(17);
        wire.insert(wire.end(), after.begin(), after.end());

        // Lives outside the guarded call so that the types read before the session was abandoned
        // can still be compared.
        std::vector<int> types;
        bool abandoned = ssh_test::Abandoned([&] {
            packet_feed_input(reader.get(), wire.data(), static_cast<uint32_t>(wire.size()));
            // At most two good types come before the bad packet. The bound keeps the test from
            // looping on if the reader goes on accepting packets, and a 0 means that no whole
            // packet is waiting.
            for (int round = 0; round < 8; ++round) {
                uint32_t seq = 0;
                int type = packet_poll_with_seq(reader.get(), &seq);
                if (type == 0)
                    break;
                types.push_back(type);
            }
        });
        EXPECT_TRUE(abandoned);
        std::vector<int> expected = {c.protocol == Protocol::Ssh2 ? SSH2_MSG_CHANNEL_DATA : 17};
        if (keyed)
            expected.insert(expected.begin(), SSH2_MSG_NEWKEYS);
        EXPECT_EQ(types, expected);
        // SSH_STATE_DISCONNECTED for the disconnects, the particular error code for the fatal
        // cases.
        EXPECT_EQ(reader->state.load(), c.code);

        if (c.outcome == Outcome::Fatal) {
            EXPECT_EQ(std::string(reader->error_text), c.message);
            continue;
        }
        // A disconnect gives its reason to the log and to the host, and leaves the error text
        // untouched.
        EXPECT_STREQ(reader->error_text, "");
        EXPECT_TRUE(reader.host.Logged("Disconnecting: " + c.message));
        EXPECT_EQ(reader->packet.initialized, 0u);
        Bytes written = reader.Written();
        // Only protocol 1 output needs deciphering, because its one key serves both directions. In
        // protocol 2 Prepare installs receive keys alone, so the client still writes in clear.
        if (c.protocol == Protocol::Ssh1 && c.setup.cipher != nullptr)
            written = DecipherSsh1(written, cipher_find_name(c.setup.cipher));
        std::vector<ssh_test::PlainMessage> sent =
            c.protocol == Protocol::Ssh2 ? ssh_test::ParsePlain2(written) : ssh_test::ParsePlain1(written);
        // Stops the test here on a mismatch, as the lines below index the first message.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, c.protocol == Protocol::Ssh2 ? SSH2_MSG_DISCONNECT : SSH_MSG_DISCONNECT);
        EXPECT_EQ(ssh_test::DisconnectReason(sent[0], c.protocol), c.message);
    }
}

// A packet that has not fully arrived is no error: the reader waits with the
// bytes it has and completes the packet when the rest comes.
TEST(SshPacketMalformedTest, TruncatedPacketWaitsForTheRest)
{
    for (Protocol protocol : {Protocol::Ssh1, Protocol::Ssh2}) {
        // One reader serves all the cuts, so each round also shows that the round before left
        // nothing behind. The same bytes can be fed again because no cipher or MAC ties them to a
        // position in the stream.
        PacketSession reader(protocol);
        HostFramer host;
        Bytes wire = protocol == Protocol::Ssh2 ? host.Packet2(SSH2_MSG_CHANNEL_DATA, Bytes(100, 'w'))
                                                : host.Packet1(17, Bytes(100, 'w'));
        // The cuts fall inside the length field, right after it, one byte short of 12, at 12 (a
        // length field plus one 8-byte block), and one byte before the end.
        for (size_t cut : {size_t{1}, size_t{4}, size_t{11}, size_t{12}, wire.size() - 1}) {
            SCOPED_TRACE(cut);
            int type = -1;
            ASSERT_TRUE(ssh_run_guarded([&] {
                packet_feed_input(reader.get(), wire.data(), static_cast<uint32_t>(cut));
                uint32_t seq = 0;
                EXPECT_EQ(packet_poll_with_seq(reader.get(), &seq), 0);
                // Only the remainder is fed, so the packet can be completed only if the reader
                // kept the first part through the poll that returned 0.
                packet_feed_input(reader.get(), wire.data() + cut, static_cast<uint32_t>(wire.size() - cut));
                type = packet_poll_with_seq(reader.get(), &seq);
            }));
            EXPECT_EQ(type, protocol == Protocol::Ssh2 ? SSH2_MSG_CHANNEL_DATA : 17);
            EXPECT_EQ(reader.Payload(), Bytes(100, 'w'));
        }
    }
}

// A host that goes away in the middle of a packet: the blocking read finds
// the stream shut and ends the session with a read failure.
TEST(SshPacketMalformedTest, TruncatedPacketAtTheEndOfTheStream)
{
    PacketSession reader(Protocol::Ssh2);
    HostFramer host;
    Bytes wire = host.Packet2(SSH2_MSG_CHANNEL_DATA, Bytes(100, 'w'));
    // The frame is 4 + 1 + 101 + 6 = 112 bytes. The reader gets 56 of them, including a valid
    // length field, and so goes on to wait for the rest.
    wire.resize(wire.size() / 2);
    reader.FromHost(wire);
    // Shut down after the half packet has been handed over, so the read has bytes to start with
    // and then meets the end of the stream.
    SSHSOCK_shutdown(reader.get(), reader.Sock(SSH_STREAM_CONNECTION_IN), SSHSOCK_SHUT_RECEIVE);
    EXPECT_TRUE(ssh_test::Abandoned([&] { packet_read(reader.get()); }));
    EXPECT_EQ(reader->state.load(), SSH_ERR_PROTOCOL);
    // rfind from position 0 can match only at the very start, so this compares a prefix and
    // accepts whatever text follows it.
    EXPECT_EQ(std::string(reader->error_text).rfind("Read from socket failed: Cannot Send After Socket Shutdown", 0),
              0u)
        << reader->error_text;
}

}  // namespace
