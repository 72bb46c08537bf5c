/*
 * Implements a growable byte queue and the SSH encodings stored in it. Content lies between offset
 * and end: appends advance end, reads advance offset, and buffer_append_space is the place where
 * the block grows. Strings and numbers are built on the raw byte calls, with integers in
 * big-endian order. Where an operation has a _ret form, that form returns the failure to its
 * caller; the plain form turns it into fatal, except buffer_consume, which empties the buffer
 * instead.
 */
#include "ssh/transport/SshBuffer.h"

#include <cstring>

#include <openssl/crypto.h>

#include "ssh/SshAlloc.h"
#include "ssh/SshLog.h"
#include "ssh/SshUtil.h"

namespace {

uint32_t RoundUpToGrowStep(uint32_t size)
{
    return (size + kSshBufferGrowStep - 1) / kSshBufferGrowStep * kSshBufferGrowStep;
}

void ResetWhenEmpty(SshBuffer* buffer)
{
    // Rewinding an empty buffer needs no copy and gives the next append the whole block.
    if (buffer->offset == buffer->end)
        buffer->offset = buffer->end = 0;
}

// Moves the content to the front when the consumed part is larger than the
// block or 1 MiB, whichever is smaller; false when it is not.
bool Compact(SshBuffer* buffer)
{
    // Since offset stays below alloc, a block of up to 1 MiB does not pass this test; larger
    // blocks are compacted once more than 1 MiB has been consumed.
    uint32_t limit = buffer->alloc < kSshBufferMaxAppend ? buffer->alloc : kSshBufferMaxAppend;
    if (buffer->offset <= limit)
        return false;
    // The old and new ranges can overlap, which memmove allows and memcpy does not.
    memmove(buffer->data, buffer->data + buffer->offset, buffer->end - buffer->offset);
    buffer->end -= buffer->offset;
    buffer->offset = 0;
    return true;
}

}  // namespace

void buffer_setup(SSHVars* vars, SshBuffer* buffer)
{
    buffer->data = static_cast<uint8_t*>(xmalloc(vars, kSshBufferInitialSize));
    buffer->alloc = kSshBufferInitialSize;
    buffer->offset = 0;
    buffer->end = 0;
}

void buffer_release(SSHVars* vars, SshBuffer* buffer)
{
    // An alloc of 0 marks a buffer without a block, so a second release does nothing.
    if (buffer->alloc == 0)
        return;
    // Wiped before it is freed, since the content may have been secret; unlike a plain memset,
    // OPENSSL_cleanse is not optimised away.
    OPENSSL_cleanse(buffer->data, buffer->alloc);
    buffer->alloc = 0;
    xfree(vars, buffer->data);
    buffer->data = nullptr;
    buffer->offset = 0;
    buffer->end = 0;
}

// Drops the content but keeps the block, with the old bytes still in it.
void buffer_reset(SshBuffer* buffer)
{
    buffer->offset = 0;
    buffer->end = 0;
}

uint32_t buffer_len(const SshBuffer* buffer)
{
    return buffer->end - buffer->offset;
}

// The pointer goes stale with the next append, which may move the content or reallocate the block.
uint8_t* buffer_data(const SshBuffer* buffer)
{
    return buffer->data + buffer->offset;
}

// Reserves n bytes at the end and returns where they start. They count as content at once, so the
// caller must fill them all before the buffer is read.
void* buffer_append_space(SSHVars* vars, SshBuffer* buffer, uint32_t n)
{
    if (n > kSshBufferMaxAppend)
        fatal(vars, SSH_ERR_BUFFER, "buffer_append_space: len %u not supported", n);
    ResetWhenEmpty(buffer);
    // The test keeps at least one byte free after every append.
    while (buffer->end + n >= buffer->alloc) {
        if (Compact(buffer))
            continue;
        // With alloc 4096, end 4000 and n 96 the sum of 4096 already counts as full, so the block
        // grows to 4192 rounded up to a step. As end is below alloc, one growth ends the loop.
        uint32_t newSize = RoundUpToGrowStep(buffer->alloc + n);
        if (newSize > kSshBufferMaxSize)
            fatal(vars, SSH_ERR_BUFFER, "buffer_append_space: alloc %u not supported", newSize);
        buffer->data = static_cast<uint8_t*>(xrealloc(vars, buffer->data, newSize, 1));
        buffer->alloc = newSize;
    }
    uint8_t* space = buffer->data + buffer->end;
    buffer->end += n;
    return space;
}

void buffer_add(SSHVars* vars, SshBuffer* buffer, const void* bytes, uint32_t n)
{
    // The bytes must not lie in this same buffer, because making room may move or free them.
    void* space = buffer_append_space(vars, buffer, n);
    // With n 0 the source may be null, which memcpy does not allow even for no bytes.
    if (n != 0)
        memcpy(space, bytes, n);
}

