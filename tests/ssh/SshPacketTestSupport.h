#pragma once
// Sessions with a packet layer for the packet tests: a client whose packet
// layer is set up for one protocol, keys made from a seed for a chosen
// cipher, MAC and compression, and a host-side framer that builds packets
// byte by byte (correct ones, and ones broken in exactly one field) with
// the cipher and MAC modules but without the packet layer.
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "SshTestSession.h"
#include "ssh/SshAlloc.h"
#include "ssh/transport/SshCipher.h"
#include "ssh/transport/SshCrc32.h"
#include "ssh/transport/SshDirectionKeys.h"
#include "ssh/transport/SshMac.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/SshUtil.h"

namespace ssh_test {

using Bytes = std::vector<uint8_t>;

enum class Protocol { Ssh1, Ssh2 };

inline Bytes BytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

inline void PutBe32(Bytes& bytes, uint32_t value)
{
    uint8_t word[4];
    write_be32(word, value);
    bytes.insert(bytes.end(), word, word + 4);
}

// Deterministic key material: the same seed gives both ends the same keys.
inline void FillKey(uint8_t* bytes, uint32_t n, uint8_t seed)
{
    for (uint32_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 37 + (i >> 3));
}

// The algorithms of one direction; a null MAC means none.
struct DirectionSpec {
    const char* cipher = "none";
    const char* mac = nullptr;
    bool zlib = false;
    uint8_t seed = 1;
};

// A DirectionKeys record as the key exchange would leave it.
inline DirectionKeys* MakeKeys(SSHVars* ctx, const DirectionSpec& spec)
{
    DirectionKeys* keys = direction_keys_new(ctx);
    const SshCipherRow* row = cipher_find_name(spec.cipher);
    keys->enc.name = xstrdup(ctx, spec.cipher);
    keys->enc.cipher = row;
    keys->enc.key_len = row->key_length;
    keys->enc.block_size = row->block_size;
    keys->enc.key = static_cast<uint8_t*>(xmalloc(ctx, row->key_length + 1));
    FillKey(keys->enc.key, row->key_length, spec.seed);
    keys->enc.iv = static_cast<uint8_t*>(xmalloc(ctx, row->block_size));
    FillKey(keys->enc.iv, row->block_size, static_cast<uint8_t>(spec.seed + 100));
    if (spec.mac != nullptr) {
        mac_init(ctx, &keys->mac, spec.mac);
        keys->mac.name = xstrdup(ctx, spec.mac);
        keys->mac.key = static_cast<uint8_t*>(xmalloc(ctx, keys->mac.key_len));
        FillKey(keys->mac.key, keys->mac.key_len, static_cast<uint8_t>(spec.seed + 200));
    }
    keys->comp.type = spec.zlib ? SSH_COMP_ZLIB : SSH_COMP_NONE;
    keys->comp.name = xstrdup(ctx, spec.zlib ? "zlib" : "none");
    return keys;
}

// A client session with its packet layer set up for one protocol; the
// packet layer is closed before the context is released, as the SSH
// control does.
class PacketSession : public TestSession {
public:
    explicit PacketSession(Protocol protocol = Protocol::Ssh2)
    {
        if (protocol == Protocol::Ssh2)
            get()->proto20_mode = 1;
        packet_set_connection(get());
    }
    ~PacketSession() { packet_teardown(get()); }

    // Leaves keys for the direction, as the key exchange does before NEWKEYS.
    void LeaveKeys(int mode, const DirectionSpec& spec) { kex_put_keys(get(), mode, MakeKeys(get(), spec)); }

    // Sends a message of type with the payload bytes after the type.
    void Send(int type, const Bytes& payload)
    {
        packet_start(get(), type);
        if (!payload.empty())
            packet_add_raw(get(), payload.data(), static_cast<uint32_t>(payload.size()));
        packet_send(get());
    }

    // Takes what the session wrote for the host.
    Bytes TakeWire()
    {
        packet_flush_all(get());
        SshBuffer& out = Stream(SSH_STREAM_CONNECTION_OUT);
        Bytes bytes(buffer_data(&out), buffer_data(&out) + buffer_len(&out));
        buffer_reset(&out);
        return bytes;
    }

    // Puts bytes from the host into connection_in.
    void FromHost(const Bytes& bytes)
    {
        if (!bytes.empty())
            buffer_add(get(), &Stream(SSH_STREAM_CONNECTION_IN), bytes.data(), static_cast<uint32_t>(bytes.size()));
    }

    // What the session wrote for the host, without flushing (after a
    // disconnect the packet layer is closed).
    Bytes Written()
    {
        SshBuffer& out = Stream(SSH_STREAM_CONNECTION_OUT);
        return Bytes(buffer_data(&out), buffer_data(&out) + buffer_len(&out));
    }

