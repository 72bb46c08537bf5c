/*
 * Compresses outgoing and decompresses incoming packet data with two independent zlib streams kept
 * in the session's compression state. Each direction has to be started before its buffer function
 * is used, which the buffer functions don't check. The streams keep their history from packet to
 * packet, so packets must pass through in order and none may be skipped. compress_stop logs the
 * totals and frees both.
 */
#include "ssh/transport/SshCompression.h"

#include "ssh/transport/SshBuffer.h"
#include "ssh/SshLog.h"
#include "ssh/SshVars.h"

namespace {

// Compressed and decompressed data pass through a work area of this size,
// appended to the destination chunk by chunk.
constexpr uInt kWorkAreaSize = 4096;

double Ratio(uLong numerator, uLong denominator)
{
    return denominator == 0 ? 0.0 : static_cast<double>(numerator) / static_cast<double>(denominator);
}

}  // namespace

void compress_start_deflate(SSHVars* ctx, int level)
{
    SshCompressionState& z = ctx->compression;
    if (z.send_initialised) {
        // The old stream must end before the struct is zeroed below, or zlib's memory would be
        // lost.
        deflateEnd(&z.deflate_stream);
        z.send_initialised = 0;
    }
    debug(ctx, "Enabling compression at level %d.", level);
    // Levels 0 and -1, which zlib itself accepts, are refused. The old stream is already gone
    // here, so a bad level leaves sending without one.
    if (level < 1 || level > 9)
        fatal(ctx, SSH_ERR_COMPRESS, "Bad compression level %d.", level);
    z.deflate_stream = z_stream{};
    z.deflate_failed = 0;
    int status = deflateInit(&z.deflate_stream, level);
    if (status != Z_OK)
        fatal(ctx, SSH_ERR_COMPRESS, "compress_start_deflate: deflateInit returned %d", status);
    // Set only after success, so compress_stop ends only streams that exist.
    z.send_initialised = 1;
}

void compress_start_inflate(SSHVars* ctx)
{
    SshCompressionState& z = ctx->compression;
    if (z.receive_initialised) {
        inflateEnd(&z.inflate_stream);
        z.receive_initialised = 0;
    }
    // inflateInit reads the allocator and input fields, so they must be zeroed first; null
    // allocators select zlib's defaults.
    z.inflate_stream = z_stream{};
    z.inflate_failed = 0;
    int status = inflateInit(&z.inflate_stream);
    if (status != Z_OK)
        fatal(ctx, SSH_ERR_COMPRESS, "compress_start_inflate: inflateInit returned %d", status);
    z.receive_initialised = 1;
}

void buffer_compress(SSHVars* ctx, SshBuffer* input, SshBuffer* output)
{
    // Flushing again with no new input can make deflate return Z_BUF_ERROR, which the loop treats
    // as fatal.
    if (buffer_len(input) == 0)
        return;
    SshCompressionState& z = ctx->compression;
    z_stream& stream = z.deflate_stream;
    // zlib reads straight from input's memory, so output must be a different buffer. The bytes are
    // not consumed from input; that is left to the caller.
    stream.next_in = buffer_data(input);
    stream.avail_in = buffer_len(input);
    // The partial flush hands out everything taken in, so each packet can be
    // decompressed on its own arrival.
    do {
        Bytef area[kWorkAreaSize];
        stream.next_out = area;
        stream.avail_out = kWorkAreaSize;
        int status = deflate(&stream, Z_PARTIAL_FLUSH);
        if (status != Z_OK) {
            z.deflate_failed = 1;
            fatal(ctx, SSH_ERR_COMPRESS, "buffer_compress: deflate returned %d", status);
        }
        // A full area means more may be waiting: 5000 compressed bytes come out as 4096 and then
        // 904, which ends the loop.
        buffer_add(ctx, output, area, kWorkAreaSize - stream.avail_out);
    } while (stream.avail_out == 0);
}

void buffer_uncompress(SSHVars* ctx, SshBuffer* input, SshBuffer* output)
{
    SshCompressionState& z = ctx->compression;
    z_stream& stream = z.inflate_stream;
    stream.next_in = buffer_data(input);
    stream.avail_in = buffer_len(input);
    uint32_t produced = 0;
    for (;;) {
        Bytef area[kWorkAreaSize];
        stream.next_out = area;
        stream.avail_out = kWorkAreaSize;
        int status = inflate(&stream, Z_PARTIAL_FLUSH);
        // This is the normal way out: no input is left and no output is pending. 10000 bytes
        // arrive as 4096, 4096 and 1808, and the next call ends here. Z_STREAM_END counts as a
        // failure below.
        if (status == Z_BUF_ERROR)
            return;
        if (status != Z_OK) {
            z.inflate_failed = 1;
            fatal(ctx, SSH_ERR_COMPRESS, "buffer_uncompress: inflate returned %d", status);
        }
        uint32_t chunk = kWorkAreaSize - stream.avail_out;
        // A few compressed bytes can stand for a thousand times as many; the
        // bound keeps a hostile stream from filling memory.
        if (chunk > kSshMaxInflatedBytes - produced) {
            // The chunk over the bound is not appended, but earlier chunks are already in output.
            z.inflate_failed = 1;
            fatal(ctx, SSH_ERR_COMPRESS, "buffer_uncompress: inflated data exceeds %u bytes", kSshMaxInflatedBytes);
        }
        // The check above keeps produced within the bound, so its subtraction can't wrap below
        // zero.
        produced += chunk;
        buffer_add(ctx, output, area, chunk);
    }
}

void compress_stop(SSHVars* ctx)
{
    SshCompressionState& z = ctx->compression;
    const z_stream& out = z.deflate_stream;
    const z_stream& in = z.inflate_stream;
    // The totals are read before the streams end. The factor is compressed over raw, so 1000 bytes
    // sent as 250 show 0.25; for incoming data, raw is total_out.
    debug(ctx, "compress outgoing: raw data %llu, compressed %llu, factor %.2f",
          static_cast<unsigned long long>(out.total_in), static_cast<unsigned long long>(out.total_out),
          Ratio(out.total_out, out.total_in));
    debug(ctx, "compress incoming: raw data %llu, compressed %llu, factor %.2f",
          static_cast<unsigned long long>(in.total_out), static_cast<unsigned long long>(in.total_in),
          Ratio(in.total_in, in.total_out));
    // A failed stream still holds zlib's memory; ending it is safe after any error.
    if (z.receive_initialised) {
        // Clearing the flags lets a second call, or a later start, run without ending a stream
        // twice.
        inflateEnd(&z.inflate_stream);
        z.receive_initialised = 0;
    }
    if (z.send_initialised) {
        deflateEnd(&z.deflate_stream);
        z.send_initialised = 0;
    }
}
