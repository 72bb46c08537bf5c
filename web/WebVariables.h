#pragma once
#include <cstddef>

#include "runtime/StatusRows.h"

class CWebSession;

// The template variables and conditions of one web connection: values read
// live from the application (log level, capture, host name, restart), the
// system statistics computed by "calculate-systemstats", and the values of
// the status row being rendered, set row after row by the application's
// proxy and session walks. Names compare without regard to case; a variable
// that is not known gives "Unknown variable: " and its name, a condition
// that is not known is false.
class CWebVariables {
public:
    // Texts of the system statistics and the counters of a proxy row.
    static constexpr size_t kNumberSize = 24;
    // Labels and addresses of a proxy row are cut to 127 characters.
    static constexpr size_t kRowTextSize = 128;
    static constexpr size_t kScratchSize = 1024;

    explicit CWebVariables(CWebSession& session) : m_session(session) {}
    CWebVariables(const CWebVariables&) = delete;
    CWebVariables& operator=(const CWebVariables&) = delete;

    // The value of a variable; never null, valid until the next call.
    const char* GetVariable(const char* name);
    // 1 when the condition holds.
    int IsTrue(const char* name);

    // The command "calculate-systemstats": uptime, and the connection and
    // byte sums of every proxy service.
    void CalculateSystemStats();
    // Store the values of one status row (the texts of a session row are
    // kept as pointers: they are valid only while its row is rendered).
    void SetProxyStats(const ProxyStatusRow& row);
    void SetSessionEntry(const SessionStatusRow& row);
    // Forgets the session row's pointers once its row is rendered.
    void ClearSessionEntry();

private:
    struct SystemStats {
        char uptimeDays[kNumberSize] = {};
        char uptimeTime[kNumberSize] = {};
        char clientConnectionsTotal[kNumberSize] = {};
        char clientConnectionsActive[kNumberSize] = {};
        char hostConnectionsTotal[kNumberSize] = {};
        char hostConnectionsActive[kNumberSize] = {};
        char kilobytesRead[kNumberSize] = {};
        char kilobytesWritten[kNumberSize] = {};
    };
    struct ProxyRow {
        char index[kNumberSize] = {};
        char proxyLabel[kRowTextSize] = {};
        char hostLabel[kRowTextSize] = {};
        char hostAddress[kRowTextSize] = {};
        char proxyAddress[kRowTextSize] = {};
        char clientTotal[kNumberSize] = {};
        char clientActive[kNumberSize] = {};
        char clientAborted[kNumberSize] = {};
        char clientTimedOut[kNumberSize] = {};
        char hostTotal[kNumberSize] = {};
        char hostActive[kNumberSize] = {};
        char hostAborted[kNumberSize] = {};
        char hostTimedOut[kNumberSize] = {};
        char hostRetried[kNumberSize] = {};
        char hostFailed[kNumberSize] = {};
        char hostKilobytesRead[kNumberSize] = {};
        char hostKilobytesWritten[kNumberSize] = {};
        char clientKilobytesRead[kNumberSize] = {};
        char clientKilobytesWritten[kNumberSize] = {};
        ProxyRowFlags flags;
    };
    struct SessionRow {
        const char* key = "";
        const char* identity = "";
        const char* proxyLabel = "";
        const char* hostLabel = "";
        const char* connectionTime = "";
        const char* activityTime = "";
    };

    // The effective log level: the configured one, else the logger's.
    int EffectiveLogLevel();
    const char* Checked(bool on) const { return on ? "checked" : ""; }
    const char* Scratch(const char* format, const char* text);

    CWebSession& m_session;
    SystemStats m_stats;
    ProxyRow m_proxyRow;
    SessionRow m_sessionRow;
    char m_scratch[kScratchSize] = {};
};
