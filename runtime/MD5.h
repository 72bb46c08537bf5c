#pragma once
#include <cstddef>
#include <cstdint>

// The MD5 message digest of RFC 1321, computed incrementally: construct (or
// init), update any number of times, finalize once, then read the digest.
// Misuse is reported on standard output and changes nothing. One object is
// used by one thread.
class MD5 {
public:
    static constexpr size_t kDigestSize = 16;
    // 32 hexadecimal digits and a terminating zero.
    static constexpr size_t kHexDigestSize = 2 * kDigestSize + 1;

    MD5() { init(); }

    // Starts a new message: RFC 1321's initial state, no bits counted, not finalized.
    void init();
    void update(const unsigned char* input, size_t length);
    void update(const char* input, size_t length)
    {
        update(reinterpret_cast<const unsigned char*>(input), length);
    }
    // Pads the message, appends its bit count and stores the digest.
    void finalize();
    // Writes the 32 lower-case hex digits and a zero into output (at least
    // kHexDigestSize characters) and returns it; "" (output untouched) before
    // finalize.
    const char* hex_digest(char* output) const;
    // The 16 digest bytes; meaningful only once finalized.
    const unsigned char* raw_digest() const { return m_digest; }
    bool is_finalized() const { return m_finalized != 0; }

private:
    void transform(const unsigned char block[64]);
    static void encode(unsigned char* output, const uint32_t* input, size_t length);
    static void decode(uint32_t* output, const unsigned char* input, size_t length);

    uint32_t m_state[4];
    uint32_t m_count[2];
    unsigned char m_buffer[64];
    unsigned char m_digest[kDigestSize];
    unsigned char m_finalized;
};
