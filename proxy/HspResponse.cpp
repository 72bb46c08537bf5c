/*
 * Builds the reply to a host-selection request as one text frame in the caller's buffer.
 * BuildHspResponse first settles the session ID and, for a successful encrypted request, the
 * appended nonce and check, then prints the frame with placeholders in its header. WriteHeader
 * fills these in last, because the length and checksum depend on the finished body. A failing step
 * makes the result 0, and the buffer's content must then not be sent.
 */
#include "proxy/HspResponse.h"

#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>

#include "proxy/HspFieldCipher.h"
#include "proxy/HspFrameReader.h"
#include "proxy/HspRequest.h"
#include "proxy/SessionIdRedaction.h"
#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"
#include "runtime/TextUtil.h"

const char kHspProgramVersion[] = "4.0.1";

namespace {
constexpr size_t kIdTextSize = 2 * HspRequest::kSessionIdLength + 1;
// ";encryption;1;nonce;" + 32 digits + ";encryptioncheck;" + 40 digits.
constexpr size_t kSuffixSize = 128;

// The output needs 2 * count + 1 bytes. With a count of 0 nothing is written, not even a zero, so
// callers set the text to empty beforehand.
void AppendHex(char* output, const unsigned char* bytes, int count)
{
    for (int i = 0; i < count; ++i)
        snprintf(output + 2 * i, 3, "%02x", bytes[i]);
}

// The session ID as the reply carries it to an encrypted client: its bytes
// enciphered under the server nonce, as lower-case hex.
bool EncipherSessionId(const HspRequest& request, const char* sessionId, const unsigned char* passwordDigest,
                       char* idText)
{
    // Two digits make a byte, so an ID of 32 digits gives 16 bytes, which is also the most that id
    // can hold.
    int bytes = static_cast<int>(strlen(sessionId) / 2);
    if (bytes > HspRequest::kSessionIdLength / 2)
        bytes = HspRequest::kSessionIdLength / 2;
    unsigned char id[HspRequest::kSessionIdLength / 2];
    HexToBytes(id, static_cast<size_t>(bytes), sessionId);
    bool ok = HspCryptField(nullptr, passwordDigest, id, bytes, kHspLabelSessionId, kHspPasswordDigestSize,
                            request.serverNonce, request.nonceLength) == bytes;
    idText[0] = '\0';
    if (ok)
        AppendHex(idText, id, bytes);
    OPENSSL_cleanse(id, sizeof id);
    return ok;
}

// The session's ID is replaced only once the new one is known to be non-empty and to fit with its
// zero, so a failure leaves the old ID in place.
bool RenewSessionId(const HspSessionView& session, const HspRandomIdSource& newRandomId)
{
    char fresh[kIdTextSize] = {};
    if (!newRandomId || !newRandomId(fresh) || fresh[0] == '\0' || strlen(fresh) >= session.sessionIdSize)
        return false;
    memcpy(session.sessionId, fresh, strlen(fresh) + 1);
    OPENSSL_cleanse(fresh, sizeof fresh);
    char redactedId[kRedactedSessionIdSize];
    if (session.log)
        session.log->Log(LOG_INFO, "%s: Changing sessionid to %s", session.sessionName,
                         RedactSessionId(session.sessionId, redactedId, sizeof redactedId));
    return true;
}

// Magic, the body length as six digits, and the body's checksum.
bool WriteHeader(HspFlavour flavour, char* buffer, size_t length)
{
    constexpr size_t kHeader = CHspFrameReader::kHeaderSize;
    memcpy(buffer, flavour == HspFlavour::Sha1 ? kHspMagicSha1 : kHspMagicMd5, kHspMagicSize);
    char digits[16];
    // The length counts from the checksum field on and so includes the checksum's own digits,
    // while the checksum covers only what follows the header. Ten digits are printed and the last
    // six copied: 300 gives "0000000300" and then "000300".
    snprintf(digits, sizeof digits, "%010d", static_cast<int>(length - CHspFrameReader::kChecksumOffset));
    memcpy(buffer + CHspFrameReader::kLengthOffset, digits + 10 - CHspFrameReader::kLengthDigits,
           CHspFrameReader::kLengthDigits);
    char checksum[kHspChecksumTextSize];
    if (!ComputeHspFlavourChecksum(flavour, checksum, reinterpret_cast<unsigned char*>(buffer) + kHeader,
                                   length - kHeader))
        return false;
    memcpy(buffer + CHspFrameReader::kChecksumOffset, checksum, CHspFrameReader::kChecksumDigits);
    return true;
}
}

int BuildHspResponse(const HspRequest& request, const HspSessionView& session, const unsigned char* passwordDigest,
                     const HspRandomIdSource& newRandomId, char* buffer, size_t capacity)
{
    if (!session.sessionId || session.sessionIdSize == 0 || !buffer)
        return 0;
    char idText[kIdTextSize];
    snprintf(idText, sizeof idText, "%s", session.sessionId);
    char suffix[kSuffixSize] = "";
    bool success = HspStatusIsSuccess(request.errorStatus);
    // Other replies, refusals included, get no suffix and carry the session's ID as it stands.
    if (request.encryption == 1 && success) {
        char nonce[2 * HspRequest::kNonceCapacity + 1] = "";
        char check[2 * HspRequest::kCheckCapacity + 1] = "";
        AppendHex(nonce, request.serverNonce, request.nonceLength);
        AppendHex(check, request.serverCheck, request.checkLength);
        // At most 20 + 32 + 17 + 40 = 109 characters and a zero, which fits the 128 bytes.
        snprintf(suffix, sizeof suffix, ";encryption;1;nonce;%s;encryptioncheck;%s", nonce, check);
        // Renewal must come before enciphering, so that the client receives the ID the session now
        // has. With mode 1 the session already took the client's ID.
        if (request.sessionIdMode == 0 && !RenewSessionId(session, newRandomId))
            return 0;
        if (!EncipherSessionId(request, session.sessionId, passwordDigest, idText))
            return 0;
    }
    // The 38 placeholder characters after the magic become the length and checksum.
    int length = snprintf(buffer, capacity,
                          "*HSPxxxxxxh0h1h2h3h4h5h6h7h8h9hahbhchdhehfhspver;2;status;%d;sessionid;%s;errorstatus;%d;"
                          "quillarchversion;%s%s",
                          success ? 1 : 0, idText, static_cast<int>(request.errorStatus), kHspProgramVersion, suffix);
    // snprintf returns the length the full text needs without its zero, so a frame of 300
    // characters needs a capacity of at least 301.
    if (length < 0 || static_cast<size_t>(length) >= capacity)
        return 0;
    if (!WriteHeader(request.flavour, buffer, static_cast<size_t>(length)))
        return 0;
    return length;
}
