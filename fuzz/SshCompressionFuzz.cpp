// libFuzzer target: SSH packet compression. The input is a compression
// level byte and then chunks, each a length byte and its bytes. Every chunk
// is compressed and decompressed on one pair of streams and must come back
// unchanged; then every chunk is fed as received compressed data to a fresh
// inflate stream, where anything that is not a valid stream must end the
// session with error 110, never with a crash, a loop or unbounded output.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzCheck.h"
#include "ssh/SshAlloc.h"
#include "ssh/transport/SshBuffer.h"
#include "ssh/transport/SshCompression.h"
#include "ssh/SshLog.h"
#include "ssh/SshVars.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A bare session without a host: nothing is logged, everything is tracked.
class FuzzSession {
public:
    FuzzSession() : m_vars(new SSHVars())
    {
        InitAllocation(m_vars.get());
        buffer_setup(m_vars.get(), &input);
        buffer_setup(m_vars.get(), &output);
    }
    ~FuzzSession()
    {
        compress_stop(m_vars.get());
        buffer_release(m_vars.get(), &input);
        buffer_release(m_vars.get(), &output);
        ReleaseAllocations(m_vars.get());
    }
    FuzzSession(const FuzzSession&) = delete;
    FuzzSession& operator=(const FuzzSession&) = delete;

    SSHVars* get() const { return m_vars.get(); }

    // Runs one compression step from bytes into output; false when it was fatal.
    template <class Step>
    bool Run(const Bytes& bytes, Step step)
    {
        buffer_reset(&input);
        buffer_reset(&output);
        if (!bytes.empty())
            buffer_add(m_vars.get(), &input, bytes.data(), static_cast<uint32_t>(bytes.size()));
        return ssh_run_guarded([&] { step(m_vars.get(), &input, &output); });
    }
    Bytes Output() const { return Bytes(buffer_data(&output), buffer_data(&output) + buffer_len(&output)); }

    SshBuffer input;
    SshBuffer output;

private:
    std::unique_ptr<SSHVars> m_vars;
};

std::vector<Bytes> SplitChunks(const uint8_t* data, size_t size)
{
    std::vector<Bytes> chunks;
    for (size_t at = 0; at < size;) {
        size_t length = data[at] < size - at - 1 ? data[at] : size - at - 1;
        chunks.emplace_back(data + at + 1, data + at + 1 + length);
        at += 1 + length;
    }
    return chunks;
}

void CheckRoundTrip(int level, const std::vector<Bytes>& chunks)
{
    FuzzSession sender;
    FuzzSession receiver;
    FUZZ_CHECK(ssh_run_guarded([&] { compress_start_deflate(sender.get(), level); }));
    FUZZ_CHECK(ssh_run_guarded([&] { compress_start_inflate(receiver.get()); }));
    for (const Bytes& chunk : chunks) {
        FUZZ_CHECK(sender.Run(chunk, buffer_compress));
        Bytes compressed = sender.Output();
        FUZZ_CHECK(compressed.empty() == chunk.empty());
        FUZZ_CHECK(receiver.Run(compressed, buffer_uncompress));
        FUZZ_CHECK(receiver.Output() == chunk);
    }
}

void CheckHostileStream(const std::vector<Bytes>& chunks)
{
    FuzzSession receiver;
    FUZZ_CHECK(ssh_run_guarded([&] { compress_start_inflate(receiver.get()); }));
    for (const Bytes& chunk : chunks) {
        if (!receiver.Run(chunk, buffer_uncompress)) {
            FUZZ_CHECK(receiver.get()->state == SSH_ERR_COMPRESS);
            FUZZ_CHECK(receiver.get()->compression.inflate_failed == 1);
            return;
        }
        FUZZ_CHECK(buffer_len(&receiver.output) <= kSshMaxInflatedBytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    int level = 1 + data[0] % 9;
    std::vector<Bytes> chunks = SplitChunks(data + 1, size - 1);
    CheckRoundTrip(level, chunks);
    CheckHostileStream(chunks);
    return 0;
}
