#pragma once
#include <cstddef>
#include <initializer_list>
#include <span>

// The checksum flavour of a host-selection frame, named by its magic: "*HSP"
// frames carry an MD5 checksum, "*HS4" frames the first 16 bytes of SHA-1.
enum class HspFlavour : unsigned char {
    Md5,
    Sha1,
};

constexpr size_t kHspMagicSize = 4;
extern const char kHspMagicMd5[];   // "*HSP"
extern const char kHspMagicSha1[];  // "*HS4"

// The two 16-byte constants that both ends of the protocol put before (C1)
// and after (C2) the bytes they digest, for the frame checksums and the
// encryption checks alike. They are the protocol's, not secrets: changing
// them breaks every client.
constexpr size_t kHspChecksumConstantSize = 16;
extern const unsigned char kHspChecksumPrefix[kHspChecksumConstantSize];  // C1
extern const unsigned char kHspChecksumSuffix[kHspChecksumConstantSize];  // C2

// 32 lower-case hex digits and a terminating zero.
constexpr size_t kHspChecksumTextSize = 33;
constexpr size_t kHspSha1Size = 20;

// MD5 of (C1, body, C2) as 32 lower-case hex digits into output; 1.
int ComputeHspChecksum(char* output, const unsigned char* body, size_t length);
// The first 16 bytes of SHA-1 of (C1, body, C2) as 32 lower-case hex digits;
// 0 (and an empty output) when the digest cannot be computed.
int ComputeHspChecksum4(char* output, const unsigned char* body, size_t length);
// The checksum of the flavour.
int ComputeHspFlavourChecksum(HspFlavour flavour, char* output, const unsigned char* body, size_t length);

// SHA-1 of (C1, nonce, password digest, C2): the encryption check that proves
// knowledge of the proxy service's password. 1, or 0 when the digest fails.
int ComputeHspEncryptionCheck(unsigned char output[kHspSha1Size], const unsigned char* nonce, size_t nonceLength,
                              const unsigned char* passwordDigest, size_t digestLength);

// SHA-1 (default library context) over the concatenated parts; 1, or 0 when
// the digest cannot be computed.
int HspSha1(unsigned char output[kHspSha1Size], std::initializer_list<std::span<const unsigned char>> parts);
