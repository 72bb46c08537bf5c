/*
 * Turns the key and value pairs of a host-selection frame into a filled HspRequest and decides how
 * the session goes on. ParseHspRequest stores the fields unjudged, then a short-lived RequestCheck
 * goes through them: version, host lookup, encryption, session ID mode, outcome. The steps share
 * the request and depend on their order: the client's password check must pass before its fields
 * are deciphered in place, and the session ID must be deciphered before it is applied. The first
 * failing check sets the status through Refuse and ends the run; what was stored by then stays in
 * the request.
 */
#include "proxy/HspRequestParser.h"

#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <strings.h>

#include "proxy/HspFieldCipher.h"
#include "proxy/HspRequest.h"
#include "proxy/SessionIdRedaction.h"
#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"
#include "runtime/TextUtil.h"

namespace {
// Hex takes two digits per byte, so the limits are 2048 digits for the reconnect value, 32 for a
// nonce and 40 for a check.
constexpr size_t kReconnectDigits = 2 * HspRequest::kReconnectCapacity;
constexpr size_t kNonceDigits = 2 * HspRequest::kNonceCapacity;
constexpr size_t kCheckDigits = 2 * HspRequest::kCheckCapacity;
// One byte of each credential stays zero, so that it also reads as a text.
constexpr size_t kCredentialDigits = 2 * (HspRequest::kSshCredentialCapacity - 1);
// Drawing the client's own nonce again is next to impossible; this bounds it.
constexpr int kNonceDraws = 16;
// Client texts shown in log lines: the longest is the reconnect value.
constexpr size_t kShownTextSize = kReconnectDigits + 1;

// A decimal value as the C run-time reads it (leading blanks, a sign, the
// leading digits; none give 0), held within the range of an int.
int ReadDecimal(const char* value)
{
    // strtol stops at the limits of long. Where long is wider than int the result must still be
    // held back: "99999999999" becomes 2147483647 instead of losing its upper bits in the cast.
    long number = strtol(value, nullptr, 10);
    if (number > INT_MAX)
        return INT_MAX;
    if (number < INT_MIN)
        return INT_MIN;
    return static_cast<int>(number);
}

// The target must have room for maxLength + 1 bytes. A longer value is cut, and the whole rest of
// the field is zeroed, so that nothing of an earlier, longer value remains: "abc" in the 64-byte
// host field means 3 bytes copied and 61 zeroed.
void CopyText(char* target, size_t maxLength, const char* value)
{
    size_t length = strnlen(value, maxLength);
    memcpy(target, value, length);
    memset(target + length, 0, maxLength + 1 - length);
}

// Decodes a hex value of at most maxDigits digits into the field (zeroed
// first); a longer value is ignored and the field keeps what it held.
bool StoreHex(unsigned char* target, size_t capacity, int* length, const char* value, size_t maxDigits)
{
    if (strlen(value) > maxDigits)
        return false;
    // The full capacity is cleared, not just the part about to be written. Readers that take a
    // credential as a text rely on the zeros behind its at most 127 bytes.
    OPENSSL_cleanse(target, capacity);
    *length = HexToBytes(target, capacity, value);
    return true;
}

// The key has no fixed limit; its buffer is sized from the value, rounding up, so 5 digits get 3
// bytes. The old key and its length go first, so that an empty value or a failed allocation cannot
// leave a length without a buffer.
void StoreSshKey(HspRequest& request, const char* value)
{
    request.sshKey.Release();
    request.sshKeyLength = 0;
    size_t bytes = (strlen(value) + 1) / 2;
    if (bytes == 0 || !request.sshKey.Allocate(bytes))
        return;
    request.sshKeyLength = HexToBytes(request.sshKey.Data(), bytes, value);
}

// Stores the value of a known key; other keys are ignored.
void StoreField(HspRequest& r, const char* key, const char* value, const char** reconnectText)
{
    // No branch reports an error: an over-long hex value leaves its field alone, an over-long text
    // is cut, and numbers are stored whatever their range. Judging the values is left to
    // RequestCheck.
    if (strcasecmp(key, "host") == 0) {
        CopyText(r.host, HspRequest::kHostLength, value);
    } else if (strcasecmp(key, "coldstart") == 0) {
        r.coldstart = ReadDecimal(value);
    } else if (strcasecmp(key, "disconnecthost") == 0) {
        r.hostReleaseCode = ReadDecimal(value);
    } else if (strcasecmp(key, "reconnect") == 0) {
        // The text changes only together with the bytes, so the log line shows the value that the
        // request holds.
        if (StoreHex(r.reconnect, sizeof r.reconnect, &r.reconnectLength, value, kReconnectDigits))
            *reconnectText = value;
    } else if (strcasecmp(key, "sessionid") == 0) {
        CopyText(r.sessionId, HspRequest::kSessionIdLength, value);
    } else if (strcasecmp(key, "sessionidmode") == 0) {
        r.sessionIdMode = ReadDecimal(value);
    } else if (strcasecmp(key, "hspver") == 0) {
        r.hspVersion = ReadDecimal(value);
    } else if (strcasecmp(key, "encryption") == 0) {
        r.encryption = ReadDecimal(value);
    } else if (strcasecmp(key, "nonce") == 0) {
        StoreHex(r.clientNonce, sizeof r.clientNonce, &r.nonceLength, value, kNonceDigits);
    } else if (strcasecmp(key, "encryptioncheck") == 0) {
        StoreHex(r.clientCheck, sizeof r.clientCheck, &r.checkLength, value, kCheckDigits);
    } else if (strcasecmp(key, "termtype") == 0) {
        CopyText(r.termType, HspRequest::kTermTypeLength, value);
    } else if (strcasecmp(key, "termcolumns") == 0) {
        r.termColumns = ReadDecimal(value);
    } else if (strcasecmp(key, "termrows") == 0) {
        r.termRows = ReadDecimal(value);
    } else if (strcasecmp(key, "sshusername") == 0) {
        StoreHex(r.sshUserName, sizeof r.sshUserName, &r.sshUserNameLength, value, kCredentialDigits);
    } else if (strcasecmp(key, "sshpassword") == 0) {
        StoreHex(r.sshPassword, sizeof r.sshPassword, &r.sshPasswordLength, value, kCredentialDigits);
    } else if (strcasecmp(key, "sshkey") == 0) {
        StoreSshKey(r, value);
    }
}

// A client's text as log lines show it: control characters become '?', so
// that no client can forge lines of the log.
const char* Printable(const char* text, char* output, size_t size)
{
    // Each input byte gives one output byte, and one place is kept for the ending zero, so size
    // must be at least 1. Bytes from 0x80 up pass unchanged. The buffer is returned so that a call
    // can stand among log arguments; calls in the same statement need separate buffers.
    size_t i = 0;
    for (; text[i] != '\0' && i + 1 < size; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        output[i] = c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    output[i] = '\0';
    return output;
}

// Checks one request that is already filled. It keeps references, not copies, so the request, the
// service and the view must outlive it. The helpers that take a refusal pointer have filled it
// whenever they return false, and Run passes that outcome on.
class RequestCheck {
public:
    RequestCheck(HspRequest& request, IHspProxyService& service, const HspSessionView& session)
        : m_request(request), m_service(service), m_session(session)
    {
    }

    HspRequestOutcome Run(const char* reconnectText);

private:
    void LogRequest(const char* reconnectText);
    // For the format attribute the hidden this is argument 1, so the format is argument 3 and its
    // values start at 4.
    HspRequestOutcome Refuse(HspErrorStatus status, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool CheckEncryption(HspRequestOutcome* refusal);
    bool DrawServerNonce();
    bool DecipherClientFields();
    bool DecipherSessionId();
    bool ApplySessionIdMode(HspRequestOutcome* refusal);
    HspRequestOutcome Accept(const HspHostChoice& choice);
    void Log(int level, const char* format, const char* text);

    HspRequest& m_request;
    IHspProxyService& m_service;
    const HspSessionView& m_session;
};

// The format must take exactly two texts, the session name and then the given one.
void RequestCheck::Log(int level, const char* format, const char* text)
{
    if (m_session.log)
        m_session.log->Log(level, format, m_session.sessionName, text);
}

// The status is set even when there is no log, since the error reply needs it. Unlike with Log,
// callers pass the session name themselves as the first value of the format.
HspRequestOutcome RequestCheck::Refuse(HspErrorStatus status, const char* format, ...)
{
    m_request.errorStatus = status;
    if (m_session.log) {
        va_list arguments;
        va_start(arguments, format);
        m_session.log->LogV(LOG_ERROR, format, arguments);
        va_end(arguments);
    }
    return HspRequestOutcome::Refused;
}

// The password length is not shown, only whether one came.
void RequestCheck::LogRequest(const char* reconnectText)
{
    // Tested before the texts are built, so that copying and redacting them costs nothing at lower
    // log levels.
    if (!m_session.log || m_session.log->CurrentLogLevel() < LOG_DEBUG)
        return;
    char shownHost[HspRequest::kHostLength + 1];
    char shownTerm[HspRequest::kTermTypeLength + 1];
    char redactedId[kRedactedSessionIdSize];
    char reconnect[kShownTextSize];
    const HspRequest& r = m_request;
    // Run logs before anything is deciphered, so for an encrypted client the redacted session ID
    // shown here is still the enciphered one.
    m_session.log->Log(LOG_DEBUG,
                       "%s: HSP request for %s, ver: %d, cold: %d, disc: %d. reconn (%d): '%s', id: '%s', "
                       "idmode: %d, enc: %d, nonce: %d, check: %d, term: %s, cols: %d, rows: %d, sshu: %d, "
                       "sshp: %d, sshk: %d",
                       m_session.sessionName, Printable(r.host, shownHost, sizeof shownHost), r.hspVersion,
                       r.coldstart, r.hostReleaseCode, r.reconnectLength,
                       Printable(reconnectText, reconnect, sizeof reconnect),
                       RedactSessionId(r.sessionId, redactedId, sizeof redactedId), r.sessionIdMode, r.encryption,
                       r.nonceLength, r.checkLength, Printable(r.termType, shownTerm, sizeof shownTerm),
                       r.termColumns, r.termRows, r.sshUserNameLength, r.sshPasswordLength > 0 ? 1 : 0,
                       r.sshKeyLength);
}

HspRequestOutcome RequestCheck::Run(const char* reconnectText)
{
    LogRequest(reconnectText);
    const char* name = m_session.sessionName;
    if (m_request.hspVersion > kHspHighestVersion)
        return Refuse(HSP_UNSUPPORTED_VERSION, "%s: Version %d not supported", name, m_request.hspVersion);

    // The host is looked up before the encryption checks because its ssh flag helps decide whether
    // an unencrypted request may pass. The service stays in the request even if a later check
    // refuses it.
    HspHostChoice choice = m_service.SelectHostService(m_request.host);
    m_request.hostService = choice.service;
    if (!choice.service) {
        char shownHost[HspRequest::kHostLength + 1];
        return Refuse(HSP_UNKNOWN_HOST_ADDRESS, "%s: Host selection failed for '%s'", name,
                      Printable(m_request.host, shownHost, sizeof shownHost));
    }

    HspRequestOutcome refusal = HspRequestOutcome::Refused;
    // A missing, zero or negative value counts as unencrypted. Such a request passes only when the
    // proxy service has encryption off, and for an SSH host only when the service uses TLS.
    if (m_request.encryption < 1) {
        if (m_service.IsEncryptionEnabled())
            return Refuse(HSP_ENCRYPTION_REQUIRED, "%s: encryption required but not requested", name);
        if (!m_service.UsesTls() && choice.ssh)
            return Refuse(HSP_SSH_OVER_CLEAR_CONNECTION, "%s: SSH not allowed over a clear connection", name);
    } else if (!CheckEncryption(&refusal)) {
        return refusal;
    }
    if (!ApplySessionIdMode(&refusal))
        return refusal;
    return Accept(choice);
}

// Tests the form of the values first, then the client's knowledge of the password, and only then
// prepares the server's nonce and check and deciphers the fields. A wrong password therefore ends
// the request while its enciphered fields are still untouched.
bool RequestCheck::CheckEncryption(HspRequestOutcome* refusal)
{
    const char* name = m_session.sessionName;
    HspRequest& r = m_request;
    if (r.encryption > 1) {
        *refusal = Refuse(HSP_PROTOCOL_ERROR, "%s: encryption value of %d is invalid", name, r.encryption);
        return false;
    }
    if (!m_service.IsEncryptionEnabled()) {
        *refusal = Refuse(HSP_ENCRYPTION_NOT_AVAILABLE, "%s: encryption requested but not available", name);
        return false;
    }
    // One length serves both nonces, so this also fixes the size of the server's. Accepted are 16
    // or 32 hex digits; in a fresh request a missing nonce has length 0 and is refused here.
    if (r.nonceLength != 8 && r.nonceLength != 16) {
        *refusal = Refuse(HSP_PROTOCOL_ERROR, "%s: nonce value is invalid", name);
        return false;
    }
    if (r.checkLength != 16 && r.checkLength != 20) {
        *refusal = Refuse(HSP_PROTOCOL_ERROR, "%s: encryptioncheck value is invalid", name);
        return false;
    }
    unsigned char expected[kHspSha1Size];
    if (!ComputeHspEncryptionCheck(expected, r.clientNonce, static_cast<size_t>(r.nonceLength),
                                   m_service.GetPassword(), kHspPasswordDigestSize)) {
        *refusal = Refuse(HSP_ENCRYPTION_NOT_AVAILABLE, "%s: encryption check cannot be computed", name);
        return false;
    }
    // The comparison covers as many bytes as the client sent, so a 16-byte check is held against
    // the first 16 computed bytes. CRYPTO_memcmp takes the same time wherever the first difference
    // lies.
    bool matches = CRYPTO_memcmp(expected, r.clientCheck, static_cast<size_t>(r.checkLength)) == 0;
    // Wiped before the result is judged, so that it is gone on both paths.
    OPENSSL_cleanse(expected, sizeof expected);
    if (!matches) {
        *refusal = Refuse(HSP_ENCRYPTION_PASSWORD_FAILURE, "%s: encryption password is incorrect", name);
        return false;
    }
    // The server proves the password in the same way, over its own nonce. The reply later carries
    // the first checkLength bytes of this check.
    if (!DrawServerNonce() ||
        !ComputeHspEncryptionCheck(r.serverCheck, r.serverNonce, static_cast<size_t>(r.nonceLength),
                                   m_service.GetPassword(), kHspPasswordDigestSize)) {
        *refusal = Refuse(HSP_ENCRYPTION_NOT_AVAILABLE, "%s: server nonce cannot be made", name);
        return false;
    }
    if (!DecipherClientFields()) {
        *refusal = Refuse(HSP_ENCRYPTION_NOT_AVAILABLE, "%s: field cipher not available", name);
        return false;
    }
    return true;
}

bool RequestCheck::DrawServerNonce()
{
    size_t length = static_cast<size_t>(m_request.nonceLength);
    for (int draw = 0; draw < kNonceDraws; ++draw) {
        if (RAND_bytes(m_request.serverNonce, m_request.nonceLength) != 1)
            return false;
        // Both checks are computed from a nonce and the same password, so an equal nonce would
        // make the server's check a mere copy of the client's. It is drawn again in that case.
        if (memcmp(m_request.serverNonce, m_request.clientNonce, length) != 0)
            return true;
    }
    return false;
}

// Takes the hex text to bytes, deciphers these in place and writes them back as lower-case hex, so
// the field is a text before and after. 32 digits give 16 bytes and 32 digits again; an odd last
// character is dropped, so 33 also end as 32.
bool RequestCheck::DecipherSessionId()
{
    HspRequest& r = m_request;
    int bytes = static_cast<int>(strlen(r.sessionId) / 2);
    unsigned char id[HspRequest::kSessionIdLength / 2];
    HexToBytes(id, static_cast<size_t>(bytes), r.sessionId);
    // Any result but the full byte count is taken as a failure, and the field then keeps its
    // enciphered text.
    bool ok = HspCryptField(nullptr, m_service.GetPassword(), id, bytes, kHspLabelSessionId,
                            kHspPasswordDigestSize, r.clientNonce, r.nonceLength) == bytes;
    if (ok) {
        memset(r.sessionId, 0, sizeof r.sessionId);
        // Each call writes two digits and a zero, which the next call overwrites: byte 1 goes to
        // positions 2 and 3, its zero to 4.
        for (int i = 0; i < bytes; ++i)
            snprintf(r.sessionId + 2 * i, 3, "%02x", id[i]);
        char redactedId[kRedactedSessionIdSize];
        if (m_session.log && m_session.log->CurrentLogLevel() >= LOG_DEBUG)
            Log(LOG_DEBUG, "%s: HSP sessionid decrypted to %s", RedactSessionId(r.sessionId, redactedId, sizeof redactedId));
    }
    OPENSSL_cleanse(id, sizeof id);
    return ok;
}

// The session ID is handled apart because it is stored as hex text, while the credentials were
// already decoded to bytes. All are deciphered under the client's nonce, each with its own label.
bool RequestCheck::DecipherClientFields()
{
    HspRequest& r = m_request;
    const unsigned char* password = m_service.GetPassword();
    if (r.HasSessionId() && !DecipherSessionId())
        return false;
    struct Field {
        unsigned char* bytes;
        int length;
        const char* label;
    } fields[] = {
        {r.sshUserName, r.sshUserNameLength, kHspLabelSshUserName},
        {r.sshPassword, r.sshPasswordLength, kHspLabelSshPassword},
        {r.sshKey.Data(), r.sshKeyLength, kHspLabelSshKey},
    };
    // Absent credentials have length 0 and are skipped. The cipher must return the same length it
    // was given, so the byte counts in the request stay right.
    for (const Field& field : fields) {
        if (field.length > 0 && HspCryptField(nullptr, password, field.bytes, field.length, field.label,
                                              kHspPasswordDigestSize, r.clientNonce, r.nonceLength) != field.length)
            return false;
    }
    return true;
}

// Mode 0 leaves the session's own ID alone here; mode 1 makes the session take the client's. This
// must follow CheckEncryption, or the session would take over the enciphered text.
bool RequestCheck::ApplySessionIdMode(HspRequestOutcome* refusal)
{
    HspRequest& r = m_request;
    const char* name = m_session.sessionName;
    if (r.sessionIdMode < 0 || r.sessionIdMode > 1) {
        *refusal = Refuse(HSP_PROTOCOL_ERROR, "%s: sessionidmode value of %d is invalid", name, r.sessionIdMode);
        return false;
    }
    if (r.sessionIdMode == 1) {
        if (!r.HasSessionId()) {
            *refusal = Refuse(HSP_PROTOCOL_ERROR, "%s: sessionidmode is 1, but no sessionid supplied", name);
            return false;
        }
        char redactedId[kRedactedSessionIdSize];
        Log(LOG_INFO, "%s: Changing sessionid to %s to comply with sessionidmode",
            RedactSessionId(r.sessionId, redactedId, sizeof redactedId));
        if (m_session.sessionId && m_session.sessionIdSize > 0) {
            // Keeps at most 32 characters and leaves room for the zero: a 34-byte buffer gives 32,
            // a 17-byte one 16. The test for a size above 0 stops the subtraction from wrapping
            // round.
            size_t keep = m_session.sessionIdSize - 1 < 32 ? m_session.sessionIdSize - 1 : 32;
            CopyText(m_session.sessionId, keep, r.sessionId);
        }
    }
    return true;
}

HspRequestOutcome RequestCheck::Accept(const HspHostChoice& choice)
{
    char shownHost[HspRequest::kHostLength + 1];
    if (m_session.log)
        m_session.log->Log(LOG_INFO, "%s: Requested host service address '%s' mapped to '%s'", m_session.sessionName,
                           Printable(m_request.host, shownHost, sizeof shownHost), choice.label ? choice.label : "");
    // A cold start goes before a session ID, so a request with both does not lead to a reconnect.
    if (m_request.coldstart != 0)
        return HspRequestOutcome::Coldstart;
    if (m_request.HasSessionId())
        return HspRequestOutcome::Reconnect;
    return HspRequestOutcome::Connect;
}
}

const char* StoreHspFields(HspRequest& request, char* const* fields, int count)
{
    const char* reconnectText = "";
    // Steps by pairs: with a count of 5, fields 0 to 3 are read as two pairs and field 4 is left
    // out. A pair with a null half is skipped.
    for (int i = 0; i + 1 < count; i += 2) {
        if (fields[i] && fields[i + 1])
            StoreField(request, fields[i], fields[i + 1], &reconnectText);
    }
    // This points into the caller's fields, so it is valid only as long as they are.
    return reconnectText;
}

// The request is not reset here: a key missing from the fields keeps its earlier value, and
// errorStatus is written only on a refusal. Callers should pass a new or reset request.
HspRequestOutcome ParseHspRequest(HspRequest& request, char* const* fields, int count, HspFlavour flavour,
                                  IHspProxyService& service, const HspSessionView& session)
{
    request.flavour = flavour;
    const char* reconnectText = StoreHspFields(request, fields, count);
    return RequestCheck(request, service, session).Run(reconnectText);
}
