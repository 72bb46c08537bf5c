/*
 * Exercises the SSH buffer through its C-style calls: values are written, compared with their
 * exact wire bytes, read back, and then pushed past the size limits. Encodings, bad input and
 * refused writes are tables of callbacks run by a loop, while growth, compaction and release have
 * tests of their own. Errors show up in three places that the tests compare: the session's state,
 * its recorded error text and the host's log. Calls that may end the session run inside
 * ssh_run_guarded or Abandoned, which report whether the callback was cut short. The fixture
 * supplies one session and one buffer, but the failure tables make a new pair for each case
 * because a failure stays recorded in the session.
 */
#include "ssh/transport/SshBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bn.h>

#include "SshTestSession.h"
#include "ssh/SshAlloc.h"

namespace {

using ssh_test::Abandoned;
using ssh_test::TestSession;

using Bytes = std::vector<uint8_t>;
using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Parses hexadecimal text, with a leading minus for negatives, into a number that the returned
// pointer frees.
BigNum Hex(const char* hex)
{
    // Must start as null: BN_hex2bn allocates a number only then, and otherwise writes into the
    // one it is given.
    BIGNUM* value = nullptr;
    BN_hex2bn(&value, hex);
    return BigNum(value, BN_free);
}

BigNum NewBig()
{
    return BigNum(BN_new(), BN_free);
}

// A buffer of the session's that frees itself with it.
class BufferTest : public ::testing::Test {
protected:
    BufferTest() { buffer_setup(session.get(), &buffer); }
    // The destructor body runs before the members are destroyed, so the session is still there to
    // take the block back.
    ~BufferTest() override { buffer_release(session.get(), &buffer); }

    // Copies just the unread bytes, from the read position on, so the result stays valid when the
    // buffer later grows or moves.
    Bytes Contents() const { return Bytes(buffer_data(&buffer), buffer_data(&buffer) + buffer_len(&buffer)); }
    // Runs outside any guard, so use it only for appends that must succeed. One append may not
    // exceed 1 MiB, which is why the larger tests fill in steps.
    void Fill(const Bytes& bytes) { buffer_add(session.get(), &buffer, bytes.data(), static_cast<uint32_t>(bytes.size())); }