    Bytes Payload()
    {
        uint32_t length = 0;
        const uint8_t* rest = packet_take_raw(get(), &length);
        return Bytes(rest, rest + length);
    }
};

// One direction of the host end: a cipher and a MAC keyed from a spec the
// way MakeKeys keys the client, with the packet sequence number.
class HostDirection {
public:
    explicit HostDirection(int mode) : m_mode(mode)
    {
        static const uint8_t noKey[1] = {0};
        cipher_init(get(), &m_state, cipher_find_name("none"), noKey, 0, nullptr, 0, m_mode);
    }
    ~HostDirection()
    {
        cipher_cleanup(get(), &m_state);
        mac_clear(&m_mac);
    }
    HostDirection(const HostDirection&) = delete;
    HostDirection& operator=(const HostDirection&) = delete;

    SSHVars* get() const { return m_session.get(); }

    // Protocol 2 cipher and MAC of the case.
    void KeyCipherAndMac(const DirectionSpec& spec)
    {
        const SshCipherRow* row = cipher_find_name(spec.cipher);
        Bytes key(row->key_length + 1), iv(row->block_size);
        FillKey(key.data(), row->key_length, spec.seed);
        FillKey(iv.data(), row->block_size, static_cast<uint8_t>(spec.seed + 100));
        cipher_init(get(), &m_state, row, key.data(), row->key_length, iv.data(), row->block_size, m_mode);
        m_block = row->block_size;
        m_keyed = row->number != SSH_CIPHER_NONE;
        mac_clear(&m_mac);
        m_mac = SshMac();
        m_macKey.clear();
        if (spec.mac != nullptr) {
            mac_init(get(), &m_mac, spec.mac);
            m_macKey.resize(m_mac.key_len);
            FillKey(m_macKey.data(), m_mac.key_len, static_cast<uint8_t>(spec.seed + 200));
            m_mac.key = m_macKey.data();
            m_mac.enabled = 1;
        }
    }

    // Protocol 1 session key for the cipher number.
    void Key1(int number, const Bytes& key)
    {
        cipher_init(get(), &m_state, cipher_find_number(number), key.data(), static_cast<uint32_t>(key.size()), nullptr,
                    0, m_mode);
        m_keyed = number != SSH_CIPHER_NONE;
    }

    uint32_t Sequence() const { return m_seq; }
    void SetSequence(uint32_t seq) { m_seq = seq; }
    bool Keyed() const { return m_keyed; }

protected:
    TestSession m_session;
    int m_mode;
    CipherState m_state{};
    SshMac m_mac{};
    Bytes m_macKey;
    uint32_t m_block = 8;
    uint32_t m_seq = 0;
    bool m_keyed = false;
};

// Builds the packets a host sends, field by field, so that a test can break
// any one of them. Keyed like the client's receiving direction when given
// the same spec.
class HostFramer : public HostDirection {
public:
    HostFramer() : HostDirection(CIPHER_ENCRYPT) {}
    ~HostFramer()
    {
        if (m_deflating)
            deflateEnd(&m_deflate);
    }

    // Protocol 2 keys of the case (cipher, MAC, compression).
    void Key(const DirectionSpec& spec)
    {
        KeyCipherAndMac(spec);
        m_compress = spec.zlib;
    }

    // Protocol 1 compression of every packet from now on.
    void Compress1() { m_compress1 = true; }

    // zlib's own compression of the payload, flushed per packet (protocol 1
    // compression, or protocol 2 after Key with zlib).
    Bytes Deflate(const Bytes& payload)
    {
        if (!m_deflating) {
            m_deflate = z_stream{};
            deflateInit(&m_deflate, 6);
            m_deflating = true;
        }
        Bytes out;
        m_deflate.next_in = const_cast<Bytef*>(payload.data());
        m_deflate.avail_in = static_cast<uInt>(payload.size());
        do {
            uint8_t area[4096];
            m_deflate.next_out = area;
            m_deflate.avail_out = sizeof area;
            deflate(&m_deflate, Z_PARTIAL_FLUSH);
            out.insert(out.end(), area, area + sizeof area - m_deflate.avail_out);
        } while (m_deflate.avail_out == 0);
        return out;
    }

    // The fields of one protocol 2 packet; -1 means "as a correct packet has it".
    struct Fields2 {
        Bytes payload;            // type byte and data, before compression
        int padding = -1;         // padding-length byte and that many bytes
        int padByte = -1;         // the padding-length byte alone
        int64_t length = -1;      // the length field
        bool corruptMac = false;  // one bit of the MAC flipped
        bool rawPayload = false;  // payload is sent as it is, even when compressing
    };

