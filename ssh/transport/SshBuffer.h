#pragma once
#include <cstdint>

#include <openssl/bn.h>

struct SSHVars;

// A growable byte queue: appended at its end, consumed at its front. The
// content is data[offset .. end); a released buffer has alloc 0.
struct SshBuffer {
    uint8_t* data;
    uint32_t alloc;
    uint32_t offset;
    uint32_t end;
};

constexpr uint32_t kSshBufferInitialSize = 4096;
constexpr uint32_t kSshBufferMaxAppend = 0x100000;
constexpr uint32_t kSshBufferMaxSize = 0xA00000;
constexpr uint32_t kSshBufferGrowStep = 0x8000;
constexpr uint32_t kSshBufferMaxString = 0x40000;
constexpr uint32_t kSshBufferMaxBignum2 = 8192;

void buffer_setup(SSHVars* vars, SshBuffer* buffer);
void buffer_release(SSHVars* vars, SshBuffer* buffer);
void buffer_reset(SshBuffer* buffer);
uint32_t buffer_len(const SshBuffer* buffer);
uint8_t* buffer_data(const SshBuffer* buffer);
void* buffer_append_space(SSHVars* vars, SshBuffer* buffer, uint32_t n);
void buffer_add(SSHVars* vars, SshBuffer* buffer, const void* bytes, uint32_t n);
bool buffer_can_grow(SshBuffer* buffer, uint32_t n);

int buffer_get_ret(SSHVars* vars, SshBuffer* buffer, void* destination, uint32_t n);
void buffer_get(SSHVars* vars, SshBuffer* buffer, void* destination, uint32_t n);
int buffer_consume_ret(SSHVars* vars, SshBuffer* buffer, uint32_t n);
void buffer_consume(SSHVars* vars, SshBuffer* buffer, uint32_t n);
int buffer_consume_end_ret(SshBuffer* buffer, uint32_t n);
void buffer_consume_end(SSHVars* vars, SshBuffer* buffer, uint32_t n);

void buffer_put_int(SSHVars* vars, SshBuffer* buffer, uint32_t value);
void buffer_put_int64(SSHVars* vars, SshBuffer* buffer, uint64_t value);
void buffer_put_char(SSHVars* vars, SshBuffer* buffer, int value);
void buffer_put_string(SSHVars* vars, SshBuffer* buffer, const void* bytes, uint32_t n);
void buffer_put_cstring(SSHVars* vars, SshBuffer* buffer, const char* text);

int buffer_get_int_ret(SSHVars* vars, SshBuffer* buffer, uint32_t* value);
uint32_t buffer_get_int(SSHVars* vars, SshBuffer* buffer);
int buffer_get_int64_ret(SSHVars* vars, SshBuffer* buffer, uint64_t* value);
uint64_t buffer_get_int64(SSHVars* vars, SshBuffer* buffer);
int buffer_get_char_ret(SSHVars* vars, SshBuffer* buffer, uint8_t* value);
int buffer_get_char(SSHVars* vars, SshBuffer* buffer);
// A tracked copy of the string's bytes with a NUL added (free with xfree),
// or null after an error; the length is stored when asked for.
uint8_t* buffer_get_string_ret(SSHVars* vars, SshBuffer* buffer, uint32_t* length);
uint8_t* buffer_get_string(SSHVars* vars, SshBuffer* buffer, uint32_t* length);

// Protocol 1 bignums: a 16-bit bit count and the magnitude.
int buffer_put_bignum_ret(SSHVars* vars, SshBuffer* buffer, const BIGNUM* value);
void buffer_put_bignum(SSHVars* vars, SshBuffer* buffer, const BIGNUM* value);
int buffer_get_bignum_ret(SSHVars* vars, SshBuffer* buffer, BIGNUM* value);
void buffer_get_bignum(SSHVars* vars, SshBuffer* buffer, BIGNUM* value);

// Protocol 2 multiple-precision integers (non-negative only).
int buffer_put_bignum2_ret(SSHVars* vars, SshBuffer* buffer, const BIGNUM* value);
void buffer_put_bignum2(SSHVars* vars, SshBuffer* buffer, const BIGNUM* value);
int buffer_get_bignum2_ret(SSHVars* vars, SshBuffer* buffer, BIGNUM* value);
void buffer_get_bignum2(SSHVars* vars, SshBuffer* buffer, BIGNUM* value);
