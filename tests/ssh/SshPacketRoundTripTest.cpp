// Packets written by one session's packet layer and read by another's, for
// every cipher, MAC and compression the tables hold, in both protocols; the
// reader gets every message whole, in order, with its sequence number,
// whether the bytes arrive at once through connection_in or in odd pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "SshPacketTestSupport.h"

namespace {

using ssh_test::Bytes;
using ssh_test::BytesOf;
using ssh_test::DirectionSpec;
using ssh_test::PacketSession;
using ssh_test::Protocol;

// The data excludes the type byte. CheckAgainstHost puts the type back in front when it compares
// with a raw payload.
struct Message {
    int type;
    Bytes data;
};

// A run that can be searched for in the wire bytes. Finding it under a cipher would mean that the
// payload went out in clear.
const char kMarker[] = "PLAINTEXT-MARKER-0123456789";

// The standard fixes the output of mt19937 for a given seed, so a failing run can be repeated with
// the same bytes. The cast keeps the low 8 bits of each number.
Bytes RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes bytes(n);
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(random());
    return bytes;
}

// Sizes around the block and padding edges, a packet of the channel maximum,
// one that only compression makes small, and one with a marker that must not
// appear on the wire under a cipher.
std::vector<Message> Messages(int dataType, int emptyType)
{
    std::vector<Message> messages;
    // Each size gets its own seed, so the random messages differ in content as well as in length.
    uint32_t seed = 1;
    // With 10 data bytes a protocol 2 frame holds 4 + 1 + 11 = 16 bytes before padding. That is
    // already whole blocks, but at least 4 bytes of padding are required, so a full block is
    // added; with 11 the frame spills into the next block. 0x7FFF plus the type byte makes a
    // payload of 0x8000.
    for (size_t size : {0u, 1u, 2u, 3u, 10u, 11u, 12u, 13u, 27u, 100u, 4095u, 0x7FFFu})
        messages.push_back({dataType, RandomBytes(size, seed++)});
    messages.push_back({emptyType, Bytes()});
    messages.push_back({dataType, Bytes(20000, 'z')});
    messages.push_back({dataType, BytesOf(kMarker)});
    return messages;
}

bool Contains(const Bytes& haystack, const std::string& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Stream uses the blocking read on the connection, Pieces feeds the input buffer directly and
// polls.
enum class Delivery { Stream, Pieces };

// Reads the messages (protocol 1 has no sequence numbers: firstSeq -1): through connection_in with the blocking read, or fed
// to the input in pieces of varying size and polled after each piece.
void ExpectMessages(PacketSession& reader, const Bytes& wire, const std::vector<Message>& expected,
                    int64_t firstSeq, Delivery delivery, const std::string& label)
{
    std::vector<Message> received;
    std::vector<uint32_t> seqs;
    // Runs straight after each read, because the payload belongs to the packet just read and the
    // next read replaces it.
    auto take = [&](int type, uint32_t seq) {
        received.push_back({type, reader.Payload()});
        seqs.push_back(seq);
    };
    bool completed = ssh_run_guarded([&] {
        if (delivery == Delivery::Stream) {
            reader.FromHost(wire);
            // Reads exactly as many packets as are expected, since one more blocking read would
            // wait for bytes that never come. Surplus bytes are caught by the check on the input
            // buffer below.
            for (size_t i = 0; i < expected.size(); ++i) {
                uint32_t seq = 0;
                int type = packet_read_with_seq(reader.get(), &seq);
                take(type, seq);
            }
            return;
        }
        // The sizes are used in turn: single bytes and threes split length fields and blocks,
        // while 4096 can complete several packets at once.
        const size_t pieces[] = {1, 7, 13, 100, 4096, 3};
        size_t at = 0;
        for (size_t round = 0; at < wire.size(); ++round) {
            size_t n = std::min(pieces[round % 6], wire.size() - at);
            packet_feed_input(reader.get(), wire.data() + at, static_cast<uint32_t>(n));
            at += n;
            uint32_t seq = 0;
            // Polls until 0, because one piece may have completed more than one packet. Polling
            // once per piece could leave whole packets unread after the last piece.
            while (int type = packet_poll_with_seq(reader.get(), &seq))
                take(type, seq);
        }
    });
    // Comes first so that a session that ended early is reported with its own error text and not
    // as a wrong count.
    ASSERT_TRUE(completed) << label << ": " << reader->error_text;
    // Has to hold before the loop, which indexes both lists by the expected count.
    ASSERT_EQ(received.size(), expected.size()) << label;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(received[i].type, expected[i].type) << label << " message " << i;
        EXPECT_EQ(received[i].data, expected[i].data) << label << " message " << i;
        if (firstSeq >= 0) {
            EXPECT_EQ(seqs[i], firstSeq + static_cast<int64_t>(i)) << label << " message " << i;
        }
    }
    // Everything on the wire must have been used: a remainder would mean that padding, MAC or
    // length was counted differently by the two ends.
    EXPECT_EQ(buffer_len(&reader->packet.input), 0u) << label;
    EXPECT_LT(reader->state.load(), SSH_STATE_DISCONNECTED) << label;
}

