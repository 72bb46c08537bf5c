#pragma once
#include <string>

#include "runtime/ConnectionStatistics.h"

// The flags of a proxy-status row; 1 or 0 each.
struct ProxyRowFlags {
    int suspended = 0;
    int ssl = 0;
    int encryption = 0;
    int hostSelection = 0;
    int hostNameNotResolved = 0;
    int hostNotConnected = 0;
    int hostSsh = 0;
};

// One row of the proxy-status page: a pair of proxy service and host
// service with its counters. The proxy engine fills the rows while it holds
// its locks and the web pages render them afterwards, with no lock held, so
// a row owns its texts.
struct ProxyStatusRow {
    // Counts from 0.
    int proxyIndex = 0;
    ProxyRowFlags flags;
    std::string proxyLabel;
    std::string hostLabel;
    // The host service's address and port, with its resolved address.
    std::string hostAddress;
    // The proxy service's address and port.
    std::string proxyAddress;
    ConnectionStatistics statistics;
};

// One row of the session list, filled and rendered as a proxy-status row.
struct SessionStatusRow {
    // The name of the session's check box: the instance tag and the session number.
    std::string key;
    // The client's name and any station ID.
    std::string identity;
    std::string proxyLabel;
    std::string hostLabel;
    std::string connectionTime;
    std::string activityTime;
};
