/*
 * Answers the names that page templates ask for, turning each into a text or a yes/no through two
 * static tables of small functions. Some entries ask the application or the session's commands at
 * the moment of the call. Others read texts stored beforehand: CalculateSystemStats fills the
 * totals, SetProxyStats the proxy row and SetSessionEntry the session row, so each must run before
 * the template that shows its values. Values without storage of their own are built in one shared
 * scratch buffer, which the next such value overwrites.
 */
#include "web/WebVariables.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "runtime/ApplicationLog.h"
#include "runtime/InetAddress.h"
#include "runtime/LogLevel.h"
#include "web/WebApplication.h"
#include "web/WebCommands.h"
#include "web/WebSession.h"

namespace {

constexpr char kCopyright[] = "Copyright (C) 2026 the Quillarch developers. All rights reserved.";

// The buffer size is deduced from the array, so a plain pointer does not compile here and the
// bound cannot be passed wrongly. The longest value, 18446744073709551615, has 20 digits and fits
// the 24 bytes of kNumberSize with its terminator.
template <size_t N>
void PrintUnsigned(char (&out)[N], uint64_t value)
{
    snprintf(out, N, "%" PRIu64, value);
}

// The signed twin, for values that may be negative. The longest, -9223372036854775808, takes 20
// characters and also fits.
template <size_t N>
void PrintSigned(char (&out)[N], int64_t value)
{
    snprintf(out, N, "%" PRId64, value);
}

// Copies at most N - 1 characters and terminates the result, so a 200-character label in a
// 128-byte field keeps its first 127. A null text is stored as an empty one.
template <size_t N>
void CopyCut(char (&out)[N], const char* text)
{
    snprintf(out, N, "%s", text ? text : "");
}

}  // namespace

// A level of 0 from the application counts as not set, and the level the web log is using now is
// taken instead; without a web log the result stays 0. The loglevel-checked variables call this
// anew for each option, so a page shows the level in force while it is rendered.
int CWebVariables::EffectiveLogLevel()
{
    IWebApplication* application = m_session.GetApplication();
    int level = application->GetLogLevel();
    if (level == 0) {
        IApplicationLog* log = application->GetWebLog();
        level = log ? log->CurrentLogLevel() : 0;
    }
    return level;
}

// Formats into the member buffer, cutting the result to 1023 characters. The format must hold
// exactly one %s and come from the code; text from outside belongs in the second argument, where a
// percent sign is printed as it stands.
const char* CWebVariables::Scratch(const char* format, const char* text)
{
    snprintf(m_scratch, sizeof m_scratch, format, text);
    return m_scratch;
}

