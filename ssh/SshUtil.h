#pragma once
#include <cstddef>
#include <cstdint>

#include "ssh/transport/SshSock.h"

struct SSHVars;

// Copies text into a field of size bytes, cut to fit and NUL-terminated; a
// null text leaves the field unchanged.
void ssh_copy_text(char* destination, size_t size, const char* text);

// Cuts the text at its first CR or LF.
void cut_at_newline(char* text);

// Puts a pseudo-socket into non-blocking mode: 0, or -1 on failure.
int stream_set_nonblocking(SSHVars* vars, SSHSOCK stream);

uint32_t read_be32(const void* bytes);
uint16_t read_be16(const void* bytes);
void write_be32(void* bytes, uint32_t value);
void write_be16(void* bytes, uint16_t value);

// Wall-clock seconds since 1970-01-01 UTC, in 100-nanosecond steps.
double time_now_seconds();

// The next token of *text up to any of the delimiters (which becomes a NUL);
// *text moves behind it, or becomes null after the last token.
char* ssh_strsep(char** text, const char* delimiters);

// Appends at most n characters of source to destination; the result is the
// destination's length before plus the source's length.
size_t ssh_strlcat(char* destination, const char* source, size_t n);
