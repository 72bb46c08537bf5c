// libFuzzer target: bytes from a client as they would reach a proxy session,
// through the HSP frame reader, the request checks, the reply and the capture
// mask; frames built here and the replies read back must keep their fields.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>
#include <string>
#include <utility>
#include <vector>

#include "FuzzCheck.h"
#include "proxy/HspCaptureMask.h"
#include "proxy/HspFrameReader.h"
#include "proxy/HspRequest.h"
#include "proxy/HspRequestParser.h"
#include "proxy/HspResponse.h"
#include "runtime/TextUtil.h"

namespace {

// Two host services, one reached over SSH; encryption on with a fixed password digest.
class FuzzProxyService : public IHspProxyService {
public:
    HspHostChoice SelectHostService(const char* host) override
    {
        if (strcmp(host, "10.1.2.3:23") == 0)
            return {reinterpret_cast<CHostService*>(&m_slots[0]), "telnet", false};
        if (strcmp(host, "10.1.2.4:22") == 0)
            return {reinterpret_cast<CHostService*>(&m_slots[1]), "ssh", true};
        return {};
    }
    bool IsEncryptionEnabled() const override { return m_encryption; }
    bool UsesTls() const override { return false; }
    const unsigned char* GetPassword() const override { return m_digest; }

    bool m_encryption = true;
    unsigned char m_digest[20] = {1, 2, 3};
    char m_slots[2] = {};
};

// The frame checksum straight from OpenSSL, not through the project's MD5.
std::string Checksum(HspFlavour flavour, const std::string& body)
{
    std::string framed(reinterpret_cast<const char*>(kHspChecksumPrefix), kHspChecksumConstantSize);
    framed += body;
    framed.append(reinterpret_cast<const char*>(kHspChecksumSuffix), kHspChecksumConstantSize);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    FUZZ_CHECK(EVP_Digest(framed.data(), framed.size(), digest, &length,
                          flavour == HspFlavour::Sha1 ? EVP_sha1() : EVP_md5(), nullptr) == 1);
    std::string hex;
    char pair[3];
    for (unsigned i = 0; i < 16; ++i) {
        snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

std::string Hex(const unsigned char* bytes, size_t count)
{
    std::string hex;
    char pair[3];
    for (size_t i = 0; i < count; ++i) {
        snprintf(pair, sizeof pair, "%02x", bytes[i]);
        hex += pair;
    }
    return hex;
}

std::string Sha1(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    FUZZ_CHECK(EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr) == 1);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// The check that proves knowledge of the password, as a client computes it.
std::string EncryptionCheck(const std::string& nonce, const unsigned char* digest)
{
    return Sha1(std::string(reinterpret_cast<const char*>(kHspChecksumPrefix), kHspChecksumConstantSize) + nonce +
                std::string(reinterpret_cast<const char*>(digest), kHspPasswordDigestSize) +
                std::string(reinterpret_cast<const char*>(kHspChecksumSuffix), kHspChecksumConstantSize));
}

// The field cipher as a client runs it: RC4 keyed with 8 bytes of SHA-1 over
// (label, password digest, nonce), after 256 dropped keystream bytes.
std::string FieldCipher(const char* label, const unsigned char* digest, const std::string& nonce, std::string data)
{
    std::string key = Sha1(label + std::string(reinterpret_cast<const char*>(digest), kHspPasswordDigestSize) + nonce)
                          .substr(0, 8);
    unsigned char state[256];
    for (int i = 0; i < 256; ++i)
        state[i] = static_cast<unsigned char>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + state[i] + static_cast<unsigned char>(key[static_cast<size_t>(i) % key.size()])) & 0xff;
        std::swap(state[i], state[j]);
    }
    int i = 0;
    int j = 0;
    for (size_t n = 0; n < 256 + data.size(); ++n) {
        i = (i + 1) & 0xff;
        j = (j + state[i]) & 0xff;
        std::swap(state[i], state[j]);
        if (n >= 256)
            data[n - 256] = static_cast<char>(data[n - 256] ^ state[(state[i] + state[j]) & 0xff]);
    }
    return data;
}

std::string Unhex(const char* hex)
{
    std::string bytes;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        bytes.push_back(static_cast<char>(strtol(pair, nullptr, 16)));
    }
    return bytes;
}

std::string BuildFrame(HspFlavour flavour, const std::string& body)
{
    char digits[16];
    snprintf(digits, sizeof digits, "%06zu", body.size() + CHspFrameReader::kChecksumDigits);
    return std::string(flavour == HspFlavour::Sha1 ? "*HS4" : "*HSP") + digits + Checksum(flavour, body) + body;
}