// Walks the table from the top and runs the function of the first name that matches. The cost is
// one comparison per entry passed, and nothing is computed for names that do not match.
const char* CWebVariables::GetVariable(const char* name)
{
    using Value = const char* (*)(CWebVariables&);
    // A name and the function that fetches its value. The lambdas capture nothing, which lets them
    // convert to plain function pointers; the object they work on arrives as their argument.
    struct Entry {
        const char* name;
        Value value;
    };
    // Built once and shared by all connections, so entries must not hold anything that belongs to
    // one of them. An entry returning a char array member needs the explicit "-> const char*":
    // without it the lambda's type would be char*, and its pointer would not convert to Value. The
    // level options compare for equality except verbose, which also covers every level above
    // LOG_VERBOSE.
    static const Entry kVariables[] = {
        // The session row being rendered.
        {"session-key", [](CWebVariables& v) { return v.m_sessionRow.key; }},
        {"session-identity", [](CWebVariables& v) { return v.m_sessionRow.identity; }},
        {"session-proxy", [](CWebVariables& v) { return v.m_sessionRow.proxyLabel; }},
        {"session-host", [](CWebVariables& v) { return v.m_sessionRow.hostLabel; }},
        {"session-conn-time", [](CWebVariables& v) { return v.m_sessionRow.connectionTime; }},
        {"session-active-time", [](CWebVariables& v) { return v.m_sessionRow.activityTime; }},
        // Log level and capture, read live.
        {"loglevel-checked-crit", [](CWebVariables& v) { return v.Checked(v.EffectiveLogLevel() == LOG_CRITICAL); }},
        {"loglevel-checked-error", [](CWebVariables& v) { return v.Checked(v.EffectiveLogLevel() == LOG_ERROR); }},
        {"loglevel-checked-warn", [](CWebVariables& v) { return v.Checked(v.EffectiveLogLevel() == LOG_WARNING); }},
        {"loglevel-checked-info", [](CWebVariables& v) { return v.Checked(v.EffectiveLogLevel() == LOG_INFO); }},
        {"loglevel-checked-debug", [](CWebVariables& v) { return v.Checked(v.EffectiveLogLevel() == LOG_DEBUG); }},
        {"loglevel-checked-verbose",
         [](CWebVariables& v) { return v.Checked(v.EffectiveLogLevel() >= LOG_VERBOSE); }},
        {"capture-checked-on",
         [](CWebVariables& v) { return v.Checked(v.m_session.GetApplication()->IsCaptureOn() != 0); }},
        {"capture-checked-off",
         [](CWebVariables& v) { return v.Checked(v.m_session.GetApplication()->IsCaptureOn() == 0); }},
        {"capture-filter",
         [](CWebVariables& v) -> const char* {
             // The filters are written straight into the scratch buffer, so this text lasts only
             // until another variable uses that buffer. The same holds for the host name, the
             // restart failure and the message for an unknown name.
             v.m_session.GetApplication()->GetCaptureFilters(v.m_scratch, sizeof v.m_scratch);
             return v.m_scratch;
         }},
        // System statistics of the last "calculate-systemstats".
        {"system-uptime-days", [](CWebVariables& v) -> const char* { return v.m_stats.uptimeDays; }},
        {"system-uptime-secs", [](CWebVariables& v) -> const char* { return v.m_stats.uptimeTime; }},
        {"system-client-conns-total", [](CWebVariables& v) -> const char* { return v.m_stats.clientConnectionsTotal; }},
        {"system-client-conns-active",
         [](CWebVariables& v) -> const char* { return v.m_stats.clientConnectionsActive; }},
        {"system-host-conns-total", [](CWebVariables& v) -> const char* { return v.m_stats.hostConnectionsTotal; }},
        {"system-host-conns-active", [](CWebVariables& v) -> const char* { return v.m_stats.hostConnectionsActive; }},
        {"system-kb-read", [](CWebVariables& v) -> const char* { return v.m_stats.kilobytesRead; }},
        {"system-kb-written", [](CWebVariables& v) -> const char* { return v.m_stats.kilobytesWritten; }},
        // The proxy row being rendered.
        {"proxy-label", [](CWebVariables& v) -> const char* { return v.m_proxyRow.proxyLabel; }},
        {"proxy-index", [](CWebVariables& v) -> const char* { return v.m_proxyRow.index; }},
        {"proxy-addr", [](CWebVariables& v) -> const char* { return v.m_proxyRow.proxyAddress; }},
        {"host-label", [](CWebVariables& v) -> const char* { return v.m_proxyRow.hostLabel; }},
        {"host-addr", [](CWebVariables& v) -> const char* { return v.m_proxyRow.hostAddress; }},
        {"proxy-client-conns-total", [](CWebVariables& v) -> const char* { return v.m_proxyRow.clientTotal; }},
        {"proxy-client-conns-active", [](CWebVariables& v) -> const char* { return v.m_proxyRow.clientActive; }},
        {"proxy-client-conns-aborted", [](CWebVariables& v) -> const char* { return v.m_proxyRow.clientAborted; }},
        {"proxy-client-conns-timedout", [](CWebVariables& v) -> const char* { return v.m_proxyRow.clientTimedOut; }},
        {"proxy-host-conns-total", [](CWebVariables& v) -> const char* { return v.m_proxyRow.hostTotal; }},
        {"proxy-host-conns-active", [](CWebVariables& v) -> const char* { return v.m_proxyRow.hostActive; }},
        {"proxy-host-conns-aborted", [](CWebVariables& v) -> const char* { return v.m_proxyRow.hostAborted; }},
        {"proxy-host-conns-timedout", [](CWebVariables& v) -> const char* { return v.m_proxyRow.hostTimedOut; }},
        {"proxy-host-conns-retried", [](CWebVariables& v) -> const char* { return v.m_proxyRow.hostRetried; }},
        {"proxy-host-conns-failed", [](CWebVariables& v) -> const char* { return v.m_proxyRow.hostFailed; }},
        {"proxy-host-kb-read", [](CWebVariables& v) -> const char* { return v.m_proxyRow.hostKilobytesRead; }},
        {"proxy-host-kb-written", [](CWebVariables& v) -> const char* { return v.m_proxyRow.hostKilobytesWritten; }},
        {"proxy-client-kb-read", [](CWebVariables& v) -> const char* { return v.m_proxyRow.clientKilobytesRead; }},
        {"proxy-client-kb-written",
         [](CWebVariables& v) -> const char* { return v.m_proxyRow.clientKilobytesWritten; }},
        // The configuration editor.
        {"proxy-config-source", [](CWebVariables& v) { return v.m_session.Commands().GetConfigText(); }},
        {"proxy-config-error", [](CWebVariables& v) { return v.m_session.Commands().GetCurrentError(); }},
        // Downloads and the program.
        {"logfile-downloadname", [](CWebVariables&) { return "qxlog.txt"; }},
        {"capfile-downloadname", [](CWebVariables&) { return "qxcap.txt"; }},
        {"readme-downloadname", [](CWebVariables&) { return "readme.txt"; }},
        {"relnotes-downloadname", [](CWebVariables&) { return "relnotes.txt"; }},
        {"copyright-info", [](CWebVariables&) { return kCopyright; }},
        {"hostname",
         [](CWebVariables& v) -> const char* {
             // On failure the buffer could still hold the text of an earlier variable, so it is
             // emptied and the page shows nothing instead of a stale value.
             if (!GetLocalHostName(v.m_scratch, sizeof v.m_scratch))
                 v.m_scratch[0] = '\0';
             return v.m_scratch;
         }},
        {"program-header", [](CWebVariables& v) { return v.m_session.GetApplication()->GetProgramHeader(); }},
        // What the commands of this request did, and the tag of this run of
        // the proxy (a restart changes it).
        {"command-message", [](CWebVariables& v) { return v.m_session.Commands().GetNotes(); }},
        {"system-instance", [](CWebVariables& v) { return v.m_session.GetApplication()->GetInstanceTag(); }},
        // Why the last restart from the web went back to the configuration that ran before.
        {"restart-failure",
         [](CWebVariables& v) -> const char* {
             // Without a recorded failure the result is an empty text, for the same reason as with
             // the host name. A template can ask t-restart-failed first to leave out the whole
             // passage.
             if (!v.m_session.GetApplication()->GetRestartFailure(v.m_scratch, sizeof v.m_scratch))
                 v.m_scratch[0] = '\0';
             return v.m_scratch;
         }},
    };
    // strcasecmp must not be given a null pointer. The empty name matches no entry and ends in the
    // message for an unknown variable.
    if (!name)
        name = "";
    for (const Entry& entry : kVariables) {
        if (strcasecmp(name, entry.name) == 0) {
            // Some values are pointers handed on from the application or the commands. A null
            // among them becomes an empty text here, which keeps the promise that the result is
            // never null.
            const char* value = entry.value(*this);
            return value ? value : "";
        }
    }
    // Showing the name on the page makes a misspelled variable in a template visible, where an
    // empty text would hide it.
    return Scratch("Unknown variable: %s", name);
}

