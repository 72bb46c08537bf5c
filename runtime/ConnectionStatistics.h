#pragma once
#include <cstdint>

// The counters of one pair of proxy service and host service, as the proxy
// engine keeps them and the status pages show them; also the record into
// which the web's system statistics are summed. A client connection is a
// session's client link bound to the host service, a host connection its host
// link.
struct ConnectionStatistics {
    uint64_t clientBytesRead = 0;
    uint64_t hostBytesRead = 0;
    uint64_t clientBytesWritten = 0;
    uint64_t hostBytesWritten = 0;
    uint32_t clientConnectionsAborted = 0;
    uint32_t hostConnectionsAborted = 0;
    // The starts less the ends, so signed.
    int32_t clientConnectionsActive = 0;
    int32_t hostConnectionsActive = 0;
    uint32_t hostConnectsFailed = 0;
    uint32_t hostConnectRetries = 0;
    uint32_t clientConnectionsTimedOut = 0;
    uint32_t hostConnectionsTimedOut = 0;
    uint32_t clientConnectionsTotal = 0;
    uint32_t hostConnectionsTotal = 0;
};

// Adds every field of `part` into `sum`.
inline void AddConnectionStatistics(ConnectionStatistics& sum, const ConnectionStatistics& part)
{
    sum.clientBytesRead += part.clientBytesRead;
    sum.hostBytesRead += part.hostBytesRead;
    sum.clientBytesWritten += part.clientBytesWritten;
    sum.hostBytesWritten += part.hostBytesWritten;
    sum.clientConnectionsAborted += part.clientConnectionsAborted;
    sum.hostConnectionsAborted += part.hostConnectionsAborted;
    sum.clientConnectionsActive += part.clientConnectionsActive;
    sum.hostConnectionsActive += part.hostConnectionsActive;
    sum.hostConnectsFailed += part.hostConnectsFailed;
    sum.hostConnectRetries += part.hostConnectRetries;
    sum.clientConnectionsTimedOut += part.clientConnectionsTimedOut;
    sum.hostConnectionsTimedOut += part.hostConnectionsTimedOut;
    sum.clientConnectionsTotal += part.clientConnectionsTotal;
    sum.hostConnectionsTotal += part.hostConnectionsTotal;
}
