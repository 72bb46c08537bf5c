#include "ssh/transport/SshCompression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "SshTestSession.h"
#include "ssh/transport/SshBuffer.h"

namespace {

using Bytes = std::vector<unsigned char>;
using ssh_test::Abandoned;

// A session whose zlib streams end with it, as the packet layer's teardown ends them.
class CompressionSession : public ssh_test::TestSession {
public:
    ~CompressionSession() { compress_stop(get()); }
};

// An SshBuffer of the session, released with the test.
class TestBuffer {
public:
    explicit TestBuffer(SSHVars* ctx) : m_ctx(ctx) { buffer_setup(ctx, &m_buffer); }
    TestBuffer(SSHVars* ctx, const Bytes& bytes) : TestBuffer(ctx)
    {
        // One append takes at most 1 MiB.
        for (size_t at = 0; at < bytes.size(); at += 0x10000) {
            size_t chunk = std::min<size_t>(0x10000, bytes.size() - at);
            buffer_add(ctx, &m_buffer, bytes.data() + at, static_cast<uint32_t>(chunk));
        }
    }
    ~TestBuffer() { buffer_release(m_ctx, &m_buffer); }
    TestBuffer(const TestBuffer&) = delete;
    TestBuffer& operator=(const TestBuffer&) = delete;

    SshBuffer* get() { return &m_buffer; }
    Bytes Contents() const
    {
        const unsigned char* data = buffer_data(&m_buffer);
        return Bytes(data, data + buffer_len(&m_buffer));
    }

private:
    SSHVars* m_ctx;
    SshBuffer m_buffer;
};

Bytes Compress(SSHVars* ctx, const Bytes& payload)
{
    TestBuffer input(ctx, payload);
    TestBuffer output(ctx);
    buffer_compress(ctx, input.get(), output.get());
    EXPECT_EQ(input.Contents(), payload) << "the input is left to the caller";
    return output.Contents();
}

Bytes Uncompress(SSHVars* ctx, const Bytes& compressed)
{
    TestBuffer input(ctx, compressed);
    TestBuffer output(ctx);
    buffer_uncompress(ctx, input.get(), output.get());
    return output.Contents();
}

// Payloads of the kinds a session carries: terminal text, random bytes that
// do not compress, long runs, and sizes around the 4096-byte work area.
std::vector<Bytes> VariedPayloads(size_t count)
{
    std::mt19937 random(110);
    std::vector<Bytes> payloads;
    const size_t sizes[] = {1, 5, 100, 4095, 4096, 4097, 9000, 20000};
    for (size_t i = 0; i < count; ++i) {
        size_t size = i % 3 == 0 ? sizes[i / 3 % 8] : 1 + random() % 1500;
        Bytes payload(size);
        for (size_t j = 0; j < size; ++j) {
            switch (i % 4) {
            case 0: payload[j] = static_cast<unsigned char>(random()); break;
            case 1: payload[j] = static_cast<unsigned char>("ls -l /home/user\r\n"[j % 18]); break;
            case 2: payload[j] = 0; break;
            default: payload[j] = static_cast<unsigned char>('a' + random() % 4); break;
            }
        }
        payloads.push_back(payload);
    }
    return payloads;
}

// zlib's own inflate with the sync flush, independent of buffer_uncompress.
class ReferenceInflater {
public:
    ReferenceInflater() { EXPECT_EQ(inflateInit(&m_stream), Z_OK); }
    ~ReferenceInflater() { inflateEnd(&m_stream); }
    Bytes Inflate(Bytes compressed)
    {
        Bytes out(512 * 1024);
        m_stream.next_in = compressed.data();
        m_stream.avail_in = static_cast<uInt>(compressed.size());
        m_stream.next_out = out.data();
        m_stream.avail_out = static_cast<uInt>(out.size());
        int status = inflate(&m_stream, Z_SYNC_FLUSH);
        EXPECT_TRUE(status == Z_OK || status == Z_BUF_ERROR) << status;
        EXPECT_EQ(m_stream.avail_in, 0u);
        out.resize(out.size() - m_stream.avail_out);
        return out;
    }

private:
    z_stream m_stream{};
};

TEST(SshCompressionTest, ManyPacketsRoundTripOnOneStreamEachOnArrival)
{
    CompressionSession sender;
    CompressionSession receiver;
    compress_start_deflate(sender.get(), 6);
    compress_start_inflate(receiver.get());
    ReferenceInflater reference;
    size_t largest = 0;
    for (const Bytes& payload : VariedPayloads(300)) {
        Bytes compressed = Compress(sender.get(), payload);
        largest = std::max(largest, compressed.size());
        ASSERT_EQ(Uncompress(receiver.get(), compressed), payload) << "payload of " << payload.size();
        ASSERT_EQ(reference.Inflate(compressed), payload) << "payload of " << payload.size();
    }
    EXPECT_GT(largest, 4096u) << "some payload needs several work areas";
    EXPECT_EQ(receiver->state, SSH_STATE_VERSION);
    EXPECT_EQ(sender->state, SSH_STATE_VERSION);
}

TEST(SshCompressionTest, EveryLevelRoundTrips)
{
    for (int level = 1; level <= 9; ++level) {
        CompressionSession session;
        compress_start_deflate(session.get(), level);
        compress_start_inflate(session.get());
        for (const Bytes& payload : VariedPayloads(12))
            ASSERT_EQ(Uncompress(session.get(), Compress(session.get(), payload)), payload) << "level " << level;
        EXPECT_TRUE(session.host.Logged("Enabling compression at level " + std::to_string(level) + "."));
    }
}

TEST(SshCompressionTest, EmptyInputAddsNothing)
{
    CompressionSession session;
    compress_start_deflate(session.get(), 6);
    compress_start_inflate(session.get());
    EXPECT_TRUE(Compress(session.get(), {}).empty());
    EXPECT_TRUE(Uncompress(session.get(), {}).empty());
    Bytes payload = {'x', 'y'};
    EXPECT_EQ(Uncompress(session.get(), Compress(session.get(), payload)), payload);
}

TEST(SshCompressionTest, LevelOutsideOneToNineIsFatal)
{
    for (int level : {0, 10, -1}) {
        CompressionSession session;
        EXPECT_TRUE(Abandoned([&] { compress_start_deflate(session.get(), level); })) << level;
        EXPECT_EQ(session->state, SSH_ERR_COMPRESS);
        EXPECT_EQ(std::string(session->error_text), "Bad compression level " + std::to_string(level) + ".");
    }
}

// New keys restart compression: the old stream is ended and the new one
// begins with its own zlib header, which a fresh receiver reads.
TEST(SshCompressionTest, RestartedStreamsBeginAfresh)
{
    CompressionSession sender;
    compress_start_deflate(sender.get(), 6);
    Bytes first = Compress(sender.get(), Bytes(300, 'a'));
    compress_start_deflate(sender.get(), 9);
    Bytes payload(300, 'b');
    Bytes second = Compress(sender.get(), payload);
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second[0], 0x78);