// Conditions work like the variables: a table walk, the first match decides, and the test runs
// against the present state. Nothing is cached, so the same condition can change its answer
// between two rows of a page.
int CWebVariables::IsTrue(const char* name)
{
    using Test = bool (*)(CWebVariables&);
    struct Entry {
        const char* name;
        Test test;
    };
    // The three t-httpupd conditions stand for the results 0, 1 and 2 of the account update, so
    // with any other result all three are false. The t-proxy conditions read the flags copied by
    // the last SetProxyStats and therefore describe the row being rendered, not the proxy as it is
    // now.
    static const Entry kConditions[] = {
        {"t-httpupd-err", [](CWebVariables& v) { return v.m_session.GetAccountUpdateResult() == 0; }},
        {"t-httpupd-perm", [](CWebVariables& v) { return v.m_session.GetAccountUpdateResult() == 1; }},
        {"t-httpupd-temp", [](CWebVariables& v) { return v.m_session.GetAccountUpdateResult() == 2; }},
        {"t-restart-progress", [](CWebVariables& v) { return v.m_session.GetApplication()->IsRestartRequested() != 0; }},
        {"t-restart-failed",
         [](CWebVariables& v) {
             // Only the return value is wanted here. The one-byte array merely gives the call a
             // place to write, and the text itself is fetched by the variable restart-failure.
             char text[1];
             return v.m_session.GetApplication()->GetRestartFailure(text, sizeof text) != 0;
         }},
        {"t-proxy-suspended", [](CWebVariables& v) { return v.m_proxyRow.flags.suspended != 0; }},
        {"t-proxy-ssl", [](CWebVariables& v) { return v.m_proxyRow.flags.ssl != 0; }},
        {"t-proxy-encryption", [](CWebVariables& v) { return v.m_proxyRow.flags.encryption != 0; }},
        {"t-proxy-withhostselection", [](CWebVariables& v) { return v.m_proxyRow.flags.hostSelection != 0; }},
        {"t-proxy-host-no-nameresolution",
         [](CWebVariables& v) { return v.m_proxyRow.flags.hostNameNotResolved != 0; }},
        {"t-proxy-host-no-connection", [](CWebVariables& v) { return v.m_proxyRow.flags.hostNotConnected != 0; }},
        {"t-proxy-host-ssh", [](CWebVariables& v) { return v.m_proxyRow.flags.hostSsh != 0; }},
        // What the commands of this request did; the editor's errors.
        {"t-command-message", [](CWebVariables& v) { return v.m_session.Commands().GetNotes()[0] != '\0'; }},
        {"t-command-refused", [](CWebVariables& v) { return v.m_session.Commands().WasRefused(); }},
        {"t-config-errors", [](CWebVariables& v) { return v.m_session.Commands().GetErrorCount() > 0; }},
    };
    // A null name is answered before the loop because strcasecmp cannot take it.
    if (!name)
        return 0;
    for (const Entry& entry : kConditions)
        if (strcasecmp(name, entry.name) == 0)
            return entry.test(*this) ? 1 : 0;
    return 0;
}