// Goes through the steps of buffer_append_space but only works out the new size instead of
// reallocating. It may still compact, so pointers from buffer_data go stale here too.
bool buffer_can_grow(SshBuffer* buffer, uint32_t n)
{
    ResetWhenEmpty(buffer);
    while (buffer->end + n >= buffer->alloc) {
        if (!Compact(buffer))
            return n <= kSshBufferMaxSize && RoundUpToGrowStep(buffer->alloc + n) <= kSshBufferMaxSize;
    }
    return true;
}

int buffer_get_ret(SSHVars* vars, SshBuffer* buffer, void* destination, uint32_t n)
{
    uint32_t available = buffer_len(buffer);
    // All or nothing: when the content is too short, neither the buffer nor the destination is
    // touched.
    if (n > available) {
        error(vars, SSH_ERR_BUFFER, "buffer_get_ret: trying to get more bytes %d than in buffer %d",
              static_cast<int>(n), static_cast<int>(available));
        return -1;
    }
    if (n != 0)
        memcpy(destination, buffer_data(buffer), n);
    buffer->offset += n;
    return 0;
}

void buffer_get(SSHVars* vars, SshBuffer* buffer, void* destination, uint32_t n)
{
    if (buffer_get_ret(vars, buffer, destination, n) == -1)
        fatal(vars, SSH_ERR_BUFFER, "buffer_get: buffer error");
}

int buffer_consume_ret(SSHVars* vars, SshBuffer* buffer, uint32_t n)
{
    if (n > buffer_len(buffer)) {
        error(vars, 0, "buffer_consume_ret: trying to get more bytes than in buffer");
        return -1;
    }
    buffer->offset += n;
    return 0;
}

// Asking for more than there is does not end in fatal here: the error is logged and whatever is
// left is dropped.
void buffer_consume(SSHVars* vars, SshBuffer* buffer, uint32_t n)
{
    if (buffer_consume_ret(vars, buffer, n) == -1) {
        error(vars, 0, "buffer_consume: buffer error");
        buffer->offset = buffer->end;
    }
}

// Cuts from the tail, the bytes appended last, where buffer_consume takes from the front.
int buffer_consume_end_ret(SshBuffer* buffer, uint32_t n)
{
    if (n > buffer_len(buffer))
        return -1;
    buffer->end -= n;
    return 0;
}

void buffer_consume_end(SSHVars* vars, SshBuffer* buffer, uint32_t n)
{
    if (buffer_consume_end_ret(buffer, n) == -1)
        fatal(vars, SSH_ERR_BUFFER, "buffer_consume_end: trying to get more bytes than in buffer");
}

void buffer_put_int(SSHVars* vars, SshBuffer* buffer, uint32_t value)
{
    // 0x01020304 is stored as 01 02 03 04.
    write_be32(buffer_append_space(vars, buffer, 4), value);
}

void buffer_put_int64(SSHVars* vars, SshBuffer* buffer, uint64_t value)
{
    uint8_t* space = static_cast<uint8_t*>(buffer_append_space(vars, buffer, 8));
    write_be32(space, static_cast<uint32_t>(value >> 32));
    write_be32(space + 4, static_cast<uint32_t>(value));
}

void buffer_put_char(SSHVars* vars, SshBuffer* buffer, int value)
{
    *static_cast<uint8_t*>(buffer_append_space(vars, buffer, 1)) = static_cast<uint8_t>(value);
}

// An SSH string is a 32-bit length and then the bytes: "abc" becomes 00 00 00 03 61 62 63.
void buffer_put_string(SSHVars* vars, SshBuffer* buffer, const void* bytes, uint32_t n)
{
    buffer_put_int(vars, buffer, n);
    buffer_add(vars, buffer, bytes, n);
}

void buffer_put_cstring(SSHVars* vars, SshBuffer* buffer, const char* text)
{
    if (text == nullptr)
        fatal(vars, SSH_ERR_BUFFER, "buffer_put_cstring: s == NULL");
    buffer_put_string(vars, buffer, text, static_cast<uint32_t>(strlen(text)));
}

int buffer_get_int_ret(SSHVars* vars, SshBuffer* buffer, uint32_t* value)
{
    uint8_t bytes[4];
    if (buffer_get_ret(vars, buffer, bytes, sizeof bytes) == -1)
        return -1;
    *value = read_be32(bytes);
    return 0;
}

uint32_t buffer_get_int(SSHVars* vars, SshBuffer* buffer)
{
    uint32_t value = 0;
    if (buffer_get_int_ret(vars, buffer, &value) == -1)
        fatal(vars, SSH_ERR_BUFFER, "buffer_get_int: buffer error");
    return value;
}

