#include "config/ServiceSettings.h"

#include <algorithm>

#include "config/ConfigKeys.h"
#include "runtime/PropertyStore.h"

using namespace config_keys;

std::string ReadSettingText(CPropertyStore& store, const char* key)
{
    char text[kSettingsTextSize];
    store.GetString(key, text, sizeof text);
    return text;
}

namespace {

std::string ReadText(CPropertyStore& store, const char* key)
{
    return ReadSettingText(store, key);
}

// A number whose absence means something of its own.
std::optional<int> ReadOptionalInt(CPropertyStore& store, const char* key)
{
    char probe[1];
    if (store.GetString(key, probe, sizeof probe) < 0)
        return std::nullopt;
    return store.GetInt(key, 0);
}

}  // namespace

HostServiceSettings ReadHostServiceSettings(CPropertyStore& store, int index)
{
    HostServiceSettings s;
    const int n = index;
    s.label = ReadText(store, PropertyKey(kHostLabel, n));
    s.labelLine = store.GetInt(PropertyKey(kHostLabelLine, n), s.labelLine);
    s.address = ReadText(store, PropertyKey(kHostIp, n));
    s.port = ReadOptionalInt(store, PropertyKey(kHostPort, n));
    s.ipResolve = store.GetInt(PropertyKey(kHostIpResolve, n), s.ipResolve);
    s.timeout = store.GetInt(PropertyKey(kHostTimeout, n), s.timeout);
    s.codeSet = store.GetInt(PropertyKey(kHostCodeSet, n), s.codeSet);
    s.undeliverable = store.GetInt(PropertyKey(kHostUndeliverable, n), s.undeliverable);
    s.ssh = store.GetInt(PropertyKey(kHostSsh, n), s.ssh);
    s.sshVerify = store.GetInt(PropertyKey(kHostSshVerify, n), s.sshVerify);
    s.reconnect = ReadText(store, PropertyKey(kHostReconnect, n));
    s.reconnectBufferSize = store.GetInt(PropertyKey(kHostReconnectBuffer, n), s.reconnectBufferSize);
    s.stationIdTemplate = ReadText(store, PropertyKey(kHostStationIdTemplate, n));
    s.stationIdBufferLength = store.GetInt(PropertyKey(kHostStationIdBufferLength, n), s.stationIdBufferLength);
    s.fromHostTable = ReadText(store, PropertyKey(kHostXlateFromHost, n));
    s.toHostTable = ReadText(store, PropertyKey(kHostXlateToHost, n));
    return s;
}

namespace {

template <class ReadOne>
std::vector<HostServiceSettings> ReadEveryHostService(CPropertyStore& store, ReadOne readOne)
{
    int count = store.GetInt(kHostCount, 0);
    std::vector<HostServiceSettings> hosts;
    hosts.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i)
        hosts.push_back(readOne(store, i));
    return hosts;
}

}  // namespace

std::vector<HostServiceSettings> ReadAllHostServiceSettings(CPropertyStore& store)
{
    return ReadEveryHostService(store, ReadHostServiceSettings);
}

std::vector<HostServiceSettings> ReadCheckedHostServiceSettings(CPropertyStore& store)
{
    return ReadEveryHostService(store, [](CPropertyStore& s, int n) {
        HostServiceSettings host;
        host.label = ReadText(s, PropertyKey(kHostLabel, n));
        host.labelLine = s.GetInt(PropertyKey(kHostLabelLine, n), host.labelLine);
        host.address = ReadText(s, PropertyKey(kHostIp, n));
        host.fromHostTable = ReadText(s, PropertyKey(kHostXlateFromHost, n));
        host.toHostTable = ReadText(s, PropertyKey(kHostXlateToHost, n));
        return host;
    });
}

ProxyServiceSettings ReadProxyServiceSettings(CPropertyStore& store, int index)
{
    ProxyServiceSettings s;
    const int n = index;
    s.label = ReadText(store, PropertyKey(kProxyLabel, n));
    s.labelLine = store.GetInt(PropertyKey(kProxyLabelLine, n), s.labelLine);
    s.address = ReadText(store, PropertyKey(kProxyIp, n));
    s.port = ReadOptionalInt(store, PropertyKey(kProxyPort, n));
    s.timeout = store.GetInt(PropertyKey(kProxyTimeout, n), s.timeout);
    s.writeTimeout = ReadOptionalInt(store, PropertyKey(kProxyWriteTimeout, n));
    s.sendBuffer = ReadOptionalInt(store, PropertyKey(kProxySendBuffer, n));
    s.testMode = store.GetInt(PropertyKey(kProxyTestMode, n), s.testMode);
    s.ssl = store.GetInt(PropertyKey(kProxySsl, n), s.ssl);
    s.encryption = store.GetInt(PropertyKey(kProxyEncryption, n), s.encryption);
    s.hostSelection = store.GetInt(PropertyKey(kProxyHostSelection, n), s.hostSelection);
    s.unrestricted = store.GetInt(PropertyKey(kProxyUnrestrictedMode, n), s.unrestricted);
    int count = store.GetInt(PropertyKey(kProxyHostServiceCount, n), 0);
    char label[kSettingsTextSize];
    for (int k = 0; k < count; ++k)
        if (store.GetString(PropertyKey(kProxyHostServiceLabel, n, k), label, sizeof label) >= 0)
            s.hostServiceLabels.emplace_back(label);
    s.hostServices = ReadText(store, PropertyKey(kProxyHostServices, n));
    return s;
}

WebServerSettings ReadWebServerSettings(CPropertyStore& store)
{
    WebServerSettings s;
    s.address = ReadText(store, kWebAddr);
    s.ssl = store.GetInt(kWebSsl, s.ssl);
    s.requestPool = store.GetInt(kWebRequestPool, s.requestPool);
    s.maxConnections = store.GetInt(kWebMaxConnections, s.maxConnections);
    s.maxPerAddress = store.GetInt(kWebMaxPerAddress, s.maxPerAddress);
    return s;
}
