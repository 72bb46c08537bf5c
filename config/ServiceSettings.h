#pragma once
#include <optional>
#include <string>
#include <vector>

class CPropertyStore;

// The settings records of the configured services: one per host service
// ("Host.<index>." keys), one per proxy service ("Proxy.<index>." keys) and
// one for the web server ("Web." keys). Every member starts at the value its
// key reads as when the key is absent, and the Read function of a record is
// the one place where its keys are read. A statement of the configuration
// stores its own starting values before its options (the kStatement
// constants and the member defaults), so a configured service always has them.

// What a session does with host output that its client cannot take.
enum HostUndeliverable {
    UNDELIVERABLE_ABORT = 0,
    UNDELIVERABLE_DISCARD = 1,
    UNDELIVERABLE_RETAIN = 2,
};

enum HostCodeSet {
    CODESET_ASCII = 0,
    CODESET_EBCDIC = 1,
};

// Texts are read up to this size: a configured text is one token, which
// never exceeds it.
constexpr unsigned kSettingsTextSize = 1024;

struct HostServiceSettings {
    static constexpr int kDefaultUndeliverable = UNDELIVERABLE_RETAIN;
    static constexpr int kDefaultCodeSet = CODESET_ASCII;
    // The timeout a hostservice statement (or a temporary host service)
    // stores until an option sets another.
    static constexpr int kStatementTimeout = 900;
    // The length of the station-ID buffer when none (or none positive) is configured.
    static constexpr int kDefaultStationIdBufferLength = 400;

    std::string label;
    int labelLine = 0;
    // As configured: a dotted address or a host name.
    std::string address;
    // Absent until a connect option stored one.
    std::optional<int> port;
    int ipResolve = 0;
    int timeout = 0;
    int codeSet = kDefaultCodeSet;
    int undeliverable = kDefaultUndeliverable;
    int ssh = 0;
    int sshVerify = 1;
    // As configured, before its operands are decoded.
    std::string reconnect;
    int reconnectBufferSize = 0;
    std::string stationIdTemplate;
    // As configured; StationIdBufferLength is the length a session uses.
    int stationIdBufferLength = 0;
    std::string fromHostTable;
    std::string toHostTable;

    // A length that is not positive could size no station-ID buffer.
    int StationIdBufferLength() const
    {
        return stationIdBufferLength > 0 ? stationIdBufferLength : kDefaultStationIdBufferLength;
    }
};

struct ProxyServiceSettings {
    // The client timeout a proxyservice statement stores until an option sets another.
    static constexpr int kStatementTimeout = 86400;
    // A client whose socket takes nothing for this long while output waits
    // for it counts as gone, unless "Proxy.%d.writetimeout" says otherwise.
    static constexpr int kDefaultWriteTimeoutSeconds = 30;
    // What a client socket may hold in the kernel for a client that does
    // not read, unless "Proxy.%d.sendbuffer" says otherwise (the kernel
    // doubles the figure for its bookkeeping). Terminal output needs little;
    // without a cap the kernel grows a stalled client's queue to megabytes.
    static constexpr int kDefaultSendBufferBytes = 128 * 1024;
    // The range a configured cap must lie in; 0 (no cap) is allowed too.
    static constexpr int kMinSendBufferBytes = 2048;
    static constexpr int kMaxSendBufferBytes = 64 * 1024 * 1024;

    std::string label;
    int labelLine = 0;
    std::string address;
    // Absent until a listen option stored one.
    std::optional<int> port;
    int timeout = 0;
    // Absent unless configured (0: never); WriteTimeoutSeconds is the time a session uses.
    std::optional<int> writeTimeout;
    // Absent unless configured (0: no cap); SendBufferBytes is the cap a listener uses.
    std::optional<int> sendBuffer;
    int testMode = 0;
    int ssl = 0;
    int encryption = 0;
    int hostSelection = 1;
    int unrestricted = 0;
    // The server labels in their order; an index whose label is absent is left out.
    std::vector<std::string> hostServiceLabels;
    // The labels as one quoted, comma-separated text, for display.
    std::string hostServices;

    int WriteTimeoutSeconds() const
    {
        return writeTimeout && *writeTimeout >= 0 ? *writeTimeout : kDefaultWriteTimeoutSeconds;
    }
    int SendBufferBytes() const
    {
        return sendBuffer && *sendBuffer >= 0 ? *sendBuffer : kDefaultSendBufferBytes;
    }
};

struct WebServerSettings {
    // Workers of the request pool when no positive size is configured.
    static constexpr int kDefaultRequestPool = 4;

    // "host:port" as configured; empty when there is no web server.
    std::string address;
    int ssl = 0;
    // As configured; RequestPoolSize is the number of workers the server starts.
    int requestPool = 0;
    // Caps on the web server's connections, in total and per client
    // address; 0 or less takes the web server's defaults.
    int maxConnections = 0;
    int maxPerAddress = 0;

    int RequestPoolSize() const { return requestPool > 0 ? requestPool : kDefaultRequestPool; }
};

HostServiceSettings ReadHostServiceSettings(CPropertyStore& store, int index);
// Every host service's record ("Host.count" of them), in index order. A load
// reads them once and hands them to the cross-checks, the summary and the host
// services it creates, rather than each reading the store again.
std::vector<HostServiceSettings> ReadAllHostServiceSettings(CPropertyStore& store);
// A text setting as the records read it: cut to kSettingsTextSize - 1
// characters, "" when the key is absent. The cross-checks read the few keys
// they need through it rather than whole records.
std::string ReadSettingText(CPropertyStore& store, const char* key);
ProxyServiceSettings ReadProxyServiceSettings(CPropertyStore& store, int index);
WebServerSettings ReadWebServerSettings(CPropertyStore& store);
