// libFuzzer target: the SSH client's buffer decoders on host bytes. The
// input is an operation count, that many operation bytes (the low nibble
// picks the decoder, the high nibble is a byte count where one is needed),
// then the bytes the decoders read. A decoder either yields a value that
// encodes and decodes back to itself, or ends the session with its error
// code and text; no decoder ever reads outside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/bn.h>

#include "FuzzCheck.h"
#include "ssh/SshAlloc.h"
#include "ssh/transport/SshBuffer.h"
#include "ssh/SshContext.h"
#include "ssh/SshLog.h"
#include "ssh/SshVars.h"

namespace {

using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Owns the session state for one input. A new one is made on each run, so an error state left by
// one input cannot reach the next.
class FuzzSession {
public:
    FuzzSession() : m_vars(new SSHVars())
    {
        ssh_context_init(m_vars.get(), nullptr, nullptr, "fuzz", nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
    }
    // The destructor body runs before the members are destroyed, so the context is released while
    // the SSHVars object still exists.
    ~FuzzSession() { ssh_context_free(m_vars.get()); }
    SSHVars* get() const { return m_vars.get(); }

private:
    std::unique_ptr<SSHVars> m_vars;
};

// Holds after failed operations as well: the read position never passes the end of the data, nor
// that end the allocation.
void CheckShape(const SshBuffer& buffer)
{
    FUZZ_CHECK(buffer.offset <= buffer.end);
    FUZZ_CHECK(buffer.end <= buffer.alloc);
}

// A failed decoder has ended the session with a buffer error and its text.
void CheckEnded(SSHVars* vars)
{
    FUZZ_CHECK(vars->state == SSH_ERR_BUFFER);
    FUZZ_CHECK(vars->error_text[0] != '\0');
}

// Encodes into a scratch buffer of its own, so the session's input buffer keeps its position. The
// decoder must also put a zero byte behind the value, outside the reported length. The copy
// belongs to the caller and is released with xfree.
void CheckStringRoundTrip(SSHVars* vars, const uint8_t* value, uint32_t length)
{
    SshBuffer scratch{};
    buffer_setup(vars, &scratch);
    buffer_put_string(vars, &scratch, value, length);
    uint32_t again = 0;
    uint8_t* copy = buffer_get_string(vars, &scratch, &again);
    FUZZ_CHECK(again == length && memcmp(copy, value, length) == 0 && copy[length] == 0);
    xfree(vars, copy);
    buffer_release(vars, &scratch);
}

void CheckBignumRoundTrip(SSHVars* vars, const BIGNUM* value, bool secondForm)
{
    if (!secondForm && BN_is_zero(value))
        return;  // a zero has no protocol 1 form
    SshBuffer scratch{};
    buffer_setup(vars, &scratch);
    BigNum again(BN_new(), BN_free);
    if (secondForm) {
        buffer_put_bignum2(vars, &scratch, value);
        buffer_get_bignum2(vars, &scratch, again.get());
    } else {
        buffer_put_bignum(vars, &scratch, value);
        buffer_get_bignum(vars, &scratch, again.get());
    }
    FUZZ_CHECK(BN_cmp(value, again.get()) == 0);
    // The decoder must consume exactly what the encoder wrote; a leftover byte would mean that the
    // two disagree about the length.
    FUZZ_CHECK(buffer_len(&scratch) == 0);
    buffer_release(vars, &scratch);
}

// Runs one decoder; false once the session has ended.
bool Decode(SSHVars* vars, SshBuffer* buffer, uint8_t operation)
{
    // Operation 0x59 means decoder 9 with count 5. The length taken next, before decoding, is what
    // the checks below measure consumption against.
    uint32_t count = operation >> 4;
    uint32_t before = buffer_len(buffer);
    switch (operation & 0x0F) {
    case 0: {
        uint32_t value = 0;
        // The decoders ending in _ret report failure by their result; returning false makes the
        // caller check that the session ended with an error.
        if (buffer_get_int_ret(vars, buffer, &value) != 0)
            return false;
        FUZZ_CHECK(buffer_len(buffer) == before - 4);
        break;
    }
    case 1:
        // No status is tested for this form; a failure that ends the session reaches the caller
        // through the result of ssh_run_guarded.
        buffer_get_int(vars, buffer);
        break;
    case 2:
        buffer_get_int64(vars, buffer);
        break;
    case 3: {
        int value = buffer_get_char(vars, buffer);
        FUZZ_CHECK(value >= 0 && value <= 255);
        break;
    }
    case 4:
    case 5: {
        uint32_t length = 0;
        uint8_t* value = (operation & 0x0F) == 4 ? buffer_get_string_ret(vars, buffer, &length)
                                                 : buffer_get_string(vars, buffer, &length);
        if (value == nullptr)
            return false;
        FUZZ_CHECK(length <= kSshBufferMaxString);
        // A string takes a 4-byte length and then its bytes: with 20 bytes before and a length of
        // 5, 11 remain.
        FUZZ_CHECK(buffer_len(buffer) == before - 4 - length);
        CheckStringRoundTrip(vars, value, length);
        xfree(vars, value);
        break;
    }
    case 6:
    case 7: {
        bool secondForm = (operation & 0x0F) == 7;
        BigNum value(BN_new(), BN_free);
        int result = secondForm ? buffer_get_bignum2_ret(vars, buffer, value.get())
                                : buffer_get_bignum_ret(vars, buffer, value.get());
        if (result != 0)
            return false;
        FUZZ_CHECK(!BN_is_negative(value.get()));
        if (secondForm)
            FUZZ_CHECK(BN_num_bytes(value.get()) <= static_cast<int>(kSshBufferMaxBignum2));
        CheckBignumRoundTrip(vars, value.get(), secondForm);
        break;
    }
    case 8: {
        BigNum value(BN_new(), BN_free);
        buffer_get_bignum2(vars, buffer, value.get());
        break;
    }
    case 9:
        buffer_consume(vars, buffer, count);
        // Consuming more than is there empties the buffer: count 5 leaves 3 of 8 bytes, and 0 of
        // 3.
        FUZZ_CHECK(buffer_len(buffer) == (count <= before ? before - count : 0));
        break;
    case 10:
        // Takes no session argument, and a refusal here does not end the session: it is accepted
        // if count exceeds the available bytes, and the script goes on.
        if (buffer_consume_end_ret(buffer, count) != 0)
            FUZZ_CHECK(count > before);
        break;
    default: {
        // Operations 11 to 15 land here. The count comes from four bits, so it is at most 15 and
        // fits the array.
        uint8_t bytes[16];
        if (buffer_get_ret(vars, buffer, bytes, count) != 0)
            return false;
        break;
    }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // Allows 0 to 16 operations: a first byte of 20 gives 3, and an input of 10 bytes then leaves
    // 6 for the payload.
    size_t operations = data[0] % 17;
    // Also keeps the subtraction for payloadSize from wrapping below zero.
    if (size < 1 + operations)
        return 0;
    const uint8_t* script = data + 1;
    const uint8_t* payload = script + operations;
    size_t payloadSize = size - 1 - operations;
    // The payload is added in one call outside ssh_run_guarded, so a size above the append limit
    // is skipped beforehand.
    if (payloadSize > kSshBufferMaxAppend)
        return 0;

    FuzzSession session;
    SSHVars* vars = session.get();
    SshBuffer* buffer = &vars->streams[SSH_STREAM_CONNECTION_IN].buffer;
    buffer_add(vars, buffer, payload, static_cast<uint32_t>(payloadSize));
    for (size_t i = 0; i < operations; ++i) {
        // Stays false if the decoder leaves the guarded call early, since the assignment is then
        // never reached.
        bool going = false;
        bool completed = ssh_run_guarded([&] { going = Decode(vars, buffer, script[i]); });
        // Comes before the test for an ended session, so the buffer's bounds are checked after a
        // failure too.
        CheckShape(*buffer);
        if (!completed || !going) {
            CheckEnded(vars);
            break;
        }
        // A decoder that succeeds must leave the session in the state it started in.
        FUZZ_CHECK(vars->state == SSH_STATE_VERSION);
    }
    return 0;
}