// The fields the reader must give for a body: split at semicolons, the
// text ending at a NUL, at most kMaxFields of them.
std::vector<std::string> ExpectedFields(const std::string& body)
{
    std::string text = body.substr(0, body.find('\0'));
    std::vector<std::string> fields;
    size_t start = 0;
    while (fields.size() < static_cast<size_t>(CHspFrameReader::kMaxFields)) {
        size_t end = text.find(';', start);
        fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return fields;
}

// Feeds the bytes in pieces of the given size; the reader must wait for more
// until the last piece.
HspReadResult FeedInPieces(CHspFrameReader& reader, const std::string& bytes, size_t piece)
{
    HspReadResult result = HspReadResult::NeedMore;
    for (size_t done = 0; done < bytes.size(); done += piece) {
        FUZZ_CHECK(result == HspReadResult::NeedMore);
        size_t length = bytes.size() - done < piece ? bytes.size() - done : piece;
        result = reader.Feed(reinterpret_cast<const unsigned char*>(bytes.data()) + done, length, false, nullptr,
                             "FUZZ");
    }
    return result;
}

void CheckFrameRoundTrip(HspFlavour flavour, const std::string& body, size_t piece)
{
    if (body.empty() || body.size() + CHspFrameReader::kHeaderSize >= CHspFrameReader::kCapacityLimit)
        return;
    CHspFrameReader reader;
    FUZZ_CHECK(FeedInPieces(reader, BuildFrame(flavour, body), piece) == HspReadResult::Complete);
    FUZZ_CHECK(reader.GetFlavour() == flavour);
    std::vector<std::string> expected = ExpectedFields(body);
    FUZZ_CHECK(reader.GetFieldCount() == static_cast<int>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i)
        FUZZ_CHECK(expected[i] == reader.GetFields()[i]);
    FUZZ_CHECK(reader.GetFields()[expected.size()] == nullptr);
    reader.Release();
}

// A reply is a frame of the request's flavour whose fields say what the request came to.
void CheckReply(const HspRequest& request, const char* reply, int length, const char* sessionId,
                const unsigned char* digest)
{
    CHspFrameReader reader;
    std::string bytes(reply, static_cast<size_t>(length));
    FUZZ_CHECK(reader.Feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false, nullptr,
                           "FUZZ") == HspReadResult::Complete);
    FUZZ_CHECK(reader.GetFlavour() == request.flavour);
    bool success = HspStatusIsSuccess(request.errorStatus);
    bool encrypted = success && request.encryption == 1;
    FUZZ_CHECK(reader.GetFieldCount() == (encrypted ? 16 : 10));
    char** fields = reader.GetFields();
    char status[16];
    snprintf(status, sizeof status, "%d", static_cast<int>(request.errorStatus));
    FUZZ_CHECK(strcmp(fields[0], "hspver") == 0 && strcmp(fields[1], "2") == 0);
    FUZZ_CHECK(strcmp(fields[2], "status") == 0 && strcmp(fields[3], success ? "1" : "0") == 0);
    FUZZ_CHECK(strcmp(fields[4], "sessionid") == 0);
    FUZZ_CHECK(encrypted || strcmp(fields[5], sessionId) == 0);
    FUZZ_CHECK(strcmp(fields[6], "errorstatus") == 0 && strcmp(fields[7], status) == 0);
    FUZZ_CHECK(strcmp(fields[8], "quillarchversion") == 0 && strcmp(fields[9], kHspProgramVersion) == 0);
    if (encrypted) {
        FUZZ_CHECK(strlen(fields[5]) % 2 == 0 && strspn(fields[5], "0123456789abcdef") == strlen(fields[5]));
        FUZZ_CHECK(strcmp(fields[10], "encryption") == 0 && strcmp(fields[11], "1") == 0);
        FUZZ_CHECK(strcmp(fields[12], "nonce") == 0 && strlen(fields[13]) == 2 * size_t(request.nonceLength));
        FUZZ_CHECK(strcmp(fields[14], "encryptioncheck") == 0 && strlen(fields[15]) == 2 * size_t(request.checkLength));
        // The client can verify the server and read its session ID back.
        std::string serverNonce = Unhex(fields[13]);
        FUZZ_CHECK(serverNonce.size() == size_t(request.nonceLength));
        FUZZ_CHECK(memcmp(serverNonce.data(), request.serverNonce, serverNonce.size()) == 0);
        FUZZ_CHECK(Unhex(fields[15]) == EncryptionCheck(serverNonce, digest));
        bool hexId = strlen(sessionId) == 32 && strspn(sessionId, "0123456789abcdef") == 32;
        if (hexId)
            FUZZ_CHECK(Hex(reinterpret_cast<const unsigned char*>(FieldCipher("sessionid", digest, serverNonce,
                                                                              Unhex(fields[5]))
                                                                  .data()),
                           16) == sessionId);
    }
    reader.Release();
}

