#include "config/ConfigSummary.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>

#include "config/ConfigKeys.h"
#include "config/ConfigRecords.h"
#include "config/ConfigTokenizer.h"
#include "config/ServiceSettings.h"
#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"
#include "runtime/PropertyStore.h"
#include "runtime/TextUtil.h"

using namespace config_keys;

namespace {

constexpr unsigned kValueSize = 1024;
// Longest label prefix ("label:") shown in front of a service's lines.
constexpr size_t kMaxPrefixLength = 127;
// Room for a mappings text (256 values of up to three digits and ";").
constexpr unsigned kMappingsSize = 2048;
// Up to this many host services every one is shown in full. Beyond it, a host
// service whose lines after its address equal an earlier one's is shown in
// one line naming that one: a configuration of a hundred thousand host
// services would otherwise log over a million lines at every start, and
// rotate every older log away.
constexpr int kFullSummaryHosts = 1000;
constexpr char kCondensedNote[] =
    "Host services whose settings equal an earlier one's are shown in one line naming it";

const char* YesNo(bool value)
{
    return value ? "Yes" : "No";
}

const char* CodeSetName(int codeSet)
{
    switch (codeSet) {
    case 0:
        return "ASCII";
    case 1:
        return "EBCDIC";
    default:
        return "";
    }
}

const char* UndeliverableName(int action)
{
    switch (action) {
    case 0:
        return "Abort Session";
    case 1:
        return "Discard data";
    default:
        return "Retain data";
    }
}

class SummaryWriter {
public:
    // hosts, when given, are the host services' records as read from the store.
    SummaryWriter(CPropertyStore& store, IApplicationLog& log, const std::vector<HostServiceSettings>* hosts)
        : m_store(store), m_log(log), m_hosts(hosts)
    {
    }

    void Write();

private:
    std::string Text(const char* key)
    {
        char text[kValueSize];
        m_store.GetString(key, text, sizeof text);
        return text;
    }
    int Int(const char* key, int defaultValue = 0) { return m_store.GetInt(key, defaultValue); }
    static std::string Duration(int seconds)
    {
        char text[80];
        return FormatDuration(seconds, text, sizeof text);
    }
    // "label:", cut to kMaxPrefixLength characters (as the formatter would).
    static std::string Prefix(const std::string& label)
    {
        std::string prefix = label.substr(0, std::min(label.find('\0'), kMaxPrefixLength));
        if (prefix.size() < kMaxPrefixLength)
            prefix += ':';
        return prefix;
    }
    // A port that was never stored shows as nothing.
    static std::string PortText(const std::optional<int>& port) { return port ? std::to_string(*port) : ""; }

    void WriteProxyService(int i);
    void WriteHostServices(int count);
    void WriteHostService(int i, std::unordered_map<std::string, std::string>* firstWithSettings);
    void WriteTable(int i);
    void WriteMap(const std::string& heading, const char* mappingsKey, int i);

