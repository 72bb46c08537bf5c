#include "config/ConfigValidation.h"

#include <cstring>
#include <string>
#include <vector>

#include "config/ConfigKeys.h"
#include "config/ConfigRecords.h"
#include "config/ErrorList.h"
#include "runtime/PropertyStore.h"

using namespace config_keys;

namespace {

// Values checked here are single tokens, so they never exceed a token's length.
constexpr unsigned kValueSize = 1024;

std::string GetText(CPropertyStore& store, const char* key)
{
    char text[kValueSize];
    store.GetString(key, text, sizeof text);
    return text;
}

struct ProxyRecord {
    std::string label;
    std::string port;
    std::string address;
    int hostSelection;
    int unrestricted;
    int line;
    std::vector<std::string> hostLabels;
};

ProxyRecord ReadProxyRecord(CPropertyStore& store, int i)
{
    ProxyRecord proxy;
    proxy.label = GetText(store, PropertyKey(kProxyLabel, i));
    proxy.port = GetText(store, PropertyKey(kProxyPort, i));
    proxy.address = GetText(store, PropertyKey(kProxyIp, i));
    proxy.hostSelection = store.GetInt(PropertyKey(kProxyHostSelection, i), 1);
    proxy.unrestricted = store.GetInt(PropertyKey(kProxyUnrestrictedMode, i), 0);
    proxy.line = store.GetInt(PropertyKey(kProxyLabelLine, i), 0);
    int count = store.GetInt(PropertyKey(kProxyHostServiceCount, i), 0);
    for (int k = 0; k < count; ++k)
        proxy.hostLabels.push_back(GetText(store, PropertyKey(kProxyHostServiceLabel, i, k)));
    return proxy;
}

// Steps 4 and 5 of the proxy check: the proxy's own server labels.
void CheckProxyHostLabels(CPropertyStore& store, const ProxyRecord& proxy, CErrorList& errors)
{
    const char* label = proxy.label.c_str();
    size_t count = proxy.hostLabels.size();
    if (count == 0)
        errors.Add(proxy.line, "Error: Proxy '%s' has no host services configured", label);
    if (count > 1 && !proxy.hostSelection)
        errors.Add(proxy.line, "Error: Proxy '%s' has host selection turned OFF but more than one host service", label);
    if (count > 1 && proxy.unrestricted)
        errors.Add(proxy.line,
                   "Error: Proxy '%s' has an incompatible mix of host services configured ('*' and others)", label);
    for (size_t k = 0; k < count; ++k) {
        const char* hostLabel = proxy.hostLabels[k].c_str();
        if (!proxy.unrestricted && !HostServiceLabelExists(store, hostLabel))
            errors.Add(proxy.line, "Error: Proxy '%s' host service '%s' not found", label, hostLabel);
        for (size_t l = 0; l < count; ++l)
            if (l != k && proxy.hostLabels[l] == proxy.hostLabels[k])
                errors.Add(proxy.line, "Error: Proxy '%s' duplicate host service '%s'", label, hostLabel);
    }
}

}  // namespace

int ValidateHostXlateTables(CPropertyStore& store, CErrorList& errors)
{
    static const struct {
        const char* key;
        const char* keyword;
    } kDirections[] = {{kHostXlateFromHost, "translate-fromhost"}, {kHostXlateToHost, "translate-tohost"}};

    int before = errors.Count();
    int count = store.GetInt(kHostCount, 0);
    for (int i = 0; i < count; ++i) {
        std::string label = GetText(store, PropertyKey(kHostLabel, i));
        int line = store.GetInt(PropertyKey(kHostLabelLine, i), 0);
        for (const auto& direction : kDirections) {
            std::string name = GetText(store, PropertyKey(direction.key, i));
            if (!name.empty() && FindXlateTableIndex(store, name.c_str()) < 0)
                errors.Add(line, "Error: Host service '%s' %s table '%s' not found", label.c_str(), direction.keyword,
                           name.c_str());
        }
    }
    return errors.Count() == before ? 1 : 0;
}

int ValidateHostServices(CPropertyStore& store, CErrorList& errors)
{
    int before = errors.Count();
    int count = store.GetInt(kHostCount, 0);
    std::vector<std::string> labels;
    std::vector<int> lines;
    for (int i = 0; i < count; ++i) {
        labels.push_back(GetText(store, PropertyKey(kHostLabel, i)));
        lines.push_back(store.GetInt(PropertyKey(kHostLabelLine, i), 0));
    }
    for (int i = 0; i < count; ++i) {
        if (GetText(store, PropertyKey(kHostIp, i)).empty())
            errors.Add(lines[i], "Error: Host service '%s' has no connect address configured", labels[i].c_str());
        for (int j = 0; j < count; ++j)
            if (j != i && labels[j] == labels[i])
                errors.Add(lines[j], "Error: Host Service '%s' is a duplicate", labels[i].c_str());
    }
    return errors.Count() == before ? 1 : 0;
}

int ValidateProxyServices(CPropertyStore& store, CErrorList& errors)
{
    int before = errors.Count();
    int count = store.GetInt(kProxyCount, 0);
    std::vector<ProxyRecord> proxies;
    for (int i = 0; i < count; ++i)
        proxies.push_back(ReadProxyRecord(store, i));

    for (int i = 0; i < count; ++i) {
        const ProxyRecord& proxy = proxies[i];
        const char* label = proxy.label.c_str();
        if (proxy.address.empty())
            errors.Add(proxy.line, "Error: Proxy '%s' has no listen address configured", label);
        if (!proxy.hostSelection && proxy.unrestricted)
            errors.Add(proxy.line, "Error: Proxy '%s' unrestricted mode requires host selection", label);
        for (int j = 0; j < count; ++j) {
            if (j == i)
                continue;
            const ProxyRecord& other = proxies[j];
            if (other.label == proxy.label)
                errors.Add(other.line, "Error: Duplicate proxy service label '%s'", label);
            if (other.port == proxy.port && other.address == proxy.address)
                errors.Add(other.line, "Error: Duplicate proxy service address '%s:%s' for proxies '%s' and '%s'",
                           proxy.address.c_str(), proxy.port.c_str(), label, other.label.c_str());
        }
        CheckProxyHostLabels(store, proxy, errors);
    }
    return errors.Count() == before ? 1 : 0;
}
