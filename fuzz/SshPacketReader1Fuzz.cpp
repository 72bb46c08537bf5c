// libFuzzer target: the SSH protocol 1 packet reader. The first byte picks
// the session cipher (none, des, 3des, blowfish), compression, whether the
// rest is raw host bytes (for a cipher: cipher text, where the attack
// detector looks first) or plaintext packets, and whether their CRC is
// right; the second byte the size of the pieces in which the bytes arrive.
// Plaintext chunks (type and payload, or compressed data) get length,
// padding and CRC and are enciphered by a host end with the same key. Every
// type handed out is one the caller may see; every refusal ends the session
// with a packet-layer code; nothing is read outside a buffer.
#include "SshPacketFuzzSession.h"

namespace {

using ssh_fuzz::Bytes;

const int kCiphers[] = {SSH_CIPHER_NONE, SSH_CIPHER_DES, SSH_CIPHER_3DES, SSH_CIPHER_BLOWFISH};

bool CallerType(int type)
{
    // DISCONNECT, IGNORE and DEBUG are handled by the reader; 0 and 255 are refused.
    return type > 0 && type < 255 && type != 1 && type != 32 && type != 36;
}

Bytes Frame(ssh_fuzz::HostEnd& host, const std::vector<Bytes>& chunks, bool goodCrc)
{
    Bytes wire;
    for (const Bytes& chunk : chunks) {
        uint32_t length = static_cast<uint32_t>(chunk.size()) + 4;
        Bytes plain(8 - length % 8, 0xA5);
        plain.insert(plain.end(), chunk.begin(), chunk.end());
        uint32_t crc = crc32_compute(plain.data(), plain.size()) ^ (goodCrc ? 0u : 1u);
        plain.resize(plain.size() + 4);
        write_be32(plain.data() + plain.size() - 4, crc);
        Bytes lengthField(4);
        write_be32(lengthField.data(), length);
        wire.insert(wire.end(), lengthField.begin(), lengthField.end());
        host.Seal(plain, wire);
    }
    return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    uint8_t mode = data[0];
    size_t piece = 1 + data[1] * 16u;
    int number = kCiphers[mode & 3];
    bool framed = (mode & 4) != 0;
    bool zlib = (mode & 8) != 0;
    bool goodCrc = (mode & 16) == 0;
    uint8_t key[32];
    ssh_fuzz::FillKey(key, sizeof key, 3);

    ssh_fuzz::Session reader(false);
    FUZZ_CHECK(ssh_run_guarded([&] {
        packet_set_encryption_key(reader.get(), key, sizeof key, number);
        if (zlib)
            packet_compression_begin(reader.get(), 6);
    }));
    if (!framed) {
        reader.Feed(data + 2, size - 2, piece, CallerType);
        return 0;
    }
    ssh_fuzz::HostEnd host;
    host.Key(cipher_find_number(number), key, sizeof key, nullptr);
    Bytes wire = Frame(host, ssh_fuzz::Chunks(data + 2, size - 2), goodCrc);
    reader.Feed(wire.data(), wire.size(), piece, CallerType);
    return 0;
}