// Takes a snapshot as finished texts: the system variables keep these values until the next call,
// however long the page takes, and are empty before the first one.
void CWebVariables::CalculateSystemStats()
{
    IWebApplication* application = m_session.GetApplication();
    int64_t uptime = application->GetUptime();
    // A negative uptime would give negative remainders and a text such as "00:00:-5", so it is
    // shown as zero.
    if (uptime < 0)
        uptime = 0;
    // Splits the seconds into whole days and a time of day. An uptime of 93784 gives 1 day and a
    // rest of 7384, which is 2 hours, 3 minutes and 4 seconds: "1" and "02:03:04".
    int64_t rest = uptime % 86400;
    PrintSigned(m_stats.uptimeDays, uptime / 86400);
    snprintf(m_stats.uptimeTime, sizeof m_stats.uptimeTime, "%02d:%02d:%02d", static_cast<int>(rest / 3600),
             static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60));
    ConnectionStatistics sum;
    application->SumStatistics(sum);
    PrintUnsigned(m_stats.clientConnectionsTotal, sum.clientConnectionsTotal);
    PrintSigned(m_stats.clientConnectionsActive, sum.clientConnectionsActive);
    PrintUnsigned(m_stats.hostConnectionsTotal, sum.hostConnectionsTotal);
    PrintSigned(m_stats.hostConnectionsActive, sum.hostConnectionsActive);
    // Client and host bytes are added before the division, so only one remainder is dropped: 1000
    // bytes from each side make 2000 / 1024 = 1, where dividing each first would give 0.
    PrintUnsigned(m_stats.kilobytesRead, (sum.clientBytesRead + sum.hostBytesRead) / 1024);
    PrintUnsigned(m_stats.kilobytesWritten, (sum.clientBytesWritten + sum.hostBytesWritten) / 1024);
}