int buffer_get_int64_ret(SSHVars* vars, SshBuffer* buffer, uint64_t* value)
{
    // Both halves are fetched in one call, so a buffer holding only 4 to 7 bytes loses none of
    // them on failure.
    uint8_t bytes[8];
    if (buffer_get_ret(vars, buffer, bytes, sizeof bytes) == -1)
        return -1;
    *value = (static_cast<uint64_t>(read_be32(bytes)) << 32) | read_be32(bytes + 4);
    return 0;
}

uint64_t buffer_get_int64(SSHVars* vars, SshBuffer* buffer)
{
    uint64_t value = 0;
    if (buffer_get_int64_ret(vars, buffer, &value) == -1)
        fatal(vars, SSH_ERR_BUFFER, "buffer_get_int64: buffer error");
    return value;
}

int buffer_get_char_ret(SSHVars* vars, SshBuffer* buffer, uint8_t* value)
{
    if (buffer_get_ret(vars, buffer, value, 1) == -1) {
        error(vars, SSH_ERR_BUFFER, "buffer_get_char_ret: buffer_get_ret failed");
        return -1;
    }
    return 0;
}

int buffer_get_char(SSHVars* vars, SshBuffer* buffer)
{
    uint8_t value = 0;
    if (buffer_get_char_ret(vars, buffer, &value) == -1)
        fatal(vars, SSH_ERR_BUFFER, "buffer_get_char: buffer error");
    return value;
}

// Returns a new block that the caller frees with xfree. An oversized length or missing bytes give
// null, and by then the length field has been consumed. The length pointer may be null.
uint8_t* buffer_get_string_ret(SSHVars* vars, SshBuffer* buffer, uint32_t* length)
{
    uint32_t size = buffer_get_int(vars, buffer);
    if (size > kSshBufferMaxString) {
        error(vars, SSH_ERR_BUFFER, "buffer_get_string_ret: bad string length %u", size);
        return nullptr;
    }
    uint8_t* value = static_cast<uint8_t*>(xmalloc(vars, size + 1));
    if (buffer_get_ret(vars, buffer, value, size) == -1) {
        error(vars, SSH_ERR_BUFFER, "buffer_get_string_ret: buffer_get failed");
        xfree(vars, value);
        return nullptr;
    }
    // The extra byte lets text be used as a C string; data with a zero inside needs the returned
    // length.
    value[size] = '\0';
    if (length != nullptr)
        *length = size;
    return value;
}

uint8_t* buffer_get_string(SSHVars* vars, SshBuffer* buffer, uint32_t* length)
{
    uint8_t* value = buffer_get_string_ret(vars, buffer, length);
    if (value == nullptr)
        fatal(vars, SSH_ERR_BUFFER, "buffer_get_string: buffer error");
    return value;
}

// The protocol 1 form is a 16-bit count of bits, then the magnitude. 65537 has 17 bits and takes 3
// bytes, so it is stored as 00 11 01 00 01.
int buffer_put_bignum_ret(SSHVars* vars, SshBuffer* buffer, const BIGNUM* value)
{
    int bits = BN_num_bits(value);
    int size = (bits + 7) / 8;
    uint8_t* bin = static_cast<uint8_t*>(xmalloc(vars, static_cast<size_t>(size)));
    int written = BN_bn2bin(value, bin);
    if (written != size) {
        error(vars, SSH_ERR_BUFFER, "buffer_put_bignum_ret: BN_bn2bin() failed: oi %d != bin_size %d", written,
              size);
        xfree(vars, bin);
        return -1;
    }
    uint8_t count[2];
    write_be16(count, static_cast<uint16_t>(bits));
    buffer_add(vars, buffer, count, sizeof count);
    buffer_add(vars, buffer, bin, static_cast<uint32_t>(size));
    // The copy may be of a secret number, so it is wiped before it is freed.
    OPENSSL_cleanse(bin, static_cast<size_t>(size));
    xfree(vars, bin);
    return 0;
}

void buffer_put_bignum(SSHVars* vars, SshBuffer* buffer, const BIGNUM* value)
{
    if (buffer_put_bignum_ret(vars, buffer, value) == -1)
        fatal(vars, SSH_ERR_BUFFER, "buffer_put_bignum: buffer error");
}