    CPropertyStore& m_store;
    IApplicationLog& m_log;
    const std::vector<HostServiceSettings>* m_hosts;
};

void SummaryWriter::Write()
{
    m_log.Log(LOG_INFO, "***** Configuration data summary *****");
    m_log.Log(LOG_INFO, "Log level: %s", LogLevelName(Int(kLogLevelFromCfg, LOG_INFO)));
    const WebServerSettings web = ReadWebServerSettings(m_store);
    m_log.Log(LOG_INFO, "HTTP server: %s, SSL: %s", web.address.c_str(), YesNo(web.ssl != 0));
    if (web.requestPool != 0)
        m_log.Log(LOG_INFO, "HTTP server: Request thread pool size: %d", web.requestPool);

    int proxies = Int(kProxyCount);
    m_log.Log(LOG_INFO, "Configured proxy services: %d", proxies);
    for (int i = 0; i < proxies; ++i)
        WriteProxyService(i);

    WriteHostServices(Int(kHostCount));

    int tables = Int(kXlateCount);
    for (int i = 0; i < tables; ++i)
        WriteTable(i);
    m_log.Log(LOG_INFO, "***** Configuration data summary end *****");
}

void SummaryWriter::WriteProxyService(int i)
{
    const ProxyServiceSettings proxy = ReadProxyServiceSettings(m_store, i);
    std::string prefix = Prefix(proxy.label);
    const char* p = prefix.c_str();
    m_log.Log(LOG_INFO, "%s Proxy address: %s:%s", p, proxy.address.c_str(), PortText(proxy.port).c_str());
    m_log.Log(LOG_INFO, "%s Host services: %s", p, proxy.hostServices.c_str());
    if (proxy.unrestricted != 0)
        m_log.Log(LOG_INFO, "%s Unrestricted Mode: Yes", p);
    m_log.Log(LOG_INFO, "%s Timeout for inactive client connection: %s", p, Duration(proxy.timeout).c_str());
    // Shown only when configured; the proxy engine has its own default.
    if (proxy.writeTimeout && *proxy.writeTimeout >= 0) {
        int seconds = *proxy.writeTimeout;
        m_log.Log(LOG_INFO, "%s Write timeout for client connection: %s", p,
                  seconds == 0 ? "Never" : Duration(seconds).c_str());
    }
    if (proxy.sendBuffer && *proxy.sendBuffer >= 0) {
        if (*proxy.sendBuffer == 0)
            m_log.Log(LOG_INFO, "%s Send buffer for client connection: No limit", p);
        else
            m_log.Log(LOG_INFO, "%s Send buffer for client connection: %d bytes", p, *proxy.sendBuffer);
    }
    m_log.Log(LOG_INFO, "%s Testmode flag: %s", p, YesNo(proxy.testMode == 1));
    m_log.Log(LOG_INFO, "%s Clients are using SSL protocol: %s", p, YesNo(proxy.ssl != 0));
    m_log.Log(LOG_INFO, "%s Clients are using custom encryption: %s", p, YesNo(proxy.encryption != 0));
    m_log.Log(LOG_INFO, "%s Clients are selecting host service: %s", p, YesNo(proxy.hostSelection != 0));
}

void SummaryWriter::WriteHostServices(int count)
{
    m_log.Log(LOG_INFO, "Configured host services: %d", count);
    std::unordered_map<std::string, std::string> firstWithSettings;
    bool condensed = count > kFullSummaryHosts;
    if (condensed)
        m_log.Log(LOG_INFO, "%s", kCondensedNote);
    for (int i = 0; i < count; ++i)
        WriteHostService(i, condensed ? &firstWithSettings : nullptr);
}

// What a host service's lines after its address show, as one text: equal
// texts give equal lines (the numbers are compared as stored, which is
// stricter than their names).
std::string ShownSettings(const HostServiceSettings& host)
{
    std::string shown;
    bool ssh = host.ssh != 0;
    for (int value : {ssh ? 1 : 0, ssh && host.sshVerify != 0 ? 1 : 0, host.timeout, host.reconnectBufferSize,
                      host.stationIdBufferLength, host.codeSet, host.undeliverable}) {
        shown += std::to_string(value);
        shown += ',';
    }
    for (const std::string* text : {&host.reconnect, &host.stationIdTemplate, &host.fromHostTable, &host.toHostTable}) {
        shown += std::to_string(text->size());
        shown += ':';
        shown += *text;
    }
    return shown;
}

// firstWithSettings, when given, maps what a host service shows after its
// address to the label of the first host service that showed it; a later one
// that would show the same is shown in one line naming that one.
void SummaryWriter::WriteHostService(int i, std::unordered_map<std::string, std::string>* firstWithSettings)
{
    const bool given = m_hosts && static_cast<size_t>(i) < m_hosts->size();
    HostServiceSettings read;
    if (!given)
        read = ReadHostServiceSettings(m_store, i);
    const HostServiceSettings& host = given ? (*m_hosts)[i] : read;
    std::string prefix = Prefix(host.label);
    const char* p = prefix.c_str();
    const char* ip = host.address.c_str();
    std::string port = PortText(host.port);
    const char* resolved = host.ipResolve != 0 ? " (to be resolved)" : "";
    if (firstWithSettings) {
        auto [first, isNew] = firstWithSettings->emplace(ShownSettings(host), host.label);
        if (!isNew) {
            m_log.Log(LOG_INFO, "%s Host address: %s:%s%s, other settings as %s", p, ip, port.c_str(), resolved,
                      first->second.c_str());
            return;
        }
    }
    m_log.Log(LOG_INFO, "%s Host address: %s:%s%s", p, ip, port.c_str(), resolved);
    bool ssh = host.ssh != 0;
    m_log.Log(LOG_INFO, "%s Hosts are using SSH protocol: %s", p, YesNo(ssh));
    if (ssh)
        m_log.Log(LOG_INFO, "%s Hosts are verifying SSH host keys: %s", p, YesNo(host.sshVerify != 0));
    m_log.Log(LOG_INFO, "%s Timeout for inactive host connection: %s", p, Duration(host.timeout).c_str());
    m_log.Log(LOG_INFO, "%s Reconnect string: '%s'", p, host.reconnect.c_str());
    if (host.reconnectBufferSize != 0)
        m_log.Log(LOG_INFO, "%s Reconnect buffer size: %d Byte(s)", p, host.reconnectBufferSize);
    m_log.Log(LOG_INFO, "%s Station ID template: '%s'", p, host.stationIdTemplate.c_str());
    if (host.stationIdBufferLength != 0)
        m_log.Log(LOG_INFO, "%s Station ID buffer length: %d", p, host.stationIdBufferLength);
    m_log.Log(LOG_INFO, "%s Transmission protocol code set: %s", p, CodeSetName(host.codeSet));
    m_log.Log(LOG_INFO, "%s Undeliverable host data action flag: %s", p, UndeliverableName(host.undeliverable));
    m_log.Log(LOG_INFO, "%s Translation table for traffic from host: '%s'", p, host.fromHostTable.c_str());
    m_log.Log(LOG_INFO, "%s Translation table for traffic to host: '%s'", p, host.toHostTable.c_str());
}

void SummaryWriter::WriteTable(int i)
{
    std::string name = Text(PropertyKey(kXlateName, i));
    WriteMap(name + ": Translation table (ASCII)", kXlateAsciiMappings, i);
    WriteMap(name + ": Translation table (EBCDIC)", kXlateEbcdicMappings, i);
}

// Lists the entries of one map that differ from identity, as "byte=mapped;".
void SummaryWriter::WriteMap(const std::string& heading, const char* mappingsKey, int i)
{
    char mappings[kMappingsSize];
    m_store.GetString(PropertyKey(mappingsKey, i), mappings, sizeof mappings);
    char* fields[kXlateMapSize + 1];
    int count = kXlateMapSize + 1;
    SplitBySemicolon(mappings, fields, &count);
    std::string list;
    for (int byte = 0; byte < count; ++byte) {
        long mapped = strtol(fields[byte], nullptr, 10);
        if (mapped != byte)
            list += std::to_string(byte) + "=" + std::to_string(mapped) + ";";
    }
    m_log.Log(LOG_INFO, "%s %s", heading.substr(0, kMaxPrefixLength).c_str(), list.c_str());
}

}  // namespace

bool ConfigSummaryWanted(IApplicationLog* log)
{
    return log && log->CurrentLogLevel() >= LOG_INFO;
}

void PrintConfigSummary(CPropertyStore& store, IApplicationLog* log)
{
    // Not read at all when the log would drop every line (a check before a
    // restart or from the web editor while the level is below INFO).
    if (ConfigSummaryWanted(log))
        SummaryWriter(store, *log, nullptr).Write();
}

void PrintConfigSummary(CPropertyStore& store, IApplicationLog* log, const std::vector<HostServiceSettings>& hosts)
{
    if (ConfigSummaryWanted(log))
        SummaryWriter(store, *log, &hosts).Write();
}
