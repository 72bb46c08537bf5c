#include "proxy/channels/TcpClearChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "runtime/TcpSocket.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes FromHex(const std::string& hex)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// One case of tests/data/linkcipher_vectors.txt, computed independently of
// this code by tests/tools/linkcipher_vectors.py.
struct Vector {
    std::string name;
    Bytes digest;
    Bytes clientNonce;
    Bytes serverNonce;
    Bytes clientToProxy;  // keystream of the bytes the proxy reads
    Bytes proxyToClient;  // keystream of the bytes the proxy writes
};

std::vector<Vector> LoadVectors()
{
    std::vector<Vector> vectors;
    std::ifstream file(std::string(QUILLARCH_TEST_DATA) + "/linkcipher_vectors.txt");
    std::map<std::string, std::string> fields;
    auto flush = [&] {
        if (fields.empty())
            return;
        vectors.push_back({fields["name"], FromHex(fields["digest"]), FromHex(fields["client_nonce"]),
                           FromHex(fields["server_nonce"]), FromHex(fields["client_to_proxy_stream"]),
                           FromHex(fields["proxy_to_client_stream"])});
        fields.clear();
    };
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#')
            continue;
        size_t equals = line.find('=');
        if (equals != std::string::npos)
            fields[line.substr(0, equals)] = line.substr(equals + 1);
    }
    flush();
    return vectors;
}

Bytes Xor(const Bytes& data, const Bytes& stream, size_t offset = 0)
{
    Bytes out(data.size());
    for (size_t i = 0; i < data.size(); ++i)
        out[i] = data[i] ^ stream[offset + i];
    return out;
}

Bytes Pattern(size_t length, unsigned seed = 7)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>((i * 31 + seed) & 0xFF);
    return bytes;
}

Bytes Slice(const Bytes& bytes, size_t offset, size_t length)
{
    return Bytes(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + length));
}

