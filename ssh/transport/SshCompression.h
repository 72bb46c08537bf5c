#pragma once
#include <cstdint>

#include <zlib.h>

struct SSHVars;
struct SshBuffer;

// The session's zlib streams: deflate for what it sends, inflate for what it
// receives. A stream is live from its start until compress_stop; a failed
// one is never used again.
struct SshCompressionState {
    z_stream inflate_stream;
    z_stream deflate_stream;
    uint32_t send_initialised;
    uint32_t receive_initialised;
    uint32_t inflate_failed;
    uint32_t deflate_failed;
};

// Decompressing one input never yields more than this; a stream that would
// is refused like corrupt data.
constexpr uint32_t kSshMaxInflatedBytes = 0x40000;

// (Re)starts the send stream at a level from 1 to 9; any other level is fatal 110.
void compress_start_deflate(SSHVars* ctx, int level);
// (Re)starts the receive stream.
void compress_start_inflate(SSHVars* ctx);
// Appends the compressed form of the whole input to output, flushed so that
// the peer can decompress it at once; the input is left as it was.
void buffer_compress(SSHVars* ctx, SshBuffer* input, SshBuffer* output);
// Appends the decompressed form of the whole input to output. Corrupt data
// and output beyond kSshMaxInflatedBytes are fatal 110.
void buffer_uncompress(SSHVars* ctx, SshBuffer* input, SshBuffer* output);
// Logs both directions' byte counts and ends both streams.
void compress_stop(SSHVars* ctx);