    TestSession session;
    SshBuffer buffer{};
};

// One value in both directions: put writes it, wire is the exact expected encoding, and getMatches
// reads it back and compares. getMatches must consume the whole encoding, because the loop checks
// that nothing is left.
struct EncodingCase {
    const char* name;
    std::function<void(SSHVars*, SshBuffer*)> put;
    Bytes wire;
    std::function<bool(SSHVars*, SshBuffer*)> getMatches;
};

TEST_F(BufferTest, EncodingsHaveTheirWireFormAndReadBack)
{
    // The explicit length keeps the bytes after the embedded NUL; building from the literal alone
    // would stop after 'a'.
    const std::string blob("a\0b\xff", 4);
    // Integers are big-endian. The bignum form is a 2-byte bit count and then the magnitude, so
    // 0x1FF, with 9 bits, becomes 0 9 1 FF. The bignum2 form is a 4-byte byte count and then the
    // magnitude, with a zero byte in front when the top bit is set: 0x7F takes one byte, but 0x80
    // takes two, 0 and 80. Zero has no magnitude bytes at all.
    const EncodingCase cases[] = {
        {"int", [](SSHVars* v, SshBuffer* b) { buffer_put_int(v, b, 0x01020304); }, {1, 2, 3, 4},
         [](SSHVars* v, SshBuffer* b) { return buffer_get_int(v, b) == 0x01020304u; }},
        {"int high bit", [](SSHVars* v, SshBuffer* b) { buffer_put_int(v, b, 0xFFFFFFFE); }, {0xFF, 0xFF, 0xFF, 0xFE},
         [](SSHVars* v, SshBuffer* b) { return buffer_get_int(v, b) == 0xFFFFFFFEu; }},
        {"int64", [](SSHVars* v, SshBuffer* b) { buffer_put_int64(v, b, 0x0102030405060708ull); },
         {1, 2, 3, 4, 5, 6, 7, 8},
         [](SSHVars* v, SshBuffer* b) { return buffer_get_int64(v, b) == 0x0102030405060708ull; }},
        {"char", [](SSHVars* v, SshBuffer* b) { buffer_put_char(v, b, 0xC8); }, {0xC8},
         [](SSHVars* v, SshBuffer* b) { return buffer_get_char(v, b) == 0xC8; }},
        {"string with NUL", [&](SSHVars* v, SshBuffer* b) { buffer_put_string(v, b, blob.data(), 4); },
         {0, 0, 0, 4, 'a', 0, 'b', 0xFF},
         [&](SSHVars* v, SshBuffer* b) {
             uint32_t length = 0;
             uint8_t* s = buffer_get_string(v, b, &length);
             // The reader puts a NUL after the data without counting it in the length, so s[4] is
             // within the returned block.
             bool same = length == 4 && memcmp(s, blob.data(), 4) == 0 && s[4] == 0;
             // The string read belongs to the caller, who gives it back through the session's
             // allocator.
             xfree(v, s);
             return same;
         }},
        {"empty string", [](SSHVars* v, SshBuffer* b) { buffer_put_string(v, b, "", 0); }, {0, 0, 0, 0},
         [](SSHVars* v, SshBuffer* b) {
             // Starts at a wrong value so that the test notices if an empty string leaves the
             // length unwritten.
             uint32_t length = 7;
             uint8_t* s = buffer_get_string(v, b, &length);
             bool same = length == 0 && s[0] == 0;
             xfree(v, s);
             return same;
         }},
        {"cstring", [](SSHVars* v, SshBuffer* b) { buffer_put_cstring(v, b, "ssh-rsa"); },
         {0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a'},
         [](SSHVars* v, SshBuffer* b) {
             // The length pointer may be null when the caller relies on the terminator.
             uint8_t* s = buffer_get_string(v, b, nullptr);
             bool same = strcmp(reinterpret_cast<char*>(s), "ssh-rsa") == 0;
             xfree(v, s);
             return same;
         }},
        {"bignum 0x80", [](SSHVars* v, SshBuffer* b) { buffer_put_bignum(v, b, Hex("80").get()); }, {0, 8, 0x80},
         [](SSHVars* v, SshBuffer* b) {
             BigNum n = NewBig();
             buffer_get_bignum(v, b, n.get());
             return BN_cmp(n.get(), Hex("80").get()) == 0;
         }},
        {"bignum 0x1FF", [](SSHVars* v, SshBuffer* b) { buffer_put_bignum(v, b, Hex("1FF").get()); }, {0, 9, 1, 0xFF},
         [](SSHVars* v, SshBuffer* b) {
             BigNum n = NewBig();
             buffer_get_bignum(v, b, n.get());
             return BN_cmp(n.get(), Hex("1FF").get()) == 0;
         }},
        {"bignum2 zero", [](SSHVars* v, SshBuffer* b) { buffer_put_bignum2(v, b, Hex("0").get()); }, {0, 0, 0, 0},
         [](SSHVars* v, SshBuffer* b) {
             // Starts as 5, not zero, so the check passes only if the read really overwrites the
             // number.
             BigNum n = Hex("5");
             buffer_get_bignum2(v, b, n.get());
             return BN_is_zero(n.get());
         }},
        {"bignum2 0x7F", [](SSHVars* v, SshBuffer* b) { buffer_put_bignum2(v, b, Hex("7F").get()); },
         {0, 0, 0, 1, 0x7F},
         [](SSHVars* v, SshBuffer* b) {
             BigNum n = NewBig();
             buffer_get_bignum2(v, b, n.get());
             return BN_cmp(n.get(), Hex("7F").get()) == 0;
         }},
        {"bignum2 0x80", [](SSHVars* v, SshBuffer* b) { buffer_put_bignum2(v, b, Hex("80").get()); },
         {0, 0, 0, 2, 0, 0x80},
         [](SSHVars* v, SshBuffer* b) {
             BigNum n = NewBig();
             buffer_get_bignum2(v, b, n.get());
             return BN_cmp(n.get(), Hex("80").get()) == 0;
         }},
        {"bignum2 0x9A378F9B2E332A7", [](SSHVars* v, SshBuffer* b) { buffer_put_bignum2(v, b, Hex("9A378F9B2E332A7").get()); },
         {0, 0, 0, 8, 0x09, 0xA3, 0x78, 0xF9, 0xB2, 0xE3, 0x32, 0xA7},
         [](SSHVars* v, SshBuffer* b) {
             BigNum n = NewBig();
             buffer_get_bignum2(v, b, n.get());
             return BN_cmp(n.get(), Hex("9A378F9B2E332A7").get()) == 0;
         }},
    };
    for (const EncodingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed expectation does not stop the loop, so leftovers of one case must not leak into
        // the next one's wire bytes.
        buffer_reset(&buffer);
        ASSERT_TRUE(ssh_run_guarded([&] { c.put(session.get(), &buffer); }));
        EXPECT_EQ(Contents(), c.wire);
        bool matches = false;
        // The result leaves through a captured variable because the guard's own return value only
        // tells whether the callback finished.
        ASSERT_TRUE(ssh_run_guarded([&] { matches = c.getMatches(session.get(), &buffer); }));
        EXPECT_TRUE(matches);
        EXPECT_EQ(buffer_len(&buffer), 0u);
    }
    // A recorded error replaces the state with its code, so an unchanged state shows that no case
    // reported one.
    EXPECT_EQ(session->state, SSH_STATE_VERSION);
}

TEST_F(BufferTest, LargeBignumsRoundTripInBothForms)
{
    BigNum value = NewBig();
    // BN_RAND_TOP_ONE sets the highest bit, which fixes the length at exactly 2048 bits and forces
    // the extra zero byte in the bignum2 form.
    ASSERT_EQ(BN_rand(value.get(), 2048, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY), 1);
    BigNum one = NewBig();
    BigNum two = NewBig();
    ASSERT_TRUE(ssh_run_guarded([&] {
        buffer_put_bignum(session.get(), &buffer, value.get());
        buffer_put_bignum2(session.get(), &buffer, value.get());
        // 2048 bits are 256 bytes. The first form adds a 2-byte count; the second adds a 4-byte
        // count and the leading zero, making 257. Both values sit in the buffer together, so the
        // reads below must follow the order of the writes.
        EXPECT_EQ(buffer_len(&buffer), 2u + 256u + 4u + 257u);
        buffer_get_bignum(session.get(), &buffer, one.get());
        buffer_get_bignum2(session.get(), &buffer, two.get());
    }));
    EXPECT_EQ(BN_cmp(one.get(), value.get()), 0);
    EXPECT_EQ(BN_cmp(two.get(), value.get()), 0);
}

// Each malformed input ends the session with code 108 (or 104) and the
// message that the client sees; a "_ret" read reports without unwinding.
struct MalformedCase {
    const char* name;
    Bytes input;
    std::function<void(SSHVars*, SshBuffer*)> read;
    // Whether the read is expected to unwind. The code and text are checked either way, since a
    // "_ret" read records them too.
    bool fatal;
    int code;
    std::string text;
};

// Appends count copies of value to a prefix; here it builds a bignum2 from its 4-byte length and a
// uniform magnitude.
Bytes Repeat(Bytes head, size_t count, uint8_t value)
{
    head.insert(head.end(), count, value);
    return head;
}

TEST_F(BufferTest, MalformedInputEndsTheSessionWithItsMessage)
{
    // Both helpers use the "_ret" forms and ignore the result; their cases are judged by the
    // recorded state and text.
    auto bignum2 = [](SSHVars* v, SshBuffer* b) {
        BigNum n = NewBig();
        buffer_get_bignum2_ret(v, b, n.get());
    };
    auto bignum1 = [](SSHVars* v, SshBuffer* b) {
        BigNum n = NewBig();
        buffer_get_bignum_ret(v, b, n.get());
    };
    // The byte counts in the messages follow from the input. Length 0 4 0 1 is 0x00040001, or
    // 262145, and is refused before the buffer's size matters. A bignum1 count of 16 bits needs 2
    // bytes where one is present, and 65535 bits need 8192 where three are. In bignum2 a first
    // byte of 0x80 has the sign bit set and is refused as negative.
    const MalformedCase cases[] = {
        {"int past the end", {1, 2, 3}, [](SSHVars* v, SshBuffer* b) { buffer_get_int(v, b); }, true, 108,
         "buffer_get_ret: trying to get more bytes 4 than in buffer 3"},
        {"int ret past the end", {1, 2, 3},
         [](SSHVars* v, SshBuffer* b) {
             uint32_t value;
             EXPECT_EQ(buffer_get_int_ret(v, b, &value), -1);
         },
         false, 108, "buffer_get_ret: trying to get more bytes 4 than in buffer 3"},
        {"int64 past the end", {1, 2, 3, 4, 5}, [](SSHVars* v, SshBuffer* b) { buffer_get_int64(v, b); }, true, 108,
         "buffer_get_ret: trying to get more bytes 8 than in buffer 5"},
        {"char of nothing", {}, [](SSHVars* v, SshBuffer* b) { buffer_get_char(v, b); }, true, 108,
         "buffer_get_ret: trying to get more bytes 1 than in buffer 0"},
        {"get 10 of 4", {1, 2, 3, 4},
         [](SSHVars* v, SshBuffer* b) {
             uint8_t out[10];
             buffer_get(v, b, out, 10);
         },
         true, 108, "buffer_get_ret: trying to get more bytes 10 than in buffer 4"},
        {"string length cut short", {0, 0},
         [](SSHVars* v, SshBuffer* b) { buffer_get_string_ret(v, b, nullptr); }, true, 108,
         "buffer_get_ret: trying to get more bytes 4 than in buffer 2"},
        {"string length beyond the limit", {0, 4, 0, 1},
         [](SSHVars* v, SshBuffer* b) { EXPECT_EQ(buffer_get_string_ret(v, b, nullptr), nullptr); }, false, 108,
         "buffer_get_string_ret: bad string length 262145"},
        {"string fatal form keeps the first text", {0, 4, 0, 1},
         [](SSHVars* v, SshBuffer* b) { buffer_get_string(v, b, nullptr); }, true, 108,
         "buffer_get_string_ret: bad string length 262145"},
        {"string longer than the buffer", {0, 0, 0, 10, 'a', 'b', 'c', 'd'},
         [](SSHVars* v, SshBuffer* b) { EXPECT_EQ(buffer_get_string_ret(v, b, nullptr), nullptr); }, false, 108,
         "buffer_get_ret: trying to get more bytes 10 than in buffer 4"},
        {"string length 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF},
         [](SSHVars* v, SshBuffer* b) { EXPECT_EQ(buffer_get_string_ret(v, b, nullptr), nullptr); }, false, 108,
         "buffer_get_string_ret: bad string length 4294967295"},
        {"bignum2 with the sign bit", {0, 0, 0, 2, 0x80, 1}, bignum2, false, 108,
         "buffer_get_bignum2_ret: negative numbers not supported"},
        {"bignum2 of 8193 bytes", Repeat({0, 0, 0x20, 0x01}, 8193, 0x11), bignum2, false, 108,
         "buffer_get_bignum2_ret: cannot handle BN of size 8193"},
        {"bignum2 string cut short", {0, 0, 0, 3, 1}, bignum2, false, 108,
         "buffer_get_ret: trying to get more bytes 3 than in buffer 1"},
        {"bignum1 count cut short", {0}, bignum1, false, 108,
         "buffer_get_ret: trying to get more bytes 2 than in buffer 1"},
        {"bignum1 magnitude cut short", {0, 16, 0xAB}, bignum1, false, 108,
         "buffer_get_bignum_ret: input buffer too small"},
        {"bignum1 count claims 65535 bits", {0xFF, 0xFF, 1, 2, 3}, bignum1, false, 108,
         "buffer_get_bignum_ret: input buffer too small"},
        {"consume past the end", {1, 2},
         [](SSHVars* v, SshBuffer* b) { buffer_consume_end(v, b, 3); }, true, 108,
         "buffer_consume_end: trying to get more bytes than in buffer"},
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // State and error text outlive a failure, and the first text is kept, so a shared session
        // would show an earlier case's message.
        TestSession fresh;
        SshBuffer input{};
        buffer_setup(fresh.get(), &input);
        buffer_add(fresh.get(), &input, c.input.data(), static_cast<uint32_t>(c.input.size()));
        bool abandoned = Abandoned([&] { c.read(fresh.get(), &input); });
        EXPECT_EQ(abandoned, c.fatal);
        EXPECT_EQ(fresh->state, c.code);
        EXPECT_STREQ(fresh->error_text, c.text.c_str());
        // Even after a failed or unwound read the positions must stay ordered, offset up to end up
        // to alloc, or the release and later calls would work on a broken buffer.
        EXPECT_LE(input.offset, input.end);
        EXPECT_LE(input.end, input.alloc);
        buffer_release(fresh.get(), &input);
    }
}

TEST_F(BufferTest, Bignum2OfTheLimitIsAccepted)
{
    // 0x2000 is 8192, one byte less than the refused 8193. The 0x7F bytes keep the sign bit clear,
    // so only the size is being tested.
    Fill(Repeat({0, 0, 0x20, 0x00}, 8192, 0x7F));
    BigNum n = NewBig();
    // Starts at 1, which is neither the success value 0 nor the failure value -1.
    int result = 1;
    ASSERT_TRUE(ssh_run_guarded([&] { result = buffer_get_bignum2_ret(session.get(), &buffer, n.get()); }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(BN_num_bytes(n.get()), 8192);
    EXPECT_EQ(session->state, SSH_STATE_VERSION);
}

// The counterpart of MalformedCase for writing: the callback starts from an empty buffer, and the
// same three outcomes are compared.
struct WriteFailureCase {
    const char* name;
    std::function<void(SSHVars*, SshBuffer*)> write;
    bool fatal;
    int code;
    const char* text;
};

TEST_F(BufferTest, WritesOutsideTheLimitsEndTheSession)
{
    // Static so that the captureless callback below can name it. Its size is 1 MiB plus one byte,
    // the smallest append that is too long.
    static std::vector<uint8_t> big(0x100001, 0x55);
    // Zero has no bits, so the bignum1 writer asks for a block of 0 bytes and the allocator ends
    // the session with its own code, 104. The bignum2 form of zero is valid and writes an empty
    // string.
    const WriteFailureCase cases[] = {
        {"append beyond 1 MiB", [](SSHVars* v, SshBuffer* b) { buffer_append_space(v, b, 0x100001); }, true, 108,
         "buffer_append_space: len 1048577 not supported"},
        {"string beyond 1 MiB",
         [](SSHVars* v, SshBuffer* b) { buffer_put_string(v, b, big.data(), static_cast<uint32_t>(big.size())); },
         true, 108, "buffer_append_space: len 1048577 not supported"},
        {"growth beyond 10 MiB",
         [](SSHVars* v, SshBuffer* b) {
             // The first append grows the block from 4096 to 1081344 bytes, which is 1 MiB plus
             // one 32768-byte step, and later ones add 1 MiB each. The tenth would need 10518528,
             // above the limit of 10485760, so the loop is cut short there.
             for (int i = 0; i < 11; ++i)
                 buffer_append_space(v, b, 0x100000);
         },
         true, 108, "buffer_append_space: alloc 10518528 not supported"},
        {"null text", [](SSHVars* v, SshBuffer* b) { buffer_put_cstring(v, b, nullptr); }, true, 108,
         "buffer_put_cstring: s == NULL"},
        {"negative bignum2",
         [](SSHVars* v, SshBuffer* b) {
             BigNum n = Hex("-5");
             EXPECT_EQ(buffer_put_bignum2_ret(v, b, n.get()), -1);
         },
         false, 108, "buffer_put_bignum2_ret: negative numbers not supported"},
        {"zero as bignum1", [](SSHVars* v, SshBuffer* b) { buffer_put_bignum(v, b, Hex("0").get()); }, true, 104,
         "xmalloc: zero size"},
    };
    for (const WriteFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestSession fresh;
        SshBuffer output{};
        buffer_setup(fresh.get(), &output);
        EXPECT_EQ(Abandoned([&] { c.write(fresh.get(), &output); }), c.fatal);
        EXPECT_EQ(fresh->state, c.code);
        EXPECT_STREQ(fresh->error_text, c.text);
        // The limit is tested before the block grows, so a refused append must not leave a larger
        // size behind.
        EXPECT_LE(output.alloc, kSshBufferMaxSize);
        buffer_release(fresh.get(), &output);
    }
}

TEST_F(BufferTest, AnAppendThatWouldFillTheBlockGrowsItByWholeSteps)
{
    // An append fits only while the new end stays below the block size: 4095 fits in 4096, but one
    // byte more would fill it. The size then becomes the old size plus the appended length,
    // rounded up to a multiple of 32768, so 4097 gives 32768 and later 32769 gives 65536.
    Fill(Bytes(4095, 1));
    EXPECT_EQ(buffer.alloc, 4096u);
    Fill(Bytes(1, 2));
    EXPECT_EQ(buffer.alloc, 32768u);
    Fill(Bytes(32768 - 4096 - 1, 3));
    EXPECT_EQ(buffer.alloc, 32768u);
    Fill(Bytes(1, 4));
    EXPECT_EQ(buffer.alloc, 65536u);
    // The marker bytes on both sides of the first growth, and the last one written, show that the
    // data survived the moves.
    Bytes contents = Contents();
    ASSERT_EQ(contents.size(), 32768u);
    EXPECT_EQ(contents[4094], 1);
    EXPECT_EQ(contents[4095], 2);
    EXPECT_EQ(contents[32767], 4);
}

TEST_F(BufferTest, AnEmptiedBufferStartsAgainAtItsFront)
{
    Fill(Bytes(100, 1));
    // Leaves offset and end both at 100. The next append finds nothing unread and moves both to 0,
    // so the end becomes 10 and not 110.
    buffer_consume(session.get(), &buffer, 100);
    Fill(Bytes(10, 2));
    EXPECT_EQ(buffer.offset, 0u);
    EXPECT_EQ(buffer.end, 10u);
}

TEST_F(BufferTest, ConsumedFrontIsMovedOnlyPastTheLimit)
{
    // A block of 1 MiB and more compacts once more than 1 MiB has been consumed.
    Fill(Bytes(0x100000, 1));
    Fill(Bytes(0x100000, 2));
    // After two appends of 1 MiB this is 2129920, which leaves 32768 bytes behind the end.
    uint32_t alloc = buffer.alloc;
    buffer_consume(session.get(), &buffer, 0x100001);
    // Exactly fills the remaining space, which counts as not fitting, so the buffer has to make
    // room. It moves the unread bytes to the front, and the unchanged alloc shows that it did not
    // grow instead.
    Fill(Bytes(alloc - buffer.end, 3));
    EXPECT_EQ(buffer.offset, 0u);
    EXPECT_EQ(buffer.alloc, alloc);
    EXPECT_EQ(buffer_len(&buffer), 0x100000u - 1 + (alloc - 0x200000));
    // The consumed 0x100001 bytes were the whole first fill and one byte of the second, so the
    // unread data starts with a 2.
    EXPECT_EQ(buffer_data(&buffer)[0], 2);
}

TEST_F(BufferTest, ConsumingTooMuchLogsTwiceAndEmptiesWithoutEndingTheSession)
{
    Fill({1, 2, 3, 4});
    // Asking for 10 of 4 bytes drops what there is. Unlike a failed get, this is only logged, and
    // the session carries on.
    buffer_consume(session.get(), &buffer, 10);
    EXPECT_EQ(buffer_len(&buffer), 0u);
    EXPECT_TRUE(session.host.Logged("buffer_consume_ret: trying to get more bytes than in buffer"));
    EXPECT_TRUE(session.host.Logged("buffer_consume: buffer error"));
    EXPECT_EQ(session->state, SSH_STATE_VERSION);
    Fill({1, 2, 3, 4});
    // Takes no session and reports through its result alone. The refused call leaves the contents
    // as they were, so the next one removes just the last byte, the 4.
    EXPECT_EQ(buffer_consume_end_ret(&buffer, 5), -1);
    EXPECT_EQ(buffer_consume_end_ret(&buffer, 1), 0);
    EXPECT_EQ(Contents(), (Bytes{1, 2, 3}));
}

TEST_F(BufferTest, FatalGetLogsItsOwnMessageAfterTheRecordedOne)
{
    Fill({1, 2, 3, 4});
    uint8_t out[10];
    // Both layers log, but the session keeps the inner message with the byte counts, not the outer
    // "buffer error".
    EXPECT_TRUE(Abandoned([&] { buffer_get(session.get(), &buffer, out, 10); }));
    EXPECT_TRUE(session.host.Logged("buffer_get_ret: trying to get more bytes 10 than in buffer 4"));
    EXPECT_TRUE(session.host.Logged("buffer_get: buffer error"));
    EXPECT_STREQ(session->error_text, "buffer_get_ret: trying to get more bytes 10 than in buffer 4");
    // A refused get consumes nothing, so the 4 bytes are still unread.
    EXPECT_EQ(buffer_len(&buffer), 4u);
}

TEST_F(BufferTest, CanGrowAnswersByTheTenMebibyteLimit)
{
    EXPECT_TRUE(buffer_can_grow(&buffer, 0x100000));
    for (int i = 0; i < 9; ++i)
        Fill(Bytes(0x100000, 0));
    // Nine appends leave a block of 9469952 bytes. Adding 0x80000 gives 9994240, within 10485760,
    // while adding 0x100000 gives 10518528, beyond it.
    EXPECT_TRUE(buffer_can_grow(&buffer, 0x80000));
    EXPECT_FALSE(buffer_can_grow(&buffer, 0x100000));
    buffer_consume(session.get(), &buffer, buffer_len(&buffer));
    // With everything consumed the block can be used again from its front, so the same request now
    // fits without growth.
    EXPECT_TRUE(buffer_can_grow(&buffer, 0x100000));
}

TEST_F(BufferTest, ReleasedBufferHasNoBlockAndReleasingAgainIsHarmless)
{
    // Counted relative to the current number because the session may track blocks other than the
    // buffer's one.
    int tracked = session.TrackedBlocks();
    buffer_release(session.get(), &buffer);
    EXPECT_EQ(buffer.alloc, 0u);
    EXPECT_EQ(session.TrackedBlocks(), tracked - 1);
    // The second release must find alloc at 0 and free nothing, or the count would drop again.
    buffer_release(session.get(), &buffer);
    EXPECT_EQ(session.TrackedBlocks(), tracked - 1);
    // Gives the buffer a block again, so the fixture's destructor meets the same state as in the
    // other tests.
    buffer_setup(session.get(), &buffer);
}

}  // namespace