    Bytes Frame2(const Fields2& fields)
    {
        Bytes body = fields.payload;
        if (m_compress && !fields.rawPayload)
            body = Deflate(fields.payload);
        uint32_t block = m_block;
        uint32_t unpadded = 5 + static_cast<uint32_t>(body.size());
        uint32_t padding = block - unpadded % block;
        if (padding < 4)
            padding += block;
        if (fields.padding >= 0)
            padding = static_cast<uint32_t>(fields.padding);
        Bytes plain;
        uint32_t length = fields.length >= 0 ? static_cast<uint32_t>(fields.length) : unpadded + padding - 4;
        PutBe32(plain, length);
        plain.push_back(static_cast<uint8_t>(fields.padByte >= 0 ? fields.padByte : static_cast<int>(padding)));
        plain.insert(plain.end(), body.begin(), body.end());
        plain.insert(plain.end(), padding, 0x5C);
        // A length field that lies still needs whole blocks for the cipher.
        while (plain.size() % block != 0)
            plain.push_back(0);
        Bytes wire(plain.size());
        cipher_encrypt(get(), &m_state, wire.data(), plain.data(), static_cast<uint32_t>(plain.size()));
        if (m_mac.enabled) {
            const uint8_t* mac = mac_compute(get(), &m_mac, m_seq, plain.data(), static_cast<uint32_t>(plain.size()));
            size_t at = wire.size();
            wire.insert(wire.end(), mac, mac + m_mac.mac_len);
            if (fields.corruptMac)
                wire[at] ^= 0x01;
        }
        ++m_seq;
        return wire;
    }

    Bytes Packet2(int type, const Bytes& data = Bytes())
    {
        Fields2 fields;
        fields.payload.push_back(static_cast<uint8_t>(type));
        fields.payload.insert(fields.payload.end(), data.begin(), data.end());
        return Frame2(fields);
    }

    // The fields of one protocol 1 packet.
    struct Fields1 {
        Bytes payload;            // type byte and data (compressed when compress is set)
        int64_t length = -1;      // the length field
        bool corruptCrc = false;  // one bit of the CRC flipped
        bool compress = false;    // compressed even without Compress1
    };

    Bytes Frame1(const Fields1& fields)
    {
        Bytes body = fields.compress || m_compress1 ? Deflate(fields.payload) : fields.payload;
        uint32_t length = static_cast<uint32_t>(body.size()) + 4;
        uint32_t padding = 8 - length % 8;
        Bytes plain(padding, 0);
        for (uint32_t i = 0; i < padding; ++i)
            plain[i] = static_cast<uint8_t>(0x31 * (i + 1));
        plain.insert(plain.end(), body.begin(), body.end());
        uint32_t crc = crc32_compute(plain.data(), plain.size());
        if (fields.corruptCrc)
            crc ^= 0x80;
        PutBe32(plain, crc);
        Bytes wire;
        PutBe32(wire, fields.length >= 0 ? static_cast<uint32_t>(fields.length) : length);
        size_t at = wire.size();
        wire.resize(at + plain.size());
        cipher_encrypt(get(), &m_state, wire.data() + at, plain.data(), static_cast<uint32_t>(plain.size()));
        return wire;
    }

    Bytes Packet1(int type, const Bytes& data = Bytes())
    {
        Fields1 fields;
        fields.payload.push_back(static_cast<uint8_t>(type));
        fields.payload.insert(fields.payload.end(), data.begin(), data.end());
        return Frame1(fields);
    }

private:
    bool m_compress = false;
    bool m_compress1 = false;
    bool m_deflating = false;
    z_stream m_deflate{};
};

// Reads what a client sent, as the host would: deciphers, checks every
// packet's framing and MAC with the cipher and MAC modules, and inflates
// with zlib itself. A framing fault fails the calling test.
class HostDeframer : public HostDirection {
public:
    struct Frame {
        uint32_t length = 0;
        uint32_t padLength = 0;
        Bytes payload;  // type and data, inflated
        Bytes padding;
    };

    HostDeframer() : HostDirection(CIPHER_DECRYPT) {}
    ~HostDeframer()
    {
        if (m_inflating)
            inflateEnd(&m_inflate);
    }

    void Key(const DirectionSpec& spec)
    {
        KeyCipherAndMac(spec);
        if (spec.zlib && !m_inflating) {
            m_inflate = z_stream{};
            inflateInit(&m_inflate);
            m_inflating = true;
        }
        m_zlib = spec.zlib;
    }

