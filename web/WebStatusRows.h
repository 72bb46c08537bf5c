#pragma once
#include <cstdint>

// The counters of one pair of proxy service and host service as the status
// pages show them, and the sums of all pairs: the application copies its
// connection statistics into this record, so the web server needs nothing of
// the proxy engine.
struct WebConnectionCounters {
    uint64_t clientBytesRead = 0;
    uint64_t hostBytesRead = 0;
    uint64_t clientBytesWritten = 0;
    uint64_t hostBytesWritten = 0;
    uint32_t clientConnectionsTotal = 0;
    // The starts less the ends, so signed.
    int32_t clientConnectionsActive = 0;
    uint32_t clientConnectionsAborted = 0;
    uint32_t clientConnectionsTimedOut = 0;
    uint32_t hostConnectionsTotal = 0;
    int32_t hostConnectionsActive = 0;
    uint32_t hostConnectionsAborted = 0;
    uint32_t hostConnectionsTimedOut = 0;
    uint32_t hostConnectRetries = 0;
    uint32_t hostConnectsFailed = 0;
};

// The flags of a proxy-status row.
struct WebProxyRowFlags {
    int suspended = 0;
    int ssl = 0;
    int encryption = 0;
    int hostSelection = 0;
    int hostNameNotResolved = 0;
    int hostNotConnected = 0;
    int hostSsh = 0;
};

// Where the application hands the rows of the status pages: one proxy row
// per pair of proxy service and host service, one session row per session.
// The web connection implements it and renders the row template of each row
// as it comes. Texts are valid only during the call.
class IWebStatusRows {
public:
    // proxyIndex counts from 0.
    virtual void SetProxyStats(int proxyIndex, const WebProxyRowFlags& flags, const char* proxyLabel,
                               const char* hostLabel, const char* hostAddress, const char* proxyAddress,
                               const WebConnectionCounters& counters) = 0;
    // key: the name of the session's check box (the instance tag and the
    // session number); identity: the client's name and any station ID.
    virtual void SetSessionEntry(const char* key, const char* identity, const char* proxyLabel,
                                 const char* hostLabel, const char* connectionTime, const char* activityTime) = 0;

protected:
    ~IWebStatusRows() = default;
};