// Copies everything out of the source row, so the row may be changed or freed as soon as this
// returns. The values stay readable until the next row overwrites them; proxy rows have no
// counterpart to ClearSessionEntry.
void CWebVariables::SetProxyStats(const ProxyStatusRow& source)
{
    const ConnectionStatistics& counters = source.statistics;
    ProxyRow& row = m_proxyRow;
    // Pages count proxies from 1, so index 0 is shown as "1". The index is widened before the
    // addition, which keeps the sum out of a narrower type.
    PrintSigned(row.index, static_cast<int64_t>(source.proxyIndex) + 1);
    row.flags = source.flags;
    CopyCut(row.proxyLabel, source.proxyLabel.c_str());
    CopyCut(row.hostLabel, source.hostLabel.c_str());
    CopyCut(row.hostAddress, source.hostAddress.c_str());
    CopyCut(row.proxyAddress, source.proxyAddress.c_str());
    PrintUnsigned(row.clientTotal, counters.clientConnectionsTotal);
    PrintSigned(row.clientActive, counters.clientConnectionsActive);
    PrintUnsigned(row.clientAborted, counters.clientConnectionsAborted);
    PrintUnsigned(row.clientTimedOut, counters.clientConnectionsTimedOut);
    PrintUnsigned(row.hostTotal, counters.hostConnectionsTotal);
    PrintSigned(row.hostActive, counters.hostConnectionsActive);
    PrintUnsigned(row.hostAborted, counters.hostConnectionsAborted);
    PrintUnsigned(row.hostTimedOut, counters.hostConnectionsTimedOut);
    PrintUnsigned(row.hostRetried, counters.hostConnectRetries);
    PrintUnsigned(row.hostFailed, counters.hostConnectsFailed);
    // Each of the four byte counters is divided on its own and rounded down, so a side with fewer
    // than 1024 bytes shows 0. The rows can therefore add up to less than the totals of
    // CalculateSystemStats.
    PrintUnsigned(row.hostKilobytesRead, counters.hostBytesRead / 1024);
    PrintUnsigned(row.hostKilobytesWritten, counters.hostBytesWritten / 1024);
    PrintUnsigned(row.clientKilobytesRead, counters.clientBytesRead / 1024);
    PrintUnsigned(row.clientKilobytesWritten, counters.clientBytesWritten / 1024);
}

// Keeps only pointers into the row's strings. The row must stay alive and unchanged until
// ClearSessionEntry or the next SetSessionEntry, since changing a string can move its text and
// leave the stored pointer dangling.
void CWebVariables::SetSessionEntry(const SessionStatusRow& row)
{
    m_sessionRow.key = row.key.c_str();
    m_sessionRow.identity = row.identity.c_str();
    m_sessionRow.proxyLabel = row.proxyLabel.c_str();
    m_sessionRow.hostLabel = row.hostLabel.c_str();
    m_sessionRow.connectionTime = row.connectionTime.c_str();
    m_sessionRow.activityTime = row.activityTime.c_str();
}

void CWebVariables::ClearSessionEntry()
{
    // A fresh SessionRow points at empty literals, so a session variable used outside the walk
    // gives an empty text instead of reading a row that is gone.
    m_sessionRow = SessionRow{};
}
