#include "ssh/keys/SshKeyFormat.h"

#include <cstring>

namespace {

constexpr char kProto1Header[] = "SSH PRIVATE KEY FILE FORMAT 1.1\n";
constexpr char kPuttyHeader[] = "PuTTY-User-Key-File-2:";
constexpr char kPemDsaHeader[] = "-----BEGIN DSA PRIVATE KEY-----";
constexpr char kPemRsaHeader[] = "-----BEGIN RSA PRIVATE KEY-----";

template <size_t N>
bool StartsWith(const uint8_t* text, uint32_t length, const char (&prefix)[N])
{
    return length >= N - 1 && memcmp(text, prefix, N - 1) == 0;
}

}  // namespace

SshKeyTextKind key_text_kind(const uint8_t* text, uint32_t length)
{
    if (text == nullptr)
        return SSH_KEY_TEXT_NONE;
    if (length > 33 && StartsWith(text, length, kProto1Header))
        return SSH_KEY_TEXT_RSA1;
    if (length >= 24 && StartsWith(text, length, kPuttyHeader))
        return SSH_KEY_TEXT_PUTTY;
    if (length > 32 && StartsWith(text, length, kPemDsaHeader))
        return SSH_KEY_TEXT_PEM_DSA;
    if (length > 32 && StartsWith(text, length, kPemRsaHeader))
        return SSH_KEY_TEXT_PEM_RSA;
    return SSH_KEY_TEXT_NONE;
}

int key_detect_format(SSHVars* vars, const uint8_t* text, uint32_t length)
{
    (void)vars;
    switch (key_text_kind(text, length)) {
    case SSH_KEY_TEXT_RSA1:
        return SSH_KEY_FORMAT_PROTO1;
    case SSH_KEY_TEXT_PUTTY:
    case SSH_KEY_TEXT_PEM_DSA:
    case SSH_KEY_TEXT_PEM_RSA:
        return SSH_KEY_FORMAT_PROTO2;
    default:
        return SSH_KEY_FORMAT_NONE;
    }
}
