#pragma once
#include <cstdint>

struct SSHVars;

constexpr int SSH_KEY_FORMAT_NONE = 0;
constexpr int SSH_KEY_FORMAT_PROTO1 = 1;
constexpr int SSH_KEY_FORMAT_PROTO2 = 2;

// The kinds of user key text, told apart by their first line.
enum SshKeyTextKind {
    SSH_KEY_TEXT_NONE = 0,
    SSH_KEY_TEXT_RSA1 = 1,     // protocol 1 private key file
    SSH_KEY_TEXT_PUTTY = 2,    // PuTTY key file version 2
    SSH_KEY_TEXT_PEM_DSA = 3,  // PEM DSA private key
    SSH_KEY_TEXT_PEM_RSA = 4,  // PEM RSA private key
};

// The kind of a user key text: the header line of a kind and enough bytes
// behind it (more than 33 for protocol 1, at least 24 for PuTTY, more than
// 32 for PEM).
SshKeyTextKind key_text_kind(const uint8_t* text, uint32_t length);

// Which protocol a user key's text is for, from its first line.
int key_detect_format(SSHVars* vars, const uint8_t* text, uint32_t length);
