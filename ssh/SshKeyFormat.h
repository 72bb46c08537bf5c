#pragma once
#include <cstdint>

struct SSHVars;

constexpr int SSH_KEY_FORMAT_NONE = 0;
constexpr int SSH_KEY_FORMAT_PROTO1 = 1;
constexpr int SSH_KEY_FORMAT_PROTO2 = 2;

// Which protocol a user key's text is for, from its first line.
int key_detect_format(SSHVars* vars, const uint8_t* text, uint32_t length);
