/*
 * Stateless helpers for bounded text, big-endian integers, stream modes and the wall clock.
 */
#include "ssh/SshUtil.h"

#include <cstring>
#include <ctime>

#include "ssh/SshLog.h"
#include "ssh/SshVars.h"

void ssh_copy_text(char* destination, size_t size, const char* text)
{
    if (text == nullptr || size == 0)
        return;
    // One byte is kept for the NUL: with size 8, a text of 10 characters is cut to 7.
    size_t length = strnlen(text, size - 1);
    memcpy(destination, text, length);
    destination[length] = '\0';
}

void cut_at_newline(char* text)
{
    // Without a CR or LF, strcspn gives the text's length, so this just rewrites the existing NUL.
    text[strcspn(text, "\r\n")] = '\0';
}

int stream_set_nonblocking(SSHVars* vars, SSHSOCK stream)
{
    int number = static_cast<int>(reinterpret_cast<intptr_t>(stream));
    if (SSHSOCK_set_nonblocking(vars, stream) == 0) {
        debug2(vars, "fd %d is nonblocking", number);
        return 0;
    }
    debug(vars, "SSHSOCK_set_noblocking(%d): %d", number, vars->sock_errno);
    return -1;
}

uint32_t read_be32(const void* bytes)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    // The casts come before the shifts because a first byte of 0x80 or more would not fit a signed
    // int after a shift by 24.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint16_t read_be16(const void* bytes)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void write_be32(void* bytes, uint32_t value)
{
    uint8_t* p = static_cast<uint8_t*>(bytes);
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

void write_be16(void* bytes, uint16_t value)
{
    uint8_t* p = static_cast<uint8_t*>(bytes);
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

double time_now_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The division drops what is below 100 ns: 123456789 ns gives 1234567 ticks, which is
    // 0.1234567 s.
    long ticks = now.tv_nsec / 100;
    return static_cast<double>(now.tv_sec) + static_cast<double>(ticks) / 1e7;
}

char* ssh_strsep(char** text, const char* delimiters)
{
    char* token = *text;
    if (token == nullptr)
        return nullptr;
    // Neighbouring delimiters give an empty token between them: "a,,b" split at "," gives "a", ""
    // and "b".
    char* stop = token + strcspn(token, delimiters);
    if (*stop == '\0') {
        *text = nullptr;
    } else {
        *stop = '\0';
        *text = stop + 1;
    }
    return token;
}

size_t ssh_strlcat(char* destination, const char* source, size_t n)
{
    size_t before = strlen(destination);
    size_t sourceLength = strlen(source);
    // n bounds the characters taken, not the destination's size, so the caller must have room for
    // the old text, up to n more characters and the NUL.
    size_t take = sourceLength < n ? sourceLength : n;
    memcpy(destination + before, source, take);
    destination[before + take] = '\0';
    return before + sourceLength;
}
