// libFuzzer target: PuTTY private key files version 2 as a client hands them
// over. The first byte picks the form of the rest:
//  - even: the rest is the text, tried with the pass phrase the second byte
//    picks;
//  - odd: the rest is a comment length byte, the comment, a 2-byte public
//    blob length, the public blob and the private blob, which are written
//    here as a file in the clear with its MAC. The reader must then get past
//    every format check and the MAC, so that the number parsing behind them
//    sees every blob the fuzzer makes.
// Either way the file gives a key or nothing, never a crash, a read past the
// text or a leak.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "SshKeyFuzzSession.h"
#include "ssh/keys/SshPuttyKey.h"
#include "ssh/SshUtil.h"

namespace {

constexpr size_t kMaxBlob = 200 * 48;

std::string Base64Lines(const std::vector<uint8_t>& blob)
{
    std::string encoded(4 * ((blob.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]), blob.data(),
                                 static_cast<int>(blob.size()));
    encoded.resize(static_cast<size_t>(length));
    std::string lines;
    for (size_t at = 0; at < encoded.size(); at += 64)
        lines += encoded.substr(at, 64) + "\n";
    return lines;
}

std::string LineCount(const std::vector<uint8_t>& blob)
{
    return std::to_string((4 * ((blob.size() + 2) / 3) + 63) / 64);
}

std::string MacHex(const std::string& type, const std::string& comment, const std::vector<uint8_t>& publicBlob,
                   const std::vector<uint8_t>& privateBlob)
{
    const std::string encryption = "none";
    const KeyfileMacPiece strings[] = {
        {reinterpret_cast<const uint8_t*>(type.data()), type.size()},
        {reinterpret_cast<const uint8_t*>(encryption.data()), encryption.size()},
        {reinterpret_cast<const uint8_t*>(comment.data()), comment.size()},
        {publicBlob.data(), publicBlob.size()},
        {privateBlob.data(), privateBlob.size()},
    };
    uint8_t lengths[5][4];
    KeyfileMacPiece pieces[10];
    for (size_t i = 0; i < 5; ++i) {
        write_be32(lengths[i], static_cast<uint32_t>(strings[i].length));
        pieces[2 * i] = {lengths[i], 4};
        pieces[2 * i + 1] = strings[i];
    }
    uint8_t key[kPuttyMacLength];
    uint8_t mac[kPuttyMacLength];
    keyfile_mac_key(nullptr, key);
    keyfile_hmac_sha1(key, sizeof key, pieces, 10, mac);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t byte : mac) {
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
    }
    return hex;
}

// The file of the structured form; empty when the input is too short or a
// blob is empty or too long for 200 lines.
std::string StructuredFile(const uint8_t* data, size_t size)
{
    if (size < 2)
        return std::string();
    const std::string type = (data[0] & 2) != 0 ? "ssh-dss" : "ssh-rsa";
    size_t commentLength = data[1];
    if (size < 2 + commentLength + 2)
        return std::string();
    std::string comment(reinterpret_cast<const char*>(data + 2), commentLength);
    // A comment ends at a line end and loses its leading blanks.
    for (char& c : comment) {
        if (c == '\r' || c == '\n')
            c = '_';
    }
    if (!comment.empty() && (comment[0] == ' ' || comment[0] == '\t'))
        comment[0] = '_';
    size_t at = 2 + commentLength;
    size_t publicLength = static_cast<size_t>(data[at]) << 8 | data[at + 1];
    at += 2;
    if (size - at < publicLength)
        return std::string();
    std::vector<uint8_t> publicBlob(data + at, data + at + publicLength);
    std::vector<uint8_t> privateBlob(data + at + publicLength, data + size);
    if (publicBlob.empty() || privateBlob.empty() || publicBlob.size() > kMaxBlob || privateBlob.size() > kMaxBlob)
        return std::string();
    return "PuTTY-User-Key-File-2: " + type + "\nEncryption: none\nComment: " + comment +
           "\nPublic-Lines: " + LineCount(publicBlob) + "\n" + Base64Lines(publicBlob) +
           "Private-Lines: " + LineCount(privateBlob) + "\n" + Base64Lines(privateBlob) +
           "Private-MAC: " + MacHex(type, comment, publicBlob, privateBlob) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    bool structured = (data[0] & 1) != 0;
    std::string file;
    if (structured) {
        file = StructuredFile(data + 1, size - 1);
        if (file.empty())
            return 0;
    }
    // An exact-size copy, so that a read past the text is seen.
    std::vector<uint8_t> text = structured ? std::vector<uint8_t>(file.begin(), file.end())
                                           : std::vector<uint8_t>(data + 2, data + size);
    ssh_key_fuzz::Session session;
    KeyRecord* key = nullptr;
    char* comment = nullptr;
    bool completed = ssh_run_guarded([&] {
        key = LoadPuttyPrivateKey(session.get(), text.data(), static_cast<uint32_t>(text.size()),
                                  structured ? "" : ssh_key_fuzz::PassphraseOf(data[1]), &comment);
    });
    if (structured) {
        // Every refusal of the file's form or MAC says "PuTTY key" or "MAC".
        FUZZ_CHECK(!session.host.LogContains("PuTTY key "));
        FUZZ_CHECK(!session.host.LogContains("MAC verify error"));
    }
    ssh_key_fuzz::CheckOutcome(session, completed, key, comment, {KEY_RSA, KEY_DSA}, {SSH_ERR_CRYPTO});
    return 0;
}
