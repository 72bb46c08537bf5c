/*
 * Checks the clear channel over one end of a Unix socket pair, with and without its link cipher,
 * while the test itself plays the peer on the other end. Expected cipher bytes come from a vectors
 * file: the tests XOR a plaintext pattern with the stored keystream and compare the result with
 * what crossed the socket. The basic fixture covers blocking reads and writes and the in-place
 * deciphering of received bytes. A derived fixture shrinks the send buffer so that non-blocking
 * writes are cut short, and collects what the peer read for one comparison of order and content.
 * Reading and writing have separate keystreams that start at byte 0 when encryption starts, so the
 * position in the stream matters in nearly every cipher check.
 */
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

// Takes two digits at a time, so "0aff" gives the bytes 10 and 255. A single digit left over at
// the end is dropped, and std::stoi throws on a pair that does not start like a number.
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
    // The digest and the two nonces are the key material that Start passes to StartEncryption, in
    // this order.
    Bytes digest;
    Bytes clientNonce;
    Bytes serverNonce;
    Bytes clientToProxy;  // keystream of the bytes the proxy reads
    Bytes proxyToClient;  // keystream of the bytes the proxy writes
};

// The number of cases in the vectors file.
constexpr size_t kVectorCount = 3;

// Reads name=value lines, with a blank line closing a case and # starting a comment line. A file
// that cannot be opened gives an empty list, on which the tests' at() calls throw
// std::out_of_range.
std::vector<Vector> LoadVectors()
{
    std::vector<Vector> vectors;
    std::ifstream file(std::string(QUILLARCH_TEST_DATA) + "/linkcipher_vectors.txt");
    std::map<std::string, std::string> fields;
    // Turns the collected fields into one case. The check for an empty map lets several blank
    // lines in a row, or one at the end of the file, pass without adding an empty case.
    auto flush = [&] {
        if (fields.empty())
            return;
        // operator[] gives an empty string for a field the file does not have, so a misspelt name
        // shows up as an empty byte string and not as an error here.
        vectors.push_back({fields["name"], FromHex(fields["digest"]), FromHex(fields["client_nonce"]),
                           FromHex(fields["server_nonce"]), FromHex(fields["client_to_proxy_stream"]),
                           FromHex(fields["proxy_to_client_stream"])});
        // Without this a field absent from the next case would silently keep the value of this
        // one.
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
        // The split is at the first equals sign; a line without one is ignored.
        size_t equals = line.find('=');
        if (equals != std::string::npos)
            fields[line.substr(0, equals)] = line.substr(equals + 1);
    }
    // The last case needs this when no blank line follows it.
    flush();
    return vectors;
}

// XOR is its own inverse, so the same call enciphers and deciphers. The offset is the position in
// the keystream: 200 bytes at offset 100 use stream bytes 100 to 299. The stream must reach that
// far, as nothing checks it.
Bytes Xor(const Bytes& data, const Bytes& stream, size_t offset = 0)
{
    Bytes out(data.size());
    for (size_t i = 0; i < data.size(); ++i)
        out[i] = data[i] ^ stream[offset + i];
    return out;
}

// Byte i is 31 * i + seed modulo 256: with seed 7 the bytes run 7, 38, 69, and byte 9 is 286 - 256
// = 30. As 31 is odd, 256 neighbouring bytes are all different, so a lost, doubled or swapped byte
// shows in a comparison. Different seeds keep several payloads of one test apart.
Bytes Pattern(size_t length, unsigned seed = 7)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>((i * 31 + seed) & 0xFF);
    return bytes;
}

