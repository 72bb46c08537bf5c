/*
 * Builds HSP request frames, picks values out of replies and enciphers single fields, on top of
 * OpenSSL digests and RC4. Both directions share one layout: a 10-byte head, 32 hex digits of
 * checksum, then a body of keys and values separated by semicolons. Digests are raw bytes in a
 * string, so they pass through Hex wherever text is needed.
 */
#include "HspCodec.h"

#include <cstdio>
#include <openssl/evp.h>

#include "Rc4.h"

namespace loadclient {
namespace {

// Feeds the parts in order with nothing between them, so the result equals the digest of their
// concatenation. The string may hold zero bytes.
std::string Digest(const EVP_MD* md, std::initializer_list<std::string_view> parts)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    for (std::string_view part : parts) {
        EVP_DigestUpdate(ctx, part.data(), part.size());
    }
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(digest), length);
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : 0;
}

}  // namespace

std::string Sha1(std::initializer_list<std::string_view> parts) { return Digest(EVP_sha1(), parts); }

std::string Hex(std::string_view bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// A last odd digit is dropped and a character that is no hex digit counts as 0, so bad input
// yields bytes, not an error.
std::string Unhex(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(HexDigit(text[i]) * 16 + HexDigit(text[i + 1]));
    }
    return out;
}

// RC4 XORs with a keystream, so a second call with the same label, digest and nonce restores the
// data.
std::string FieldCipher(std::string_view label, const std::string& digest, const std::string& nonce, std::string data)
{
    Rc4 cipher(Sha1({label, digest, nonce}).substr(0, 8));
    cipher.Crypt(data.data(), data.size());
    return data;
}

std::string HspFrame(const std::string& body)
{
    char head[64];
    // The length counts the checksum as well as the body: 100 bytes of body give *HSP000132.
    std::snprintf(head, sizeof head, "*HSP%06zu", body.size() + 32);
    return head + Hex(Digest(EVP_md5(), {kC1, body, kC2})) + body;
}

std::string ReplyField(const std::string& reply, const std::string& key)
{
    // Skips the 42 bytes of head and checksum; the checksum is not compared here.
    std::string body = reply.size() > 42 ? reply.substr(42) : std::string();
    size_t at = 0;
    while (at <= body.size()) {
        size_t keyEnd = body.find(';', at);
        if (keyEnd == std::string::npos) {
            break;
        }
        size_t valueEnd = body.find(';', keyEnd + 1);
        std::string value = body.substr(keyEnd + 1, valueEnd == std::string::npos ? std::string::npos : valueEnd - keyEnd - 1);
        if (body.compare(at, keyEnd - at, key) == 0) {
            return value;
        }
        if (valueEnd == std::string::npos) {
            break;
        }
        at = valueEnd + 1;
    }
    return {};
}

}  // namespace loadclient