    CompressionSession receiver;
    compress_start_inflate(receiver.get());
    Uncompress(receiver.get(), first);
    compress_start_inflate(receiver.get());
    EXPECT_EQ(Uncompress(receiver.get(), second), payload);
}

struct CorruptCase {
    const char* name;
    Bytes bytes;
};

TEST(SshCompressionTest, CorruptDataIsFatalWithZlibsDataError)
{
    const CorruptCase cases[] = {
        {"bad header", {'n', 'o', 't', ' ', 'z', 'l', 'i', 'b'}},
        {"invalid block type", {0x78, 0x9C, 0xFF, 0xFF, 0xFF}},
        {"bad header check", {0x78, 0x00, 0x01}},
    };
    for (const CorruptCase& c : cases) {
        CompressionSession session;
        compress_start_inflate(session.get());
        EXPECT_TRUE(Abandoned([&] { Uncompress(session.get(), c.bytes); })) << c.name;
        EXPECT_EQ(session->state, SSH_ERR_COMPRESS) << c.name;
        EXPECT_STREQ(session->error_text, "buffer_uncompress: inflate returned -3") << c.name;
        EXPECT_EQ(session->compression.inflate_failed, 1u) << c.name;
    }
}

// Every single-bit error in a packet behind a good one either still
// inflates or ends the session with 110; at least one is zlib's data error.
TEST(SshCompressionTest, BitErrorsInALaterPacketNeverGoUnreported)
{
    CompressionSession sender;
    compress_start_deflate(sender.get(), 6);
    Bytes first = Compress(sender.get(), Bytes(1000, 'q'));
    std::string text;
    for (int i = 0; i < 30; ++i)
        text += "drwxr-xr-x 2 user group " + std::to_string(4096 + i * 37) + " notes-" + std::to_string(i) + "\r\n";
    Bytes second = Compress(sender.get(), Bytes(text.begin(), text.end()));
    int dataErrors = 0;
    for (size_t bit = 0; bit < second.size() * 8; ++bit) {
        Bytes corrupt = second;
        corrupt[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        CompressionSession receiver;
        compress_start_inflate(receiver.get());
        ASSERT_EQ(Uncompress(receiver.get(), first), Bytes(1000, 'q'));
        if (Abandoned([&] { Uncompress(receiver.get(), corrupt); })) {
            ASSERT_EQ(receiver->state, SSH_ERR_COMPRESS) << "bit " << bit;
            dataErrors += std::string(receiver->error_text) == "buffer_uncompress: inflate returned -3";
        }
    }
    EXPECT_GT(dataErrors, 0);
}

// A stream that ends (its final block) is no packet stream any more.
TEST(SshCompressionTest, EndOfStreamIsFatal)
{
    Bytes finished(128);
    uLongf length = finished.size();
    ASSERT_EQ(compress2(finished.data(), &length, reinterpret_cast<const Bytef*>("hello"), 5, 6), Z_OK);
    finished.resize(length);
    CompressionSession session;
    compress_start_inflate(session.get());
    EXPECT_TRUE(Abandoned([&] { Uncompress(session.get(), finished); }));
    EXPECT_STREQ(session->error_text, "buffer_uncompress: inflate returned 1");
}

TEST(SshCompressionTest, InflatedOutputIsBounded)
{
    struct Case {
        size_t size;
        bool accepted;
    };
    for (Case c : {Case{kSshMaxInflatedBytes, true}, Case{kSshMaxInflatedBytes + 1, false}, Case{8u << 20, false}}) {
        CompressionSession sender;
        CompressionSession receiver;
        compress_start_deflate(sender.get(), 9);
        compress_start_inflate(receiver.get());
        Bytes payload(c.size, 0);
        Bytes compressed = Compress(sender.get(), payload);
        Bytes inflated;
        bool fatal = Abandoned([&] { inflated = Uncompress(receiver.get(), compressed); });
        EXPECT_EQ(fatal, !c.accepted) << c.size;
        if (c.accepted) {
            EXPECT_EQ(inflated, payload);
        } else {
            EXPECT_EQ(receiver->state, SSH_ERR_COMPRESS) << c.size;
            EXPECT_EQ(std::string(receiver->error_text),
                      "buffer_uncompress: inflated data exceeds " + std::to_string(kSshMaxInflatedBytes) + " bytes");
        }
    }
}

TEST(SshCompressionTest, StopLogsBothDirectionsAndEndsTheStreams)
{
    CompressionSession session;
    compress_start_deflate(session.get(), 6);
    compress_start_inflate(session.get());
    Bytes compressed = Compress(session.get(), Bytes(1000, 'z'));
    Uncompress(session.get(), compressed);
    compress_stop(session.get());
    EXPECT_EQ(session->compression.send_initialised, 0u);
    EXPECT_EQ(session->compression.receive_initialised, 0u);
    char factor[32];
    snprintf(factor, sizeof factor, "%.2f", static_cast<double>(compressed.size()) / 1000.0);
    std::string sizes = "raw data 1000, compressed " + std::to_string(compressed.size()) + ", factor " + factor;
    EXPECT_TRUE(session.host.Logged("compress outgoing: " + sizes));
    EXPECT_TRUE(session.host.Logged("compress incoming: " + sizes));
}

TEST(SshCompressionTest, StopWithoutTrafficReportsFactorZero)
{
    CompressionSession session;
    compress_stop(session.get());
    EXPECT_TRUE(session.host.Logged("compress outgoing: raw data 0, compressed 0, factor 0.00"));
    EXPECT_TRUE(session.host.Logged("compress incoming: raw data 0, compressed 0, factor 0.00"));
}

}  // namespace