    // Decodes the protocol 2 packets of the wire, at most maxFrames.
    std::vector<Frame> Read2(const Bytes& wire, size_t maxFrames = SIZE_MAX)
    {
        std::vector<Frame> frames;
        size_t at = 0;
        while (at < wire.size() && frames.size() < maxFrames) {
            if (at + m_block > wire.size()) {
                ADD_FAILURE() << "partial first block at " << at;
                break;
            }
            Bytes plain(m_block);
            cipher_encrypt(get(), &m_state, plain.data(), &wire[at], m_block);
            Frame frame;
            frame.length = read_be32(plain.data());
            size_t total = 4 + static_cast<size_t>(frame.length);
            size_t macLength = m_mac.enabled ? m_mac.mac_len : 0;
            if (total % m_block != 0 || total < m_block || at + total + macLength > wire.size()) {
                ADD_FAILURE() << "bad packet length " << frame.length << " at " << at;
                break;
            }
            plain.resize(total);
            cipher_encrypt(get(), &m_state, plain.data() + m_block, &wire[at + m_block],
                           static_cast<uint32_t>(total - m_block));
            if (macLength != 0) {
                const uint8_t* mac = mac_compute(get(), &m_mac, m_seq, plain.data(), static_cast<uint32_t>(total));
                EXPECT_EQ(Bytes(mac, mac + macLength), Bytes(&wire[at + total], &wire[at + total] + macLength))
                    << "MAC of packet " << m_seq;
            }
            frame.padLength = plain[4];
            EXPECT_GE(frame.padLength, 4u);
            EXPECT_LE(frame.padLength + 5, total);
            Bytes body(plain.begin() + 5, plain.begin() + static_cast<long>(total - frame.padLength));
            frame.padding.assign(plain.begin() + static_cast<long>(total - frame.padLength), plain.end());
            frame.payload = m_zlib ? Inflate(body) : body;
            frames.push_back(frame);
            at += total + macLength;
            ++m_seq;
        }
        return frames;
    }

private:
    Bytes Inflate(const Bytes& body)
    {
        Bytes out;
        m_inflate.next_in = const_cast<Bytef*>(body.data());
        m_inflate.avail_in = static_cast<uInt>(body.size());
        for (int round = 0; round < 1000; ++round) {
            uint8_t area[4096];
            m_inflate.next_out = area;
            m_inflate.avail_out = sizeof area;
            int status = inflate(&m_inflate, Z_PARTIAL_FLUSH);
            out.insert(out.end(), area, area + sizeof area - m_inflate.avail_out);
            if (status != Z_OK)
                break;
        }
        return out;
    }

    bool m_zlib = false;
    bool m_inflating = false;
    z_stream m_inflate{};
};

// One protocol 2 message decoded from the plaintext framing of a session
// without send keys (what it sends before NEWKEYS, or its DISCONNECT).
struct PlainMessage {
    int type = -1;
    Bytes data;
    uint32_t padding = 0;
};

inline std::vector<PlainMessage> ParsePlain2(const Bytes& wire)
{
    std::vector<PlainMessage> messages;
    size_t at = 0;
    while (at + 5 <= wire.size()) {
        uint32_t length = read_be32(&wire[at]);
        if (at + 4 + length > wire.size() || length < 2)
            break;
        PlainMessage message;
        message.padding = wire[at + 4];
        message.type = wire[at + 5];
        message.data.assign(wire.begin() + static_cast<long>(at) + 6,
                            wire.begin() + static_cast<long>(at + 4 + length - message.padding));
        messages.push_back(message);
        at += 4 + length;
    }
    return messages;
}

inline std::vector<PlainMessage> ParsePlain1(const Bytes& wire)
{
    std::vector<PlainMessage> messages;
    size_t at = 0;
    while (at + 4 <= wire.size()) {
        uint32_t length = read_be32(&wire[at]);
        uint32_t padding = 8 - length % 8;
        if (length < 5 || at + 4 + padding + length > wire.size())
            break;
        PlainMessage message;
        message.padding = padding;
        size_t body = at + 4 + padding;
        message.type = wire[body];
        message.data.assign(wire.begin() + static_cast<long>(body) + 1,
                            wire.begin() + static_cast<long>(body + length - 4));
        messages.push_back(message);
        at += 4 + padding + length;
    }
    return messages;
}

// The reason text of a DISCONNECT's data (protocol 2: after the reason code).
inline std::string DisconnectReason(const PlainMessage& message, Protocol protocol)
{
    size_t at = protocol == Protocol::Ssh2 ? 4 : 0;
    if (message.data.size() < at + 4)
        return "";
    uint32_t length = read_be32(&message.data[at]);
    if (message.data.size() < at + 4 + length)
        return "";
    return std::string(message.data.begin() + static_cast<long>(at) + 4,
                       message.data.begin() + static_cast<long>(at + 4 + length));
}

}  // namespace ssh_test
