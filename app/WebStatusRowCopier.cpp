/*
 * Turns each callback's borrowed pointers and statistics reference into rows this object owns, one
 * list for proxies and one for sessions. The two setters only append, and Replay later reads both
 * lists without clearing them, so a second Replay hands out the same rows again. Nothing here
 * takes a lock, so filling must have ended before Replay starts.
 */
#include "app/WebStatusRowCopier.h"

#include "proxy/ConnectionStatistics.h"

namespace {

// Constructing a std::string from a null pointer is undefined, so null becomes empty text; after
// the copy the two can't be told apart.
std::string Text(const char* text)
{
    return text ? std::string(text) : std::string();
}

}  // namespace

void CWebStatusRowCopier::SetProxyStats(int proxyIndex, int suspended, int tls, int encryption, int hostSelection,
                                        int resolveFailed, int connectFailed, int ssh, const char* proxyLabel,
                                        const char* hostLabel, const char* hostText, const char* proxyEndpoint,
                                        const ConnectionStatistics& statistics)
{
    ProxyRow row;
    row.index = proxyIndex;
    row.flags.suspended = suspended;
    row.flags.ssl = tls;
    row.flags.encryption = encryption;
    row.flags.hostSelection = hostSelection;
    row.flags.hostNameNotResolved = resolveFailed;
    row.flags.hostNotConnected = connectFailed;
    row.flags.hostSsh = ssh;
    row.proxyLabel = Text(proxyLabel);
    row.hostLabel = Text(hostLabel);
    row.hostAddress = Text(hostText);
    row.proxyAddress = Text(proxyEndpoint);
    // Copied now, so later changes to the engine's record don't reach this row.
    row.counters = Counters(statistics);
    m_proxyRows.push_back(std::move(row));
}

void CWebStatusRowCopier::SetSessionEntry(const char* rowId, const char* clientText, const char* proxyLabel,
                                          const char* hostLabel, const char* attachTime, const char* lastActivity)
{
    // Filled by position: the order must match SessionRow's fields, and as all six are strings, a
    // swap would still compile.
    m_sessionRows.push_back(
        {Text(rowId), Text(clientText), Text(proxyLabel), Text(hostLabel), Text(attachTime), Text(lastActivity)});
}

void CWebStatusRowCopier::Replay(IWebStatusRows& rows) const
{
    // Proxy rows all go out before the first session row, however the two kinds arrived; order
    // holds within each kind. The pointers passed belong to the stored strings and may dangle once
    // a row is added or this object goes.
    for (const ProxyRow& row : m_proxyRows)
        rows.SetProxyStats(row.index, row.flags, row.proxyLabel.c_str(), row.hostLabel.c_str(),
                           row.hostAddress.c_str(), row.proxyAddress.c_str(), row.counters);
    for (const SessionRow& row : m_sessionRows)
        rows.SetSessionEntry(row.key.c_str(), row.identity.c_str(), row.proxyLabel.c_str(), row.hostLabel.c_str(),
                             row.connectionTime.c_str(), row.activityTime.c_str());
}

// Copies field by field, so a new counter reaches the web only once it is also assigned here.
WebConnectionCounters CWebStatusRowCopier::Counters(const ConnectionStatistics& statistics)
{
    WebConnectionCounters counters;
    counters.clientBytesRead = statistics.clientBytesRead;
    counters.hostBytesRead = statistics.hostBytesRead;
    counters.clientBytesWritten = statistics.clientBytesWritten;
    counters.hostBytesWritten = statistics.hostBytesWritten;
    counters.clientConnectionsTotal = statistics.clientConnectionsTotal;
    counters.clientConnectionsActive = statistics.clientConnectionsActive;
    counters.clientConnectionsAborted = statistics.clientConnectionsAborted;
    counters.clientConnectionsTimedOut = statistics.clientConnectionsTimedOut;
    counters.hostConnectionsTotal = statistics.hostConnectionsTotal;
    counters.hostConnectionsActive = statistics.hostConnectionsActive;
    counters.hostConnectionsAborted = statistics.hostConnectionsAborted;
    counters.hostConnectionsTimedOut = statistics.hostConnectionsTimedOut;
    counters.hostConnectRetries = statistics.hostConnectRetries;
    counters.hostConnectsFailed = statistics.hostConnectsFailed;
    return counters;
}