std::vector<const char*> Protocol2Ciphers()
{
    std::vector<const char*> names;
    for (const SshCipherRow* row = cipher_rows; row->name != nullptr; ++row) {
        // Protocol 2 rows share the number SSH_CIPHER_SSH2 and are told apart by name; "none" has
        // its own number and is taken as well. The row with a null name ends the table.
        if (row->number == SSH_CIPHER_SSH2 || row->number == SSH_CIPHER_NONE)
            names.push_back(row->name);
    }
    return names;
}

std::vector<const char*> Macs()
{
    // Starts with null, which stands for a direction without a MAC, so that this is combined with
    // every cipher too.
    std::vector<const char*> names = {nullptr};
    for (const SshMacRow* row = mac_rows; row->name != nullptr; ++row)
        names.push_back(row->name);
    return names;
}

// The framing is checked from both sides against the test's own host end:
// what the client writes is decoded by it, what it frames the client reads.
void CheckAgainstHost(const DirectionSpec& spec, const Bytes& wire, const std::vector<Message>& messages,
                      const std::string& label)
{
    ssh_test::HostDeframer deframer;
    // Decodes one frame only, as everything behind the NEWKEYS is under keys that the deframer
    // does not have yet.
    std::vector<ssh_test::HostDeframer::Frame> frames = deframer.Read2(wire, 1);
    ASSERT_FALSE(frames.empty()) << label;
    EXPECT_EQ(frames[0].payload, Bytes{SSH2_MSG_NEWKEYS}) << label;
    // The rest went out under the new keys: decode it again with them.
    size_t plainLength = 4 + frames[0].length;
    // The same deframer carries on with the new keys, because sequence numbers, and the MACs made
    // from them, count on from the NEWKEYS. That frame has no MAC, so its size is the 4-byte
    // length field plus its value: 4 + 12 = 16.
    deframer.Key(spec);
    frames = deframer.Read2(Bytes(wire.begin() + static_cast<long>(plainLength), wire.end()));
    // The NEWKEYS was decoded apart, so frame i belongs to message i + 1 from here on.
    ASSERT_EQ(frames.size() + 1, messages.size()) << label;
    for (size_t i = 0; i < frames.size(); ++i) {
        Bytes expected = messages[i + 1].data;
        expected.insert(expected.begin(), static_cast<uint8_t>(messages[i + 1].type));
        EXPECT_EQ(frames[i].payload, expected) << label << " message " << i + 1;
    }

    ssh_test::HostFramer host;
    // NEWKEYS is framed before the host takes the keys, matching the reader, which switches after
    // reading it.
    Bytes framed = host.Packet2(SSH2_MSG_NEWKEYS);
    host.Key(spec);
    for (size_t i = 1; i < messages.size(); ++i) {
        Bytes more = host.Packet2(messages[i].type, messages[i].data);
        framed.insert(framed.end(), more.begin(), more.end());
    }
    PacketSession reader(Protocol::Ssh2);
    reader.host.level = 0;
    reader.LeaveKeys(SSH_KEYS_RECEIVE, spec);
    ExpectMessages(reader, framed, messages, 0, Delivery::Stream, label + " from the host");
}

