#include "config/ConfigSummary.h"

#include <cstdio>
#include <cstdlib>
#include <cstdarg>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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
    SummaryWriter(CPropertyStore& store, IApplicationLog& log) : m_store(store), m_log(log) {}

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
    static std::string Prefix(const std::string& label)
    {
        char prefix[kMaxPrefixLength + 1];
        snprintf(prefix, sizeof prefix, "%s:", label.c_str());
        return prefix;
    }
    // A port that was never stored shows as nothing.
    static std::string PortText(const std::optional<int>& port) { return port ? std::to_string(*port) : ""; }

    void WriteProxyService(int i);
    void WriteHostServices(int count);
    void WriteHostService(int i, std::unordered_map<std::string, std::string>* firstWithLines);
    void WriteTable(int i);
    void WriteMap(const std::string& heading, const char* mappingsKey, int i);

    CPropertyStore& m_store;
    IApplicationLog& m_log;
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
    std::unordered_map<std::string, std::string> firstWithLines;
    bool condensed = count > kFullSummaryHosts;
    if (condensed)
        m_log.Log(LOG_INFO, "%s", kCondensedNote);
    for (int i = 0; i < count; ++i)
        WriteHostService(i, condensed ? &firstWithLines : nullptr);
}

// The text of one summary line, never cut (the log cuts the whole line).
std::string LineText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string LineText(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    int length = vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

// firstWithLines, when given, maps the lines after the address to the label
// of the first host service that showed them; a later one with the same
// lines is shown in one line.
void SummaryWriter::WriteHostService(int i, std::unordered_map<std::string, std::string>* firstWithLines)
{
    const HostServiceSettings host = ReadHostServiceSettings(m_store, i);
    std::string prefix = Prefix(host.label);
    const char* p = prefix.c_str();
    const char* ip = host.address.c_str();
    std::string port = PortText(host.port);
    const char* resolved = host.ipResolve != 0 ? " (to be resolved)" : "";
    bool ssh = host.ssh != 0;
    std::vector<std::string> lines;
    lines.push_back(LineText("Hosts are using SSH protocol: %s", YesNo(ssh)));
    if (ssh)
        lines.push_back(LineText("Hosts are verifying SSH host keys: %s", YesNo(host.sshVerify != 0)));
    lines.push_back(LineText("Timeout for inactive host connection: %s", Duration(host.timeout).c_str()));
    lines.push_back(LineText("Reconnect string: '%s'", host.reconnect.c_str()));
    if (host.reconnectBufferSize != 0)
        lines.push_back(LineText("Reconnect buffer size: %d Byte(s)", host.reconnectBufferSize));
    lines.push_back(LineText("Station ID template: '%s'", host.stationIdTemplate.c_str()));
    if (host.stationIdBufferLength != 0)
        lines.push_back(LineText("Station ID buffer length: %d", host.stationIdBufferLength));
    lines.push_back(LineText("Transmission protocol code set: %s", CodeSetName(host.codeSet)));
    lines.push_back(LineText("Undeliverable host data action flag: %s", UndeliverableName(host.undeliverable)));
    lines.push_back(LineText("Translation table for traffic from host: '%s'", host.fromHostTable.c_str()));
    lines.push_back(LineText("Translation table for traffic to host: '%s'", host.toHostTable.c_str()));

    if (firstWithLines) {
        std::string all;
        for (const std::string& line : lines)
            all += line + '\n';
        auto [first, isNew] = firstWithLines->emplace(std::move(all), host.label);
        if (!isNew) {
            m_log.Log(LOG_INFO, "%s Host address: %s:%s%s, other settings as %s", p, ip, port.c_str(), resolved,
                      first->second.c_str());
            return;
        }
    }
    m_log.Log(LOG_INFO, "%s Host address: %s:%s%s", p, ip, port.c_str(), resolved);
    for (const std::string& line : lines)
        m_log.Log(LOG_INFO, "%s %s", p, line.c_str());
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

void PrintConfigSummary(CPropertyStore& store, IApplicationLog* log)
{
    // Not read at all when the log would drop every line (a check before a
    // restart or from the web editor while the level is below INFO).
    if (!log || log->CurrentLogLevel() < LOG_INFO)
        return;
    SummaryWriter(store, *log).Write();
}
