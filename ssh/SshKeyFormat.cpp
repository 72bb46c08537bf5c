#include "ssh/SshKeyFormat.h"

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

int key_detect_format(SSHVars* vars, const uint8_t* text, uint32_t length)
{
    (void)vars;
    if (text == nullptr)
        return SSH_KEY_FORMAT_NONE;
    if (length > 33 && StartsWith(text, length, kProto1Header))
        return SSH_KEY_FORMAT_PROTO1;
    if (length >= 24 && StartsWith(text, length, kPuttyHeader))
        return SSH_KEY_FORMAT_PROTO2;
    if (length > 32 && (StartsWith(text, length, kPemDsaHeader) || StartsWith(text, length, kPemRsaHeader)))
        return SSH_KEY_FORMAT_PROTO2;
    return SSH_KEY_FORMAT_NONE;
}
