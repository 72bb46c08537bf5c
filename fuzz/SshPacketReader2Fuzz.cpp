// libFuzzer target: the SSH protocol 2 packet reader. The first byte picks
// the receive keys (none, or a cipher, MAC and compression) and whether the
// rest is raw host bytes or plaintext packets; the second byte the size of
// the pieces in which the bytes arrive. Plaintext chunks (a padding-length
// byte, payload and padding) get their length field and are enciphered and
// authenticated by a host end with the same keys, so the checks behind the
// MAC run on the fuzzer's bytes. Every type handed out is one the caller may
// see; every refusal ends the session with a packet-layer code; nothing is
// read outside a buffer.
#include "SshPacketFuzzSession.h"

namespace {

using ssh_fuzz::Bytes;

const char* const kCiphers[] = {"none", "aes128-ctr", "aes256-cbc", "3des-cbc", "arcfour128", "blowfish-cbc"};
const char* const kMacs[] = {nullptr, "hmac-sha1", "hmac-md5-96"};
constexpr uint8_t kSeed = 9;

bool CallerType(int type)
{
    // 1 to 4 are the transport messages the reader handles itself; 0 and
    // 192 and up are refused.
    return type > 4 && type < 192;
}

Bytes Frame(ssh_fuzz::HostEnd& host, const std::vector<Bytes>& chunks)
{
    Bytes wire;
    for (const Bytes& chunk : chunks) {
        Bytes plain(4);
        plain.insert(plain.end(), chunk.begin(), chunk.end());
        while (plain.size() % host.Block() != 0 || plain.size() < 2 * host.Block())
            plain.push_back(0);
        write_be32(plain.data(), static_cast<uint32_t>(plain.size() - 4));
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
    bool keyed = (mode & 1) != 0;
    bool framed = (mode & 2) != 0;
    bool zlib = (mode & 4) != 0;
    const SshCipherRow* row = cipher_find_name(kCiphers[(mode >> 3) % 6]);
    const char* mac = kMacs[(mode >> 6) % 3];

    ssh_fuzz::Session reader(true);
    if (keyed)
        reader.KeyReceive(row, mac, zlib, kSeed);
    if (!framed) {
        reader.Feed(data + 2, size - 2, piece, CallerType);
        return 0;
    }
    ssh_fuzz::HostEnd host;
    if (keyed)
        host.Key2(row, mac, kSeed);
    Bytes wire = Frame(host, ssh_fuzz::Chunks(data + 2, size - 2));
    reader.Feed(wire.data(), wire.size(), piece, CallerType);
    return 0;
}
