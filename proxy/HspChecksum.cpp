/*
 * Computes the digests of the host-selection protocol: the MD5 or shortened SHA-1 frame checksum,
 * chosen by flavour, and the encryption check. Each encloses its input between the same two
 * constants. The SHA-1 ones go through HspSha1, which hashes a list of parts in order without
 * first joining them in a buffer.
 */
#include "proxy/HspChecksum.h"

#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "runtime/MD5.h"
#include "runtime/OpenSslOwners.h"

// The arrays also hold a terminating zero, so comparisons with frame bytes must use kHspMagicSize,
// not sizeof.
const char kHspMagicMd5[] = "*HSP";
const char kHspMagicSha1[] = "*HS4";

// "QuillarchHSP-C1:" and ":C2-QuillarchHSP"; docs/hsp.md lists them as bytes.
const unsigned char kHspChecksumPrefix[kHspChecksumConstantSize] = {
    0x51, 0x75, 0x69, 0x6c, 0x6c, 0x61, 0x72, 0x63, 0x68, 0x48, 0x53, 0x50, 0x2d, 0x43, 0x31, 0x3a,
};
const unsigned char kHspChecksumSuffix[kHspChecksumConstantSize] = {
    0x3a, 0x43, 0x32, 0x2d, 0x51, 0x75, 0x69, 0x6c, 0x6c, 0x61, 0x72, 0x63, 0x68, 0x48, 0x53, 0x50,
};

namespace {

// The output needs room for 2 * count + 1 characters. The high half of a byte comes first: 0x3a
// becomes "3a".
void WriteHex(char* output, const unsigned char* bytes, size_t count)
{
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        output[2 * i] = kDigits[bytes[i] >> 4];
        output[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    output[2 * count] = '\0';
}
}

int HspSha1(unsigned char output[kHspSha1Size], std::initializer_list<std::span<const unsigned char>> parts)
{
    // The owner frees the context on every return path below.
    std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1)
        return 0;
    for (std::span<const unsigned char> part : parts) {
        // An empty part adds nothing to the digest and is skipped, so it may come with a null
        // pointer.
        if (!part.empty() && EVP_DigestUpdate(context.get(), part.data(), part.size()) != 1)
            return 0;
    }
    unsigned int length = 0;
    return EVP_DigestFinal_ex(context.get(), output, &length) == 1 && length == kHspSha1Size ? 1 : 0;
}

int ComputeHspChecksum(char* output, const unsigned char* body, size_t length)
{
    MD5 md5;
    md5.update(kHspChecksumPrefix, kHspChecksumConstantSize);
    md5.update(body, length);
    md5.update(kHspChecksumSuffix, kHspChecksumConstantSize);
    md5.finalize();
    md5.hex_digest(output);
    return 1;
}

int ComputeHspChecksum4(char* output, const unsigned char* body, size_t length)
{
    unsigned char digest[kHspSha1Size];
    // Set before hashing, so that a failure leaves an empty string rather than stale text.
    output[0] = '\0';
    if (!HspSha1(digest, {{kHspChecksumPrefix, kHspChecksumConstantSize}, {body, length},
                          {kHspChecksumSuffix, kHspChecksumConstantSize}}))
        return 0;
    // (33 - 1) / 2 = 16 of the 20 digest bytes are written, which gives the same 32 digits as an
    // MD5 checksum and keeps the header size equal for both flavours.
    WriteHex(output, digest, (kHspChecksumTextSize - 1) / 2);
    return 1;
}

int ComputeHspFlavourChecksum(HspFlavour flavour, char* output, const unsigned char* body, size_t length)
{
    return flavour == HspFlavour::Sha1 ? ComputeHspChecksum4(output, body, length)
                                       : ComputeHspChecksum(output, body, length);
}

int ComputeHspEncryptionCheck(unsigned char output[kHspSha1Size], const unsigned char* nonce, size_t nonceLength,
                              const unsigned char* passwordDigest, size_t digestLength)
{
    // The order of the parts is part of the protocol, and all 20 bytes are kept here, unlike in
    // the frame checksum.
    return HspSha1(output, {{kHspChecksumPrefix, kHspChecksumConstantSize}, {nonce, nonceLength},
                            {passwordDigest, digestLength}, {kHspChecksumSuffix, kHspChecksumConstantSize}});
}