TEST(SshPacketRoundTripTest, Protocol2EveryCipherMacAndCompression)
{
    const std::vector<const char*> ciphers = Protocol2Ciphers();
    // Pins the number of ciphers, so that a lost table row fails here instead of quietly shrinking
    // the test.
    ASSERT_EQ(ciphers.size(), 14u);
    // Numbers the runs; both the key seed and the way of delivery are derived from it.
    int combination = 0;
    for (const char* cipher : ciphers) {
        for (const char* mac : Macs()) {
            for (bool zlib : {false, true}) {
                ++combination;
                std::string label = std::string(cipher) + "/" + (mac ? mac : "no MAC") + (zlib ? "/zlib" : "");
                PacketSession writer(Protocol::Ssh2);
                PacketSession reader(Protocol::Ssh2);
                writer.host.level = 0;
                reader.host.level = 0;
                ASSERT_TRUE(cipher_available(writer.get(), cipher_find_name(cipher))) << label;
                DirectionSpec spec;
                spec.cipher = cipher;
                spec.mac = mac;
                spec.zlib = zlib;
                spec.seed = static_cast<uint8_t>(combination);
                // Both ends get the same spec, one for sending and one for receiving, so their
                // keys match without a key exchange.
                writer.LeaveKeys(SSH_KEYS_SEND, spec);
                reader.LeaveKeys(SSH_KEYS_RECEIVE, spec);

                std::vector<Message> messages = Messages(SSH2_MSG_CHANNEL_DATA, SSH2_MSG_CHANNEL_EOF);
                // Has to be the first message: it is what makes both ends switch to the keys left
                // for them. It takes sequence number 0.
                messages.insert(messages.begin(), Message{SSH2_MSG_NEWKEYS, Bytes()});
                bool sent = ssh_run_guarded([&] {
                    for (const Message& message : messages)
                        writer.Send(message.type, message.data);
                });
                ASSERT_TRUE(sent) << label << ": " << writer->error_text;
                Bytes wire = writer.TakeWire();
                bool enciphered = std::string(cipher) != "none";
                // Asked only of real ciphers, since "none" leaves the marker readable.
                EXPECT_FALSE(enciphered && Contains(wire, kMarker)) << label;
                // Compression is the innermost loop and has two values, so odd numbers are the
                // uncompressed runs, read from the stream, and even ones the compressed runs, fed
                // in pieces. Reordering the loops changes this pairing.
                Delivery delivery = combination % 2 ? Delivery::Stream : Delivery::Pieces;
                ExpectMessages(reader, wire, messages, 0, delivery, label);
                // The 15 messages and the NEWKEYS make 16, and the number counts from 0, so the
                // next one to use equals the number sent.
                EXPECT_EQ(writer->packet.send.seqnr, messages.size()) << label;
                CheckAgainstHost(spec, wire, messages, label);
            }
        }
    }
}

// Keys of a second exchange take effect at the second NEWKEYS of each side;
// sequence numbers run on across it.
TEST(SshPacketRoundTripTest, Protocol2NewKeysReplaceOldOnes)
{
    PacketSession writer(Protocol::Ssh2);
    PacketSession reader(Protocol::Ssh2);
    // The two sets differ in cipher, MAC and compression, so a reader that kept any part of the
    // first set would fail on the second.
    const DirectionSpec specs[] = {{"aes128-cbc", "hmac-sha1", false, 3}, {"arcfour256", "hmac-md5-96", true, 9}};
    uint32_t seq = 0;
    for (const DirectionSpec& spec : specs) {
        writer.LeaveKeys(SSH_KEYS_SEND, spec);
        reader.LeaveKeys(SSH_KEYS_RECEIVE, spec);
        // The second round's NEWKEYS still travels under the first keys; only the data packet
        // after it uses the new ones.
        std::vector<Message> messages = {{SSH2_MSG_NEWKEYS, Bytes()},
                                         {SSH2_MSG_CHANNEL_DATA, RandomBytes(300, spec.seed)}};
        ASSERT_TRUE(ssh_run_guarded([&] {
            for (const Message& message : messages)
                writer.Send(message.type, message.data);
        }));
        ExpectMessages(reader, writer.TakeWire(), messages, seq, Delivery::Stream, spec.cipher);
        // Two packets per round: the first round has numbers 0 and 1, the second 2 and 3.
        seq += 2;
    }
    EXPECT_TRUE(writer.host.Logged("set_newkeys: rekeying"));
    EXPECT_TRUE(reader.host.Logged("set_newkeys: rekeying"));
    EXPECT_STREQ(reader->packet.receive_keys->enc.name, "arcfour256");
    // This counter starts afresh with new keys and has seen just the data packet after the second
    // NEWKEYS, while the sequence number below has run on to 4.
    EXPECT_EQ(reader->packet.receive.packets, 1u);
    EXPECT_EQ(reader->packet.receive.seqnr, 4u);
}