// A clear channel over one end of a socket pair; the test plays the peer on
// the other end.
class ClearChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        m_channelFd = fds[0];
        m_peer = fds[1];
        channel.reset(CTcpClearChannel::Create(nullptr, new CTcpSocket(fds[0])));
        ASSERT_NE(channel, nullptr);
    }

    void TearDown() override
    {
        channel.reset();
        ClosePeer();
    }

    void ClosePeer()
    {
        if (m_peer >= 0)
            close(m_peer);
        m_peer = -1;
    }

    void Start(const Vector& v)
    {
        ASSERT_EQ(channel->StartEncryption(v.digest.data(), static_cast<int>(v.digest.size()), v.clientNonce.data(),
                                           static_cast<int>(v.clientNonce.size()), v.serverNonce.data(),
                                           static_cast<int>(v.serverNonce.size())),
                  1);
    }

    void PeerSend(const Bytes& bytes)
    {
        size_t sent = 0;
        for (int tries = 0; sent < bytes.size() && tries < 1000; ++tries) {
            ssize_t count = send(m_peer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            ASSERT_GT(count, 0) << strerror(errno);
            sent += static_cast<size_t>(count);
        }
        ASSERT_EQ(sent, bytes.size());
    }

    // Exactly count bytes from the peer's end, each wait bounded to 5 s.
    Bytes PeerReceive(size_t count)
    {
        Bytes bytes;
        unsigned char buffer[4096];
        while (bytes.size() < count) {
            pollfd p{m_peer, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1)
                break;
            size_t want = std::min(sizeof buffer, count - bytes.size());
            ssize_t got = recv(m_peer, buffer, want, 0);
            if (got <= 0)
                break;
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        EXPECT_EQ(bytes.size(), count);
        return bytes;
    }

    // Reads through the channel until count bytes came, at most 1000 reads.
    Bytes ChannelRead(size_t count)
    {
        Bytes bytes;
        char buffer[1500];
        for (int reads = 0; bytes.size() < count && reads < 1000; ++reads) {
            if (channel->WaitReadable(5000) != 1)
                break;
            bool eof = true;
            int got = channel->read(buffer, static_cast<int>(std::min(sizeof buffer, count - bytes.size())), eof);
            EXPECT_FALSE(eof);
            if (got <= 0)
                break;
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        EXPECT_EQ(bytes.size(), count);
        return bytes;
    }

    int ChannelWrite(const Bytes& bytes)
    {
        return channel->write(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
    }

    std::unique_ptr<CTcpClearChannel> channel;
    int m_channelFd = -1;
    int m_peer = -1;
};

TEST_F(ClearChannelTest, TheVectorsAreThere)
{
    std::vector<Vector> vectors = LoadVectors();
    ASSERT_EQ(vectors.size(), 3u);
    EXPECT_EQ(vectors[0].proxyToClient.size(), 20000u);
    for (const Vector& v : vectors) {
        EXPECT_EQ(v.digest.size(), 20u) << v.name;
        EXPECT_EQ(v.clientToProxy.size(), v.proxyToClient.size()) << v.name;
    }
}

TEST_F(ClearChannelTest, WithoutTheCipherBytesPassUnchanged)
{
    EXPECT_EQ(channel->IsEncrypted(), 0);
    EXPECT_EQ(channel->IsReady(), 1);
    EXPECT_EQ(channel->GetSocket(), m_channelFd);
    EXPECT_EQ(channel->WaitWritable(1000), 1);
    EXPECT_EQ(channel->WaitReadable(0), 0);

    Bytes everyByte(256);
    for (int i = 0; i < 256; ++i)
        everyByte[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    EXPECT_EQ(ChannelWrite(everyByte), 256);
    EXPECT_EQ(PeerReceive(256), everyByte);

    PeerSend(everyByte);
    EXPECT_EQ(ChannelRead(256), everyByte);
}

TEST_F(ClearChannelTest, ReadReportsThePeersClose)
{
    ClosePeer();
    char buffer[16];
    bool eof = false;
    EXPECT_EQ(channel->read(buffer, sizeof buffer, eof), 0);
    EXPECT_TRUE(eof);
}

TEST_F(ClearChannelTest, ProcessBytesWithoutTheCipherLeavesTheBytes)
{
    char buffer[8] = "as read";
    bool eof = true;
    EXPECT_EQ(channel->processBytes(buffer, 7, sizeof buffer, eof), -1);
    EXPECT_FALSE(eof);
    EXPECT_STREQ(buffer, "as read");
}

TEST_F(ClearChannelTest, ProcessBytesOfNothingIsEndOfFileEncryptedOrNot)
{
    const Vector v = LoadVectors().at(0);
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "clear");
        if (encrypted)
            Start(v);
        char buffer[4] = "abc";
        bool eof = false;
        EXPECT_EQ(channel->processBytes(buffer, 0, sizeof buffer, eof), -1);
        EXPECT_TRUE(eof);
        EXPECT_STREQ(buffer, "abc");
    }
    // The empty call consumed no keystream.
    Bytes cipher = Xor(Pattern(10), v.clientToProxy);
    bool eof = true;
    EXPECT_EQ(channel->processBytes(reinterpret_cast<char*>(cipher.data()), 10, 10, eof), 10);
    EXPECT_FALSE(eof);
    EXPECT_EQ(cipher, Pattern(10));
}

TEST_F(ClearChannelTest, WritesAreEncipheredForTheClient)
{
    for (const Vector& v : LoadVectors()) {
        SCOPED_TRACE(v.name);
        TearDown();
        SetUp();
        Start(v);
        EXPECT_EQ(channel->IsEncrypted(), 1);
        const Bytes plain = Pattern(v.proxyToClient.size());
        Bytes callerCopy = plain;
        EXPECT_EQ(ChannelWrite(callerCopy), static_cast<int>(plain.size()));
        EXPECT_EQ(callerCopy, plain) << "the caller's buffer keeps its plaintext";
        EXPECT_EQ(PeerReceive(plain.size()), Xor(plain, v.proxyToClient));
    }
}

TEST_F(ClearChannelTest, ReadsDecipherWhatTheClientSent)
{
    for (const Vector& v : LoadVectors()) {
        SCOPED_TRACE(v.name);
        TearDown();
        SetUp();
        Start(v);
        const Bytes plain = Pattern(v.clientToProxy.size(), 99);
        PeerSend(Xor(plain, v.clientToProxy));
        EXPECT_EQ(ChannelRead(plain.size()), plain);
    }
}

TEST_F(ClearChannelTest, TheWriteStreamContinuesAcrossWrites)
{
    const Vector v = LoadVectors().at(0);
    Start(v);
    // Pieces around the channel's own chunk size too.
    const size_t pieces[] = {1, 99, 200, 700, 2000, 16384, 616};
    const Bytes plain = Pattern(20000, 3);
    size_t offset = 0;
    for (size_t piece : pieces) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(ChannelWrite(Slice(plain, offset, piece)), static_cast<int>(piece));
        EXPECT_EQ(PeerReceive(piece), Xor(Slice(plain, offset, piece), v.proxyToClient, offset));
        offset += piece;
    }
    EXPECT_EQ(offset, plain.size());
}

TEST_F(ClearChannelTest, ReceivedBytesDecipherAlikeWhicheverWayTheyArriveSplit)
{
    const Vector v = LoadVectors().at(0);
    const std::vector<std::vector<size_t>> splits = {{3000}, {1000, 2000}, {1, 2999}, {1500, 1499, 1}};
    const Bytes plain = Pattern(3000, 11);
    for (const auto& split : splits) {
        SCOPED_TRACE(split.size());
        TearDown();
        SetUp();
        Start(v);
        Bytes data = Xor(plain, v.clientToProxy);
        size_t offset = 0;
        for (size_t piece : split) {
            bool eof = true;
            EXPECT_EQ(channel->processBytes(reinterpret_cast<char*>(data.data() + offset), static_cast<int>(piece),
                                            static_cast<int>(data.size() - offset), eof),
                      static_cast<int>(piece));
            EXPECT_FALSE(eof);
            offset += piece;
        }
        EXPECT_EQ(data, plain);
    }
}

TEST_F(ClearChannelTest, ProcessBytesAndReadShareOneStream)
{
    const Vector v = LoadVectors().at(0);
    Start(v);
    const Bytes plain = Pattern(3000, 5);
    const Bytes cipher = Xor(plain, v.clientToProxy);
    // The first 1000 bytes come in through a completion, the rest through blocking reads.
    Bytes first = Slice(cipher, 0, 1000);
    bool eof = true;
    EXPECT_EQ(channel->processBytes(reinterpret_cast<char*>(first.data()), 1000, 1000, eof), 1000);
    EXPECT_EQ(first, Slice(plain, 0, 1000));
    PeerSend(Slice(cipher, 1000, 2000));
    EXPECT_EQ(ChannelRead(2000), Slice(plain, 1000, 2000));
}

TEST_F(ClearChannelTest, AFailedWriteLeavesTheCallersPlaintext)
{
    const Vector v = LoadVectors().at(1);
    Start(v);
    ClosePeer();
    const Bytes plain = Pattern(200);
    Bytes callerCopy = plain;
    EXPECT_LE(ChannelWrite(callerCopy), 0);
    EXPECT_EQ(callerCopy, plain);
    // The stream is out of step with the peer now: nothing more goes out.
    EXPECT_LE(ChannelWrite(callerCopy), 0);
    EXPECT_EQ(callerCopy, plain);
}

TEST_F(ClearChannelTest, StopEncryptionReturnsToClearBytes)
{
    const Vector v = LoadVectors().at(2);
    Start(v);
    const Bytes plain = Pattern(20);
    EXPECT_EQ(ChannelWrite(plain), 20);
    EXPECT_EQ(PeerReceive(20), Xor(plain, v.proxyToClient));
    EXPECT_EQ(channel->StopEncryption(), 1);
    EXPECT_EQ(channel->IsEncrypted(), 0);
    EXPECT_EQ(ChannelWrite(plain), 20);
    EXPECT_EQ(PeerReceive(20), plain);
}

TEST_F(ClearChannelTest, StartEncryptionRefusesMissingKeyMaterial)
{
    const unsigned char nonce[8] = {};
    EXPECT_EQ(channel->StartEncryption(nullptr, 20, nonce, 8, nonce, 8), 0);
    EXPECT_EQ(channel->StartEncryption(nonce, -1, nonce, 8, nonce, 8), 0);
    EXPECT_EQ(channel->IsEncrypted(), 0);
    const Bytes plain = Pattern(5);
    EXPECT_EQ(ChannelWrite(plain), 5);
    EXPECT_EQ(PeerReceive(5), plain);
}

TEST(CryptoLibraryTest, Rc4ComesFromThePrivateContext)
{
    ASSERT_NE(CryptoLibraryContext(), nullptr);
    EvpCipherPtr rc4 = FetchLegacyCipher("RC4");
    ASSERT_NE(rc4, nullptr);
    EXPECT_EQ(EVP_CIPHER_get_block_size(rc4.get()), 1);
    // The default context, used by TLS, stays without the legacy provider.
    EvpCipherPtr fromDefault(EVP_CIPHER_fetch(nullptr, "RC4", nullptr));
    EXPECT_EQ(fromDefault, nullptr);
    EXPECT_EQ(FetchLegacyCipher("NO-SUCH-CIPHER"), nullptr);
}

TEST(TcpChannelFactoryTest, MakesAClearChannelThatOwnsItsSocket)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::unique_ptr<CTcpChannel> channel(CreateTcpChannel(ChannelKind::Clear, nullptr, new CTcpSocket(fds[0]), nullptr));
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->GetSocket(), fds[0]);
    EXPECT_EQ(channel->StartEncryption(nullptr, 0, nullptr, 0, nullptr, 0), 0);
    channel.reset();
    // Deleting the channel closed its socket: the peer sees the end.
    char byte;
    pollfd p{fds[1], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(recv(fds[1], &byte, 1, 0), 0);
    close(fds[1]);
}

}  // namespace