int buffer_get_bignum_ret(SSHVars* vars, SshBuffer* buffer, BIGNUM* value)
{
    uint8_t count[2];
    if (buffer_get_ret(vars, buffer, count, sizeof count) == -1) {
        error(vars, SSH_ERR_BUFFER, "buffer_get_bignum_ret: invalid length");
        return -1;
    }
    // The count is in bits: 17 gives 3 bytes, and the largest, 65535, gives 8192.
    uint32_t size = (static_cast<uint32_t>(read_be16(count)) + 7) / 8;
    if (buffer_len(buffer) < size) {
        error(vars, SSH_ERR_BUFFER, "buffer_get_bignum_ret: input buffer too small");
        return -1;
    }
    // Converts straight from the buffer and consumes the bytes only afterwards. The caller must
    // pass an existing BIGNUM, because one allocated here would not reach it.
    if (BN_bin2bn(buffer_data(buffer), static_cast<int>(size), value) == nullptr) {
        error(vars, SSH_ERR_BUFFER, "buffer_get_bignum_ret: BN_bin2bn failed");
        return -1;
    }
    if (buffer_consume_ret(vars, buffer, size) == -1) {
        error(vars, SSH_ERR_BUFFER, "buffer_get_bignum_ret: buffer_consume failed");
        return -1;
    }
    return 0;
}

void buffer_get_bignum(SSHVars* vars, SshBuffer* buffer, BIGNUM* value)
{
    if (buffer_get_bignum_ret(vars, buffer, value) == -1)
        fatal(vars, SSH_ERR_BUFFER, "buffer_get_bignum: buffer error");
}

// The protocol 2 form is a string holding a big-endian two's complement number without needless
// leading bytes. Zero is the empty string, and negative values are refused.
int buffer_put_bignum2_ret(SSHVars* vars, SshBuffer* buffer, const BIGNUM* value)
{
    if (BN_is_zero(value)) {
        buffer_put_int(vars, buffer, 0);
        return 0;
    }
    if (BN_is_negative(value)) {
        error(vars, SSH_ERR_BUFFER, "buffer_put_bignum2_ret: negative numbers not supported");
        return -1;
    }
    int bytes = (BN_num_bits(value) + 7) / 8;
    int size = bytes + 1;
    if (size <= 1) {
        error(vars, SSH_ERR_BUFFER, "buffer_put_bignum2_ret: BN too small");
        return -1;
    }
    uint8_t* bin = static_cast<uint8_t*>(xmalloc(vars, static_cast<size_t>(size)));
    bin[0] = 0;
    int written = BN_bn2bin(value, bin + 1);
    if (written < 0 || written != bytes) {
        error(vars, SSH_ERR_BUFFER, "buffer_put_bignum2_ret: BN_bn2bin() failed: oi %d != bin_size %d", written,
              size);
        xfree(vars, bin);
        return -1;
    }
    // The leading zero stays only where it keeps the value positive.
    int skip = (bin[1] & 0x80) != 0 ? 0 : 1;
    // 0x80 has its top bit set and becomes 00 00 00 02 00 80; 0x7f drops the zero and becomes 00
    // 00 00 01 7f.
    buffer_put_string(vars, buffer, bin + skip, static_cast<uint32_t>(size - skip));
    OPENSSL_cleanse(bin, static_cast<size_t>(size));
    xfree(vars, bin);
    return 0;
}

void buffer_put_bignum2(SSHVars* vars, SshBuffer* buffer, const BIGNUM* value)
{
    if (buffer_put_bignum2_ret(vars, buffer, value) == -1)
        fatal(vars, SSH_ERR_BUFFER, "buffer_put_bignum2: buffer error");
}

int buffer_get_bignum2_ret(SSHVars* vars, SshBuffer* buffer, BIGNUM* value)
{
    uint32_t length = 0;
    uint8_t* bin = buffer_get_string_ret(vars, buffer, &length);
    if (bin == nullptr) {
        error(vars, SSH_ERR_BUFFER, "buffer_get_bignum2_ret: invalid bignum");
        return -1;
    }
    // Stays -1 unless all checks pass, so every outcome shares the wipe and free below.
    int result = -1;
    // A set top bit means a negative number in two's complement. An empty string passes and gives
    // zero.
    if (length > 0 && (bin[0] & 0x80) != 0)
        error(vars, SSH_ERR_BUFFER, "buffer_get_bignum2_ret: negative numbers not supported");
    else if (length > kSshBufferMaxBignum2)
        error(vars, SSH_ERR_BUFFER, "buffer_get_bignum2_ret: cannot handle BN of size %d", static_cast<int>(length));
    else if (BN_bin2bn(bin, static_cast<int>(length), value) == nullptr)
        error(vars, SSH_ERR_BUFFER, "buffer_get_bignum2_ret: BN_bin2bn failed");
    else
        result = 0;
    OPENSSL_cleanse(bin, length);
    xfree(vars, bin);
    return result;
}

void buffer_get_bignum2(SSHVars* vars, SshBuffer* buffer, BIGNUM* value)
{
    if (buffer_get_bignum2_ret(vars, buffer, value) == -1)
        fatal(vars, SSH_ERR_BUFFER, "buffer_get_bignum2: buffer error");
}
