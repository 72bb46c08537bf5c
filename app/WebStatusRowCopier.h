#pragma once
#include <string>
#include <vector>

#include "proxy/StatusRowSink.h"
#include "web/WebStatusRows.h"

struct ConnectionStatistics;

// Copies the status rows that the proxy engine hands out while it holds its
// locks, so that the web pages render them afterwards, with no lock held:
// the engine's walk stays short however slow the rendering.
class CWebStatusRowCopier final : public IStatusRowSink {
public:
    void SetProxyStats(int proxyIndex, int suspended, int tls, int encryption, int hostSelection, int resolveFailed,
                       int connectFailed, int ssh, const char* proxyLabel, const char* hostLabel,
                       const char* hostText, const char* proxyEndpoint,
                       const ConnectionStatistics& statistics) override;
    void SetSessionEntry(const char* rowId, const char* clientText, const char* proxyLabel, const char* hostLabel,
                         const char* attachTime, const char* lastActivity) override;

    // Hands every copied row to the web's rows, in the order they came.
    void Replay(IWebStatusRows& rows) const;

    // The web's copy of a statistics record.
    static WebConnectionCounters Counters(const ConnectionStatistics& statistics);

private:
    struct ProxyRow {
        int index;
        WebProxyRowFlags flags;
        std::string proxyLabel;
        std::string hostLabel;
        std::string hostAddress;
        std::string proxyAddress;
        WebConnectionCounters counters;
    };
    struct SessionRow {
        std::string key;
        std::string identity;
        std::string proxyLabel;
        std::string hostLabel;
        std::string connectionTime;
        std::string activityTime;
    };

    std::vector<ProxyRow> m_proxyRows;
    std::vector<SessionRow> m_sessionRows;
};
