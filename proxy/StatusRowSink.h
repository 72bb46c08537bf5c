#pragma once

struct ConnectionStatistics;

// Where the proxy's status rows go: the web pages implement it to fill their
// proxy-status and session tables.
class IStatusRowSink {
public:
    // One row per pair of proxy service and host service.
    virtual void SetProxyStats(int proxyIndex, int suspended, int tls, int encryption, int hostSelection,
                               int resolveFailed, int connectFailed, int ssh, const char* proxyLabel,
                               const char* hostLabel, const char* hostText, const char* proxyEndpoint,
                               const ConnectionStatistics& statistics) = 0;
    // One row per session.
    virtual void SetSessionEntry(const char* rowId, const char* clientText, const char* proxyLabel,
                                 const char* hostLabel, const char* attachTime, const char* lastActivity) = 0;

protected:
    ~IStatusRowSink() = default;
};