TEST(SshPacketRoundTripTest, Protocol1EveryCipherAndCompression)
{
    Bytes sessionKey(32);
    ssh_test::FillKey(sessionKey.data(), 32, 77);
    int combination = 0;
    for (int number : {SSH_CIPHER_NONE, SSH_CIPHER_DES, SSH_CIPHER_3DES, SSH_CIPHER_BLOWFISH}) {
        for (bool zlib : {false, true}) {
            ++combination;
            std::string label = std::string(cipher_name_of(number)) + (zlib ? "/zlib" : "");
            PacketSession writer(Protocol::Ssh1);
            PacketSession reader(Protocol::Ssh1);
            writer.host.level = 0;
            reader.host.level = 0;
            ASSERT_TRUE(ssh_run_guarded([&] {
                // Keys and compression start on both ends before any packet, as protocol 1 has no
                // NEWKEYS here; the entire list therefore travels under them.
                for (PacketSession* session : {&writer, &reader}) {
                    packet_set_encryption_key(session->get(), sessionKey.data(), 32, number);
                    if (zlib)
                        packet_compression_begin(session->get(), 6);
                }
            })) << label;
            std::vector<Message> messages = Messages(17, SSH_SMSG_SUCCESS);
            ASSERT_TRUE(ssh_run_guarded([&] {
                for (const Message& message : messages)
                    writer.Send(message.type, message.data);
            })) << label << ": " << writer->error_text;
            Bytes wire = writer.TakeWire();
            EXPECT_FALSE(number != SSH_CIPHER_NONE && Contains(wire, kMarker)) << label;
            // -1 turns off the comparison of sequence numbers. As in the protocol 2 test, the
            // uncompressed runs use the stream and the compressed ones the pieces.
            ExpectMessages(reader, wire, messages, -1, combination % 2 ? Delivery::Stream : Delivery::Pieces, label);
        }
    }
}

// The largest packets each protocol accepts pass whole.
TEST(SshPacketRoundTripTest, LargestPacketsPass)
{
    {
        PacketSession writer(Protocol::Ssh2);
        PacketSession reader(Protocol::Ssh2);
        // Length field 0x3FFFC: 4 + 0x3FFFC is a whole number of blocks.
        Bytes data = RandomBytes(0x3FFFC - 1 - 1 - 4, 5);
        std::vector<Message> messages = {{SSH2_MSG_CHANNEL_DATA, data}};
        ASSERT_TRUE(ssh_run_guarded([&] { writer.Send(SSH2_MSG_CHANNEL_DATA, data); }));
        Bytes wire = writer.TakeWire();
        // The length counts 1 byte of padding count, 1 of type, the data and 4 of padding. The
        // next length that fills whole blocks would be 0x40004, above the limit of 0x40000, so
        // this is the largest.
        ASSERT_EQ(read_be32(wire.data()), 0x3FFFCu);
        ExpectMessages(reader, wire, messages, 0, Delivery::Stream, "protocol 2");
    }
    {
        PacketSession writer(Protocol::Ssh1);
        PacketSession reader(Protocol::Ssh1);
        // Protocol 1 counts the type, the data and the 4 check bytes but not the padding, so the
        // length can reach the limit of 0x40000 itself. No key is set: under a cipher this length
        // ends in the attack detector's error instead.
        Bytes data = RandomBytes(0x40000 - 4 - 1, 6);
        std::vector<Message> messages = {{17, data}};
        ASSERT_TRUE(ssh_run_guarded([&] { writer.Send(17, data); }));
        Bytes wire = writer.TakeWire();
        ASSERT_EQ(read_be32(wire.data()), 0x40000u);
        ExpectMessages(reader, wire, messages, -1, Delivery::Stream, "protocol 1");
    }
}

}  // namespace
