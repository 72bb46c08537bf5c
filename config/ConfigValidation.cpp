#include "config/ConfigValidation.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "config/ConfigKeys.h"
#include "config/ConfigRecords.h"
#include "config/ErrorList.h"
#include "config/ServiceSettings.h"
#include "runtime/PropertyStore.h"

using namespace config_keys;

namespace {

// The port as text for the messages; nothing when none was stored.
std::string PortText(const std::optional<int>& port)
{
    return port ? std::to_string(*port) : "";
}

// Steps 4 and 5 of the proxy check: the proxy's own server labels.
void CheckProxyHostLabels(CPropertyStore& store, const ProxyServiceSettings& proxy, CErrorList& errors)
{
    const char* label = proxy.label.c_str();
    size_t count = proxy.hostServiceLabels.size();
    if (count == 0)
        errors.Add(proxy.labelLine, "Error: Proxy '%s' has no host services configured", label);
    if (count > 1 && !proxy.hostSelection)
        errors.Add(proxy.labelLine, "Error: Proxy '%s' has host selection turned OFF but more than one host service",
                   label);
    if (count > 1 && proxy.unrestricted)
        errors.Add(proxy.labelLine,
                   "Error: Proxy '%s' has an incompatible mix of host services configured ('*' and others)", label);
    for (size_t k = 0; k < count; ++k) {
        const char* hostLabel = proxy.hostServiceLabels[k].c_str();
        if (!proxy.unrestricted && !HostServiceLabelExists(store, hostLabel))
            errors.Add(proxy.labelLine, "Error: Proxy '%s' host service '%s' not found", label, hostLabel);
        for (size_t l = 0; l < count; ++l)
            if (l != k && proxy.hostServiceLabels[l] == proxy.hostServiceLabels[k])
                errors.Add(proxy.labelLine, "Error: Proxy '%s' duplicate host service '%s'", label, hostLabel);
    }
}

}  // namespace

int ValidateHostXlateTables(CPropertyStore& store, CErrorList& errors)
{
    int before = errors.Count();
    int count = store.GetInt(kHostCount, 0);
    for (int i = 0; i < count; ++i) {
        const HostServiceSettings host = ReadHostServiceSettings(store, i);
        const struct {
            const std::string& name;
            const char* keyword;
        } directions[] = {{host.fromHostTable, "translate-fromhost"}, {host.toHostTable, "translate-tohost"}};
        for (const auto& direction : directions) {
            const std::string& name = direction.name;
            if (!name.empty() && FindXlateTableIndex(store, name.c_str()) < 0)
                errors.Add(host.labelLine, "Error: Host service '%s' %s table '%s' not found", host.label.c_str(),
                           direction.keyword, name.c_str());
        }
    }
    return errors.Count() == before ? 1 : 0;
}

int ValidateHostServices(CPropertyStore& store, CErrorList& errors)
{
    int before = errors.Count();
    int count = store.GetInt(kHostCount, 0);
    std::vector<HostServiceSettings> hosts;
    for (int i = 0; i < count; ++i)
        hosts.push_back(ReadHostServiceSettings(store, i));
    for (int i = 0; i < count; ++i) {
        const std::string& label = hosts[i].label;
        if (hosts[i].address.empty())
            errors.Add(hosts[i].labelLine, "Error: Host service '%s' has no connect address configured", label.c_str());
        for (int j = 0; j < count; ++j)
            if (j != i && hosts[j].label == label)
                errors.Add(hosts[j].labelLine, "Error: Host Service '%s' is a duplicate", label.c_str());
    }
    return errors.Count() == before ? 1 : 0;
}

int ValidateProxyServices(CPropertyStore& store, CErrorList& errors)
{
    int before = errors.Count();
    int count = store.GetInt(kProxyCount, 0);
    std::vector<ProxyServiceSettings> proxies;
    for (int i = 0; i < count; ++i)
        proxies.push_back(ReadProxyServiceSettings(store, i));

    for (int i = 0; i < count; ++i) {
        const ProxyServiceSettings& proxy = proxies[i];
        const char* label = proxy.label.c_str();
        if (proxy.address.empty())
            errors.Add(proxy.labelLine, "Error: Proxy '%s' has no listen address configured", label);
        if (!proxy.hostSelection && proxy.unrestricted)
            errors.Add(proxy.labelLine, "Error: Proxy '%s' unrestricted mode requires host selection", label);
        for (int j = 0; j < count; ++j) {
            if (j == i)
                continue;
            const ProxyServiceSettings& other = proxies[j];
            if (other.label == proxy.label)
                errors.Add(other.labelLine, "Error: Duplicate proxy service label '%s'", label);
            if (other.port == proxy.port && other.address == proxy.address)
                errors.Add(other.labelLine, "Error: Duplicate proxy service address '%s:%s' for proxies '%s' and '%s'",
                           proxy.address.c_str(), PortText(proxy.port).c_str(), label, other.label.c_str());
        }
        CheckProxyHostLabels(store, proxy, errors);
    }
    return errors.Count() == before ? 1 : 0;
}