// The range must lie within the bytes; it is not checked.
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
        // The channel owns the socket from here on, so m_channelFd is just a borrowed number for
        // socket options and polls, and the fixture closes nothing but the peer's end.
        channel.reset(CTcpClearChannel::Create(nullptr, new CTcpSocket(fds[0])));
        ASSERT_NE(channel, nullptr);
    }

    void TearDown() override
    {
        channel.reset();
        ClosePeer();
    }

    // Setting the descriptor to -1 makes a second call harmless: tests close the peer early and
    // TearDown calls this again, when the old number could already belong to another file.
    void ClosePeer()
    {
        if (m_peer >= 0)
            close(m_peer);
        m_peer = -1;
    }

    // Switches on both directions at once, each at the first byte of its keystream. A failed
    // assertion leaves this helper but not the test that called it.
    void Start(const Vector& v)
    {
        ASSERT_EQ(channel->StartEncryption(v.digest.data(), static_cast<int>(v.digest.size()), v.clientNonce.data(),
                                           static_cast<int>(v.clientNonce.size()), v.serverNonce.data(),
                                           static_cast<int>(v.serverNonce.size())),
                  1);
    }

    // The send blocks, and the tests read from the channel after it returns, on the same thread.
    // The bytes therefore have to fit into the socket pair's buffers, or the test would hang.
    void PeerSend(const Bytes& bytes)
    {
        size_t sent = 0;
        for (int tries = 0; sent < bytes.size() && tries < 1000; ++tries) {
            // MSG_NOSIGNAL turns a write to a closed socket into an error return; without it
            // SIGPIPE would end the test program.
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
            // Asking for no more than is missing leaves later bytes in the socket for the next
            // call, which the tests that check one piece after another rely on.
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
            // Starts as true so that the check below also proves that read clears it.
            bool eof = true;
            // At most 1500 bytes come per read, so 20000 bytes take at least 14 reads and the
            // keystream has to carry on from one to the next.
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

// Guards the other tests: a missing file or a changed number of cases fails here with a clear
// count. The 20000 bytes of the first case are what the longest payload of the write tests uses
// up.
TEST_F(ClearChannelTest, TheVectorsAreThere)
{
    std::vector<Vector> vectors = LoadVectors();
    ASSERT_EQ(vectors.size(), kVectorCount);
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
    // With a timeout of 0 this polls once, and the peer has sent nothing yet.
    EXPECT_EQ(channel->WaitReadable(0), 0);

    // Using each of the 256 byte values shows that no value, such as 0 or 255, is treated
    // specially on the way.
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
    // Starts as false, so the check below shows that read set it. The flag goes with the return
    // value 0 to report the end.
    bool eof = false;
    EXPECT_EQ(channel->read(buffer, sizeof buffer, eof), 0);
    EXPECT_TRUE(eof);
}

// Here -1 does not mean failure: it tells the caller that the bytes it passed in stand as they
// are. What separates this from the end of the stream is the flag, which must come back false.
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
    // The clear round has to come first, since the second one turns the cipher on and leaves it on
    // for the check after the loop. That check deciphers with keystream bytes 0 to 9, which would
    // fail had the empty call moved the stream.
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

// One test per case of the vectors file.
class ClearChannelVectorTest : public ClearChannelTest, public testing::WithParamInterface<size_t> {};

TEST_P(ClearChannelVectorTest, WritesAreEncipheredForTheClient)
{
    const Vector v = LoadVectors().at(GetParam());
    SCOPED_TRACE(v.name);
    Start(v);
    EXPECT_EQ(channel->IsEncrypted(), 1);
    // As long as the keystream, so the whole stored stream is compared.
    const Bytes plain = Pattern(v.proxyToClient.size());
    Bytes callerCopy = plain;
    EXPECT_EQ(ChannelWrite(callerCopy), static_cast<int>(plain.size()));
    EXPECT_EQ(callerCopy, plain) << "the caller's buffer keeps its plaintext";
    EXPECT_EQ(PeerReceive(plain.size()), Xor(plain, v.proxyToClient));
}

TEST_P(ClearChannelVectorTest, ReadsDecipherWhatTheClientSent)
{
    const Vector v = LoadVectors().at(GetParam());
    SCOPED_TRACE(v.name);
    Start(v);
    const Bytes plain = Pattern(v.clientToProxy.size(), 99);
    PeerSend(Xor(plain, v.clientToProxy));
    EXPECT_EQ(ChannelRead(plain.size()), plain);
}

// The range excludes its end, giving the indices 0 to 2 for three cases. A case added to the file
// needs kVectorCount raised too, which TheVectorsAreThere enforces.
INSTANTIATE_TEST_SUITE_P(Vectors, ClearChannelVectorTest, testing::Range<size_t>(0, kVectorCount));

TEST_F(ClearChannelTest, TheWriteStreamContinuesAcrossWrites)
{
    const Vector v = LoadVectors().at(0);
    Start(v);
    // Pieces around the channel's own chunk size too.
    const size_t pieces[] = {1, 99, 200, 700, 2000, 16384, 616};
    // The pieces add up to these 20000 bytes, the full keystream of the case. The third one, 200
    // bytes at offset 100, must come out enciphered with stream bytes 100 to 299; a stream
    // restarted for each write would fail at the second piece.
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

// The parameter lists the sizes of the pieces in order. They have to add up to the 3000 bytes of
// the test's data, or the final comparison fails or a piece runs past the buffer.
class ClearChannelSplitTest : public ClearChannelTest, public testing::WithParamInterface<std::vector<size_t>> {};

TEST_P(ClearChannelSplitTest, ReceivedBytesDecipherAlikeWhicheverWayTheyArriveSplit)
{
    const Vector v = LoadVectors().at(0);
    const Bytes plain = Pattern(3000, 11);
    const std::vector<size_t>& split = GetParam();
    SCOPED_TRACE(split.size());
    Start(v);
    Bytes data = Xor(plain, v.clientToProxy);
    size_t offset = 0;
    for (size_t piece : split) {
        bool eof = true;
        // Deciphers in place, so after the loop the buffer itself holds the plaintext. The third
        // argument is the room left from this piece to the end of the buffer.
        EXPECT_EQ(channel->processBytes(reinterpret_cast<char*>(data.data() + offset), static_cast<int>(piece),
                                        static_cast<int>(data.size() - offset), eof),
                  static_cast<int>(piece));
        EXPECT_FALSE(eof);
        offset += piece;
    }
    EXPECT_EQ(data, plain);
}

INSTANTIATE_TEST_SUITE_P(Splits, ClearChannelSplitTest,
                         testing::Values(std::vector<size_t>{3000}, std::vector<size_t>{1000, 2000},
                                         std::vector<size_t>{1, 2999}, std::vector<size_t>{1500, 1499, 1}));

// The completion uses keystream bytes 0 to 999 and the reads must go on at 1000. Separate
// positions for the two ways in would garble the second part.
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
    // Either 0 or a negative result counts as failure here; the point is that the caller's buffer
    // still holds plaintext that it could keep or offer elsewhere.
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

// One call has a null digest with a positive length, the other a valid pointer with a negative
// length, so both checks are needed. A refusal must leave the channel in clear mode and still
// usable, which the write at the end shows.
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

// The clear channel over a socket that takes only a few kilobytes before its
// peer reads: writes that do not wait take part or hold the rest, and what
// the peer finally reads shows the order and the keystream of every byte.
class ClearChannelOutputTest : public ClearChannelTest {
protected:
    void SetUp() override
    {
        ClearChannelTest::SetUp();
        // Linux raises such a small request to its own minimum, so this gives the smallest buffer
        // the system allows, not one of a single byte.
        int smallest = 1;
        ASSERT_EQ(setsockopt(m_channelFd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
    }

    // Returns how many bytes the channel took, from the front; the caller must offer the rest
    // again. 0 means that nothing fits or that earlier bytes are still held, and -1 means failure.
    int WriteAvailable(const Bytes& bytes)
    {
        return channel->writeAvailable(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
    }
    // Returns 0 when the channel took the whole of the bytes, sent or held, and -1 on failure, so
    // there is no partial result to handle.
    int QueueWrite(const Bytes& bytes)
    {
        return channel->queueWrite(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
    }

    // What the peer's end holds now, appended to m_received.
    void PeerReadsAvailable()
    {
        unsigned char buffer[65536];
        for (int i = 0; i < 10000; ++i) {
            ssize_t got = recv(m_peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0)
                return;
            m_received.insert(m_received.end(), buffer, buffer + got);
        }
    }

    // Flushes while the peer reads, until the channel holds nothing; false
    // when it failed or did not drain.
    bool FlushWhilePeerReads()
    {
        for (int round = 0; round < 10000; ++round) {
            // The result is the number of bytes still held, 0 when drained and negative on
            // failure. The peer reads after the flush and before the return, otherwise the bytes
            // of the last flush would be missing from m_received.
            int held = channel->flushOutput();
            PeerReadsAvailable();
            if (held <= 0)
                return held == 0;
            pollfd entry{m_channelFd, POLLOUT, 0};
            poll(&entry, 1, 100);
        }
        return false;
    }

    // Writes through writeAvailable as a session does, offering what was not
    // taken again, while the peer reads; false when it failed or stalled.
    bool WriteAllAvailable(const Bytes& bytes)
    {
        size_t offset = 0;
        for (int round = 0; round < 10000 && offset < bytes.size(); ++round) {
            // Offers the rest from the first byte not taken: if 2000 of 2500 went, the next round
            // offers the 500 from offset 2000.
            int taken = WriteAvailable(Slice(bytes, offset, bytes.size() - offset));
            if (taken < 0)
                return false;
            offset += static_cast<size_t>(taken);
            PeerReadsAvailable();
            pollfd entry{m_channelFd, POLLOUT, 0};
            poll(&entry, 1, 100);
        }
        // Taken does not mean sent: with the cipher on the channel may still hold enciphered
        // bytes, so the flush has to finish before m_received can be compared.
        return offset == bytes.size() && FlushWhilePeerReads();
    }

    // Grows over the whole test and is not cleared, so comparisons cover the peer's bytes from the
    // first one on.
    Bytes m_received;
};

TEST_F(ClearChannelOutputTest, APlainWriteTakesWhatTheSocketTakesAndKeepsNoCopy)
{
    const Bytes data = Pattern(100000);
    int taken = WriteAvailable(data);
    ASSERT_GT(taken, 0);
    // The rest of the test needs a full socket; had it taken everything, the second write would
    // prove nothing.
    ASSERT_LT(taken, static_cast<int>(data.size())) << "the socket took it all";
    EXPECT_EQ(channel->PendingOutput(), 0) << "the caller keeps what was not taken";
    EXPECT_EQ(WriteAvailable(Slice(data, static_cast<size_t>(taken), data.size() - static_cast<size_t>(taken))), 0)
        << "a full socket takes nothing";
    EXPECT_EQ(channel->PendingOutput(), 0);
    PeerReadsAvailable();
    EXPECT_EQ(m_received, Slice(data, 0, static_cast<size_t>(taken)));
}

// queueWrite takes everything and holds what the socket did not take; while
// anything is held, writeAvailable takes nothing and later queued bytes line
// up behind the held ones.
TEST_F(ClearChannelOutputTest, HeldBytesGoBeforeLaterOnes)
{
    const Bytes first = Pattern(50000, 1);
    const Bytes refused = Pattern(100, 2);
    const Bytes queued = Pattern(300, 3);
    ASSERT_EQ(QueueWrite(first), 0);
    int held = channel->PendingOutput();
    ASSERT_GT(held, 0);
    ASSERT_LT(held, static_cast<int>(first.size()));
    EXPECT_EQ(WriteAvailable(refused), 0);
    EXPECT_EQ(channel->PendingOutput(), held);
    ASSERT_EQ(QueueWrite(queued), 0);
    EXPECT_EQ(channel->PendingOutput(), held + static_cast<int>(queued.size()));
    EXPECT_EQ(channel->flushOutput(), channel->PendingOutput()) << "the peer read nothing yet";

    ASSERT_TRUE(FlushWhilePeerReads());
    EXPECT_EQ(channel->PendingOutput(), 0);
    // These bytes were offered before the queued ones but refused, so they arrive last: 50000
    // first, then 300, then 100. The held bytes had to drain before writeAvailable would take
    // them.
    ASSERT_TRUE(WriteAllAvailable(refused));
    Bytes expected = first;
    expected.insert(expected.end(), queued.begin(), queued.end());
    expected.insert(expected.end(), refused.begin(), refused.end());
    EXPECT_EQ(m_received.size(), expected.size());
    EXPECT_TRUE(m_received == expected);
}

// Each case once without and once with the link cipher.
class ClearChannelCipherOutputTest : public ClearChannelOutputTest, public testing::WithParamInterface<bool> {};

// The session's own writes (WriteData) count as delivered only as their
// bytes leave for the socket, a reply queued before them never counts, and
// with the link cipher on the count follows the enciphered bytes one for
// one: a session keeps exactly the bytes its client's socket never got.
TEST_P(ClearChannelCipherOutputTest, DeliveredDataIsWhatLeftForTheSocketOfTheSessionsWrites)
{
    const Vector v = LoadVectors().at(0);
    const bool encrypted = GetParam();
    SCOPED_TRACE(encrypted ? "link cipher on" : "link cipher off");
    if (encrypted)
        Start(v);
    // Switched on before the reply is queued, so the channel can tell the reply's bytes from those
    // of WriteData behind it.
    channel->TrackDelivery();
    const Bytes reply = Pattern(3000, 5);
    const Bytes data = Pattern(60000, 6);
    ASSERT_EQ(QueueWrite(reply), 0);
    size_t offset = 0;
    size_t delivered = 0;
    for (int round = 0; round < 10000 && (offset < data.size() || channel->PendingOutput() > 0); ++round) {
        if (offset < data.size()) {
            int taken = channel->WriteData(reinterpret_cast<const char*>(data.data()) + offset,
                                           static_cast<int>(data.size() - offset));
            ASSERT_GE(taken, 0);
            offset += static_cast<size_t>(taken);
        } else {
            ASSERT_GE(channel->flushOutput(), 0);
        }
        // TakeDelivered gives the count since the previous call, hence the running sum; a further
        // call at the end gives 0.
        delivered += static_cast<size_t>(channel->TakeDelivered());
        // What left the channel is what it was given less what it holds. With 5000 data bytes
        // taken and 1000 held, 3000 + 5000 - 1000 = 7000 left; the first 3000 were the reply, so
        // 4000 count as delivered. While no more than 3000 have left, the count stays 0.
        size_t handed = reply.size() + offset - static_cast<size_t>(channel->PendingOutput());
        ASSERT_EQ(delivered, handed > reply.size() ? handed - reply.size() : 0) << "round " << round;
        EXPECT_EQ(static_cast<size_t>(channel->UndeliveredData()), offset - delivered);
        // The peer reads in one round out of three, so the socket can fill up in between and the
        // counts are also checked while bytes are held.
        if (round % 3 == 0)
            PeerReadsAvailable();
        pollfd entry{m_channelFd, POLLOUT, 0};
        poll(&entry, 1, 20);
    }
    EXPECT_EQ(delivered, data.size());
    EXPECT_EQ(channel->UndeliveredData(), 0);
    EXPECT_EQ(channel->TakeDelivered(), 0);
}

// One script of writes, flushes and reads by the peer, run with the link
// cipher off and on: the peer's bytes are exactly what the channel took, in
// the order it took them, and with the cipher on each byte is enciphered
// once (a byte enciphered twice or skipped puts every later one out of step
// with the keystream).
TEST_P(ClearChannelCipherOutputTest, EveryByteTakenArrivesOnceInOrderAndEncipheredOnce)
{
    enum Kind { Available, Queue, Flush, PeerRead };
    struct Step {
        Kind kind;
        size_t size;
    };
    // The sizes add up to 18030, within the 20000 bytes of source and keystream. Keep the sum
    // within that when adding steps, because Slice does not check its range. Flush and PeerRead
    // steps have size 0 and produce nothing.
    const Step script[] = {
        {Available, 6000}, {Available, 10},  {Queue, 2500},    {Available, 700}, {PeerRead, 0},
        {Available, 1},    {Flush, 0},       {PeerRead, 0},    {Queue, 1},       {Available, 4000},
        {Queue, 3000},     {PeerRead, 0},    {Available, 500}, {Flush, 0},       {PeerRead, 0},
        {Available, 1200}, {Available, 100}, {Queue, 17},      {PeerRead, 0},    {Available, 1},
    };
    const Vector v = LoadVectors().at(0);
    const bool encrypted = GetParam();
    SCOPED_TRACE(encrypted ? "link cipher on" : "link cipher off");
    if (encrypted)
        Start(v);
    const Bytes source = Pattern(v.proxyToClient.size(), 41);
    size_t produced = 0;
    Bytes pending;  // offered to writeAvailable and not taken yet
    Bytes taken;
    for (const Step& step : script) {
        Bytes fresh = Slice(source, produced, step.size);
        produced += step.size;
        int heldBefore = channel->PendingOutput();
        if (step.kind == Available) {
            pending.insert(pending.end(), fresh.begin(), fresh.end());
            int count = WriteAvailable(pending);
            ASSERT_GE(count, 0);
            if (!encrypted) {
                EXPECT_LE(channel->PendingOutput(), heldBefore) << "a plain writeAvailable kept a copy";
            }
            // Records the order in which the channel took the bytes, not the order in which they
            // were produced. Queued bytes go straight into this list and so may overtake older
            // ones still waiting in pending.
            taken.insert(taken.end(), pending.begin(), pending.begin() + count);
            pending.erase(pending.begin(), pending.begin() + count);
        } else if (step.kind == Queue) {
            ASSERT_EQ(QueueWrite(fresh), 0);
            taken.insert(taken.end(), fresh.begin(), fresh.end());
        } else if (step.kind == Flush) {
            ASSERT_GE(channel->flushOutput(), 0);
        } else {
            PeerReadsAvailable();
        }
    }
    ASSERT_LE(produced, source.size());
    // Held bytes must go first, as writeAvailable takes nothing while any are held; what is left
    // in pending then follows as the last part.
    ASSERT_TRUE(FlushWhilePeerReads());
    ASSERT_TRUE(WriteAllAvailable(pending));
    taken.insert(taken.end(), pending.begin(), pending.end());
    ASSERT_EQ(m_received.size(), taken.size());
    EXPECT_TRUE((encrypted ? Xor(m_received, v.proxyToClient) : m_received) == taken);
}

// The reply goes out in the clear and the cipher starts right behind it,
// while the socket is still full: the peer gets the whole clear reply, then
// the cipher stream from its first keystream byte.
TEST_F(ClearChannelOutputTest, AClearReplyThenTheCipherStreamArriveInOrder)
{
    const Vector v = LoadVectors().at(0);
    const Bytes reply = Pattern(9000, 5);
    ASSERT_EQ(QueueWrite(reply), 0);
    ASSERT_GT(channel->PendingOutput(), 0) << "the reply went out whole; the socket is not small";
    // The held part of the reply must still leave in the clear and use up no keystream, although
    // the cipher is on by the time it is sent.
    Start(v);
    const Bytes refused = Pattern(400, 6);
    const Bytes queued = Pattern(3000, 7);
    const Bytes later = Pattern(2500, 8);
    EXPECT_EQ(WriteAvailable(refused), 0) << "the reply is still held";
    ASSERT_EQ(QueueWrite(queued), 0);
    ASSERT_TRUE(FlushWhilePeerReads());
    ASSERT_TRUE(WriteAllAvailable(refused));
    ASSERT_TRUE(WriteAllAvailable(later));

    // The refused bytes must not have advanced the keystream either: queued uses bytes 0 to 2999,
    // refused 3000 to 3399 and later 3400 to 5899.
    Bytes plain = queued;
    plain.insert(plain.end(), refused.begin(), refused.end());
    plain.insert(plain.end(), later.begin(), later.end());
    ASSERT_EQ(m_received.size(), reply.size() + plain.size());
    EXPECT_EQ(Slice(m_received, 0, reply.size()), reply);
    EXPECT_EQ(Slice(m_received, reply.size(), plain.size()), Xor(plain, v.proxyToClient));
}

TEST_P(ClearChannelCipherOutputTest, APeerThatClosedFailsTheWritesThatDoNotWait)
{
    const Vector v = LoadVectors().at(0);
    const bool encrypted = GetParam();
    SCOPED_TRACE(encrypted ? "link cipher on" : "link cipher off");
    if (encrypted)
        Start(v);
    ClosePeer();
    const Bytes data = Pattern(100);
    EXPECT_EQ(WriteAvailable(data), -1);
    EXPECT_EQ(QueueWrite(data), -1);
    // Two outcomes are accepted, a failure or an empty channel. A positive count would mean that
    // the channel still holds bytes for a peer that is gone.
    int left = channel->flushOutput();
    EXPECT_TRUE(left == -1 || (left == 0 && channel->PendingOutput() == 0)) << left;
}

INSTANTIATE_TEST_SUITE_P(LinkCipher, ClearChannelCipherOutputTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

TEST(CryptoLibraryTest, Rc4ComesFromThePrivateContext)
{
    ASSERT_NE(CryptoLibraryContext(), nullptr);
    EvpCipherPtr rc4 = FetchLegacyCipher("RC4");
    ASSERT_NE(rc4, nullptr);
    // A block size of 1 marks a stream cipher: the output is as long as the input, which the
    // one-to-one byte counts of the channel tests depend on.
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
    std::unique_ptr<CTcpChannel> channel(CreateTcpChannel(ChannelKind::Clear, nullptr, new CTcpSocket(fds[0])));
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->GetSocket(), fds[0]);
    // The call goes through the base class pointer, and without key material it is refused.
    EXPECT_EQ(channel->StartEncryption(nullptr, 0, nullptr, 0, nullptr, 0), 0);
    channel.reset();
    // Deleting the channel closed its socket: the peer sees the end.
    char byte;
    pollfd p{fds[1], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    // A readable socket from which recv returns 0 is at its end, which tells the close apart from
    // arriving data. The test then closes just its own end, since the other descriptor went with
    // the channel.
    EXPECT_EQ(recv(fds[1], &byte, 1, 0), 0);
    close(fds[1]);
}

}  // namespace
