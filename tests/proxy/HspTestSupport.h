/*
 * Recomputes the bytes that host-selection code should produce or accept, and supplies an
 * in-memory proxy service for it to query. Frame puts a header with the result of Checksum before
 * a body, and FieldCipher derives a key with Sha1 for Rc4Drop256. Raw bytes travel in std::string,
 * whose stored length lets zero bytes pass, and Hex and Unhex convert them to and from text.
 */
#pragma once
#include <cstdio>
#include <cstring>
#include <map>
#include <openssl/evp.h>
#include <string>
#include <vector>

#include "proxy/HspRequestParser.h"

// Helpers of the host-selection tests. Frames, checksums and ciphers are
// computed here straight from the protocol's description (OpenSSL's digests,
// a few lines of RC4), never through the code under test.
namespace hsp_test {

inline const std::string kPrefix = "QuillarchHSP-C1:";
inline const std::string kSuffix = ":C2-QuillarchHSP";

inline std::string Hex(const std::string& bytes)
{
    std::string hex;
    char pair[3];
    // Iterating as unsigned char matters: a negative char would be sign-extended and print as
    // ffffffa1 instead of a1.
    for (unsigned char c : bytes) {
        snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    return hex;
}

inline std::string Unhex(const std::string& hex)
{
    std::string bytes;
    // Takes two digits at a time and ignores an odd last one, so "a1b" gives the single byte a1.
    // Text that is not hex makes stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

inline std::string Digest(const EVP_MD* md, const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

inline std::string Sha1(const std::string& data)
{
    return Digest(EVP_sha1(), data);
}

// The checksum text of a body for the magic "*HSP" or "*HS4".
inline std::string Checksum(const std::string& magic, const std::string& body)
{
    std::string framed = kPrefix + body + kSuffix;
    // SHA-1 gives 20 bytes; cutting them to 16 makes the text 32 characters, as long as that of
    // MD5, so both flavours share one header layout.
    if (magic == "*HS4")
        return Hex(Sha1(framed).substr(0, 16));
    return Hex(Digest(EVP_md5(), framed));
}

inline std::string Frame(const std::string& body, const std::string& magic = "*HSP")
{
    char digits[16];
    // The digits count the 32 checksum characters plus the body, so a 50-byte body is announced as
    // 000082.
    snprintf(digits, sizeof digits, "%06zu", body.size() + 32);
    return magic + digits + Checksum(magic, body) + body;
}

// RC4 after 256 dropped keystream bytes.
inline std::string Rc4Drop256(const std::string& key, const std::string& data)
{
    unsigned char s[256];
    for (int i = 0; i < 256; ++i)
        s[i] = static_cast<unsigned char>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        // The key is repeated over the 256 steps and must not be empty, since its size is the
        // divisor.
        j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xff;
        std::swap(s[i], s[j]);
    }
    std::string out;
    int i = 0, j = 0;
    // The first 256 rounds only advance the state; data[0] meets the keystream byte of round 256.
    // As the data is only XORed, the same call also deciphers.
    for (size_t n = 0; n < 256 + data.size(); ++n) {
        i = (i + 1) & 0xff;
        j = (j + s[i]) & 0xff;
        std::swap(s[i], s[j]);
        unsigned char k = s[(s[i] + s[j]) & 0xff];
        if (n >= 256)
            out.push_back(static_cast<char>(static_cast<unsigned char>(data[n - 256]) ^ k));
    }
    return out;
}

inline std::string FieldCipher(const std::string& label, const std::string& digest, const std::string& nonce,
                               const std::string& data)
{
    // The key is the first 8 bytes of the hash, so a different label or nonce leads to a different
    // keystream under the same password digest.
    return Rc4Drop256(Sha1(label + digest + nonce).substr(0, 8), data);
}

inline std::string EncryptionCheck(const std::string& nonce, const std::string& digest)
{
    return Sha1(kPrefix + nonce + digest + kSuffix);
}

// A host service stand-in: only its address is ever compared, never used.
inline CHostService* FakeHostService(int n)
{
    // Being static, the array gives the same address for the same n on each call, so tests can
    // compare pointers. n must be 0 to 7.
    static char slots[8];
    return reinterpret_cast<CHostService*>(&slots[n]);
}

// A proxy service with a table of host services.
class FakeProxyService : public IHspProxyService {
public:
    explicit FakeProxyService(const std::string& password = "")
    {
        SetPassword(password);
        hosts["10.1.2.3:23"] = {FakeHostService(0), "telnet-host", false};
        hosts["10.1.2.4:22"] = {FakeHostService(1), "ssh-host", true};
    }
    void SetPassword(const std::string& password)
    {
        encryption = !password.empty();
        // The digest is 20 bytes long with or without a password, so the pointer from GetPassword
        // covers that length in both cases.
        digest = encryption ? Sha1(password) : std::string(20, '\0');
    }
    HspHostChoice SelectHostService(const char* host) override
    {
        // Recorded before the look-up, so unknown hosts are listed too, in the order asked. The
        // text must match a key exactly, port included; otherwise a default choice is returned.
        selected.push_back(host);
        auto found = hosts.find(host);
        return found == hosts.end() ? HspHostChoice{} : found->second;
    }
    bool IsEncryptionEnabled() const override { return encryption; }
    bool UsesTls() const override { return tls; }
    // Points into the digest member, so the pointer should not be kept across a call of
    // SetPassword.
    const unsigned char* GetPassword() const override { return reinterpret_cast<const unsigned char*>(digest.data()); }

    std::map<std::string, HspHostChoice> hosts;
    std::vector<std::string> selected;
    bool encryption = false;
    bool tls = false;
    std::string digest;
};

}  // namespace hsp_test