void ParseAndAnswer(char** fields, int count, HspFlavour flavour, FuzzProxyService& service)
{
    HspRequest request;
    char sessionId[33] = "0123456789abcdef0123456789abcdef";
    HspSessionView session{nullptr, "FUZZ", sessionId, sizeof sessionId};
    ParseHspRequest(request, fields, count, flavour, service, session);
    FUZZ_CHECK(request.flavour == flavour);
    FUZZ_CHECK(request.reconnectLength >= 0 && request.reconnectLength <= HspRequest::kReconnectCapacity);
    FUZZ_CHECK(request.sshUserNameLength >= 0 && request.sshUserNameLength <= HspRequest::kSshCredentialCapacity);
    FUZZ_CHECK(request.sshPasswordLength >= 0 && request.sshPasswordLength <= HspRequest::kSshCredentialCapacity);
    FUZZ_CHECK(strlen(sessionId) < sizeof sessionId);
    char reply[4000];
    HspRandomIdSource fresh = [](char* output) {
        memcpy(output, "fedcba9876543210fedcba9876543210", 33);
        return 1;
    };
    int length = BuildHspResponse(request, session, service.GetPassword(), fresh, reply, sizeof reply);
    FUZZ_CHECK(length >= 0 && static_cast<size_t>(length) < sizeof reply);
    if (length > 0)
        CheckReply(request, reply, length, sessionId, service.GetPassword());
}

// Masking keeps the length and never adds bytes that were not there or '*'.
void CheckMask(const uint8_t* data, size_t size)
{
    std::vector<unsigned char> masked(size);
    FUZZ_CHECK(MaskHspFrame(data, size, masked.data()) == size);
    for (size_t i = 0; i < size; ++i)
        FUZZ_CHECK(masked[i] == data[i] || masked[i] == '*');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses the read size, whether encryption is configured
    // and the flavour of the frame built from the rest.
    size_t piece = 1 + (data[0] & 0x3f);
    FuzzProxyService service;
    service.m_encryption = (data[0] & 0x40) != 0;
    HspFlavour flavour = (data[0] & 0x80) != 0 ? HspFlavour::Sha1 : HspFlavour::Md5;
    ++data;
    --size;

    CheckMask(data, size);

    CHspFrameReader reader;
    HspReadResult result = HspReadResult::NeedMore;
    for (size_t done = 0; done < size && result == HspReadResult::NeedMore; done += piece) {
        size_t length = size - done < piece ? size - done : piece;
        result = reader.Feed(data + done, length, false, nullptr, "FUZZ");
    }
    if (result == HspReadResult::Complete) {
        ParseAndAnswer(reader.GetFields(), reader.GetFieldCount(), reader.GetFlavour(), service);
        reader.Release();
    }

    std::string body(reinterpret_cast<const char*>(data), size);
    CheckFrameRoundTrip(flavour, body, piece);

    // Random bytes rarely carry a good checksum, so they also go to the
    // request checks straight as a body.
    std::vector<char> text(body.begin(), body.end());
    text.push_back('\0');
    char* fields[CHspFrameReader::kMaxFields + 1];
    int count = CHspFrameReader::kMaxFields + 1;
    SplitBySemicolon(text.data(), fields, &count);
    ParseAndAnswer(fields, count, flavour, service);

    // Random bytes never carry a good encryption check either: the same body
    // with one appended (later values win) reaches the deciphering of the
    // client's fields.
    std::string nonce = Sha1(body).substr(0, body.size() % 2 != 0 ? 16 : 8);
    std::string encrypted = body + ";encryption;1;nonce;" +
                            Hex(reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size()) +
                            ";encryptioncheck;";
    std::string check = EncryptionCheck(nonce, service.GetPassword());
    encrypted += Hex(reinterpret_cast<const unsigned char*>(check.data()), check.size());
    std::vector<char> encryptedText(encrypted.begin(), encrypted.end());
    encryptedText.push_back('\0');
    count = CHspFrameReader::kMaxFields + 1;
    SplitBySemicolon(encryptedText.data(), fields, &count);
    service.m_encryption = true;
    ParseAndAnswer(fields, count, flavour, service);
    return 0;
}
