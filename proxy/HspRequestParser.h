#pragma once
#include <cstddef>

#include "proxy/HspChecksum.h"

class CHostService;
class IApplicationLog;
struct HspRequest;

// The host service that a "host" value selects, with what the checks need of it.
struct HspHostChoice {
    CHostService* service = nullptr;
    const char* label = "";
    bool ssh = false;
};

// The proxy service that took a request, as the request checks see it.
class IHspProxyService {
public:
    // The host service for a "host" value (address, colon, port); no service when none.
    virtual HspHostChoice SelectHostService(const char* host) = 0;
    // Encryption is on for the proxy service, and then also required of every request.
    virtual bool IsEncryptionEnabled() const = 0;
    virtual bool UsesTls() const = 0;
    // The 20-byte digest of the proxy service's password.
    virtual const unsigned char* GetPassword() const = 0;

protected:
    ~IHspProxyService() = default;
};

// Where a checked request leads; Refused means that the request's error
// status is set and the session answers with an error reply.
enum class HspRequestOutcome {
    Refused,
    Coldstart,
    Reconnect,
    Connect,
};

// Who handles the request: the session's name for log lines (the log may be
// null), and its own session ID (at least HspRequest::kSessionIdLength
// characters and a zero), which a request with sessionidmode 1 replaces.
struct HspSessionView {
    IApplicationLog* log = nullptr;
    const char* sessionName = "";
    char* sessionId = nullptr;
    size_t sessionIdSize = 0;
};

// The digest length of the password that keys encryption checks and ciphers.
constexpr int kHspPasswordDigestSize = 20;
// The highest protocol version spoken.
constexpr int kHspHighestVersion = 2;

// Stores the known keys of the fields (key, value, key, value, ...; keys
// ignoring case, unknown keys and an odd last field ignored, later values
// overwriting earlier ones) into the request. Returns the text of the
// "reconnect" value that was stored, or "".
const char* StoreHspFields(HspRequest& request, char* const* fields, int count);

// Stores the fields of a frame of the flavour, then runs the request's checks
// in order (version, host service, encryption and its password check,
// sessionidmode), deciphers the client's enciphered fields and prepares the
// server nonce and check. On a failure the error status is set and logged.
// The caller binds request.hostService and counts the connection on success.
HspRequestOutcome ParseHspRequest(HspRequest& request, char* const* fields, int count, HspFlavour flavour,
                                  IHspProxyService& service, const HspSessionView& session);
