/*
 * Checks the stored host and proxy service settings against one another and adds a message for
 * each conflict to the caller's error list. Each check builds its label indexes over the complete
 * set of records before it examines them one by one, so a statement may refer to, or clash with,
 * one that comes later. The forms that take only the store read what they need and hand it to the
 * same code as the forms that take records. Success means that the error count did not rise during
 * the check, not that the list is empty.
 */
#include "config/ConfigValidation.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/ConfigKeys.h"
#include "config/ConfigLabelIndex.h"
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

// A proxy service's listen address as one key: no port and port 0 differ.
std::string ListenKey(const ProxyServiceSettings& proxy)
{
    // The first line feed ends the port, since no number's text contains one. Port 1 with address
    // "2x" and port 12 with address "x" therefore stay apart, and a missing port gives a key that
    // starts with the line feed.
    return (proxy.port ? std::to_string(*proxy.port) : std::string()) + '\n' + proxy.address;
}

// Steps 4 and 5 of the proxy check: the proxy's own server labels.
void CheckProxyHostLabels(const ConfigLabelIndex& hostLabels, const ProxyServiceSettings& proxy, CErrorList& errors)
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
    // Each label is reported once for every other place it takes in the list.
    std::unordered_map<std::string, int> uses;
    // The tally has to be complete before the next loop, because the first place of a label
    // already reports all its later ones.
    for (const std::string& hostLabel : proxy.hostServiceLabels)
        ++uses[hostLabel];
    for (const std::string& hostLabel : proxy.hostServiceLabels) {
        // With unrestricted set the lookup is skipped, so the entries of the list need not name a
        // host service.
        if (!proxy.unrestricted && !hostLabels.Contains(hostLabel))
            errors.Add(proxy.labelLine, "Error: Proxy '%s' host service '%s' not found", label, hostLabel.c_str());
        // A label used once gives no message here. One used three times gives two at each of its
        // three places, six in all.
        for (int others = uses[hostLabel] - 1; others > 0; --others)
            errors.Add(proxy.labelLine, "Error: Proxy '%s' duplicate host service '%s'", label, hostLabel.c_str());
    }
}

// Every proxy service against the others and against the host services' labels.
int CheckProxyServices(CPropertyStore& store, const ConfigLabelIndex& hostLabels, CErrorList& errors)
{
    // Errors that were in the list beforehand must not fail this check, so only the growth of the
    // count matters. The count also rises for errors past the kept entries, so a full list still
    // shows the failure.
    int before = errors.Count();
    int count = store.GetInt(kProxyCount, 0);
    std::vector<ProxyServiceSettings> proxies;
    ConfigLabelIndex labels;
    ConfigLabelIndex listenAddresses;
    // Both indexes store i, the position in proxies, so the numbers they return can be used as
    // subscripts below. This pass must finish before the comparison starts, or proxy 0 would not
    // find its later duplicates.
    for (int i = 0; i < count; ++i) {
        proxies.push_back(ReadProxyServiceSettings(store, i));
        labels.Add(proxies[i].label, i);
        listenAddresses.Add(ListenKey(proxies[i]), i);
    }

    for (int i = 0; i < count; ++i) {
        const ProxyServiceSettings& proxy = proxies[i];
        const char* label = proxy.label.c_str();
        if (proxy.address.empty())
            errors.Add(proxy.labelLine, "Error: Proxy '%s' has no listen address configured", label);
        if (!proxy.hostSelection && proxy.unrestricted)
            errors.Add(proxy.labelLine, "Error: Proxy '%s' unrestricted mode requires host selection", label);
        // The other proxy services that share the label or the address, in
        // index order; one that shares both gets the label's message first.
        const std::vector<int>& sameLabel = labels.Indexes(proxy.label);
        const std::vector<int>& sameAddress = listenAddresses.Indexes(ListenKey(proxy));
        auto nextLabel = sameLabel.begin();
        auto nextAddress = sameAddress.begin();
        // Merges the two index lists, which relies on both being in ascending order. With label
        // matches {0, 2} and address matches {0, 1, 2}, j takes the values 0, 1 and 2; for proxy 0
        // the first is skipped, 1 gets the address message and 2 gets both.
        while (nextLabel != sameLabel.end() || nextAddress != sameAddress.end()) {
            // A list that has reached its end is not dereferenced; the other one alone then
            // supplies the index.
            int j = nextLabel == sameLabel.end()        ? *nextAddress
                    : nextAddress == sameAddress.end() ? *nextLabel
                                                       : std::min(*nextLabel, *nextAddress);
            bool labelMatches = nextLabel != sameLabel.end() && *nextLabel == j;
            bool addressMatches = nextAddress != sameAddress.end() && *nextAddress == j;
            // Both iterators advance when both stand on j, so a proxy that shares label and
            // address is handled in one round.
            nextLabel += labelMatches ? 1 : 0;
            nextAddress += addressMatches ? 1 : 0;
            // The proxy's own index is in the lists too. It is skipped only after the iterators
            // have moved on, otherwise the loop would not end.
            if (j == i)
                continue;
            const ProxyServiceSettings& other = proxies[j];
            // The message carries the other proxy's line. As every proxy takes its turn as i, a
            // clashing pair is reported twice, once on each of the two lines.
            if (labelMatches)
                errors.Add(other.labelLine, "Error: Duplicate proxy service label '%s'", label);
            if (addressMatches)
                errors.Add(other.labelLine, "Error: Duplicate proxy service address '%s:%s' for proxies '%s' and '%s'",
                           proxy.address.c_str(), PortText(proxy.port).c_str(), label, other.label.c_str());
        }
        CheckProxyHostLabels(hostLabels, proxy, errors);
    }
    return errors.Count() == before ? 1 : 0;
}

// Maps each label to its positions in the vector, so an index found here is a subscript of hosts.
ConfigLabelIndex LabelIndex(const std::vector<HostServiceSettings>& hosts)
{
    ConfigLabelIndex labels;
    int count = static_cast<int>(hosts.size());
    for (int i = 0; i < count; ++i)
        labels.Add(hosts[i].label, i);
    return labels;
}

}  // namespace

int ValidateHostXlateTables(CPropertyStore& store, CErrorList& errors)
{
    return ValidateHostXlateTables(store, ReadAllHostServiceSettings(store), errors);
}

int ValidateHostXlateTables(CPropertyStore& store, const std::vector<HostServiceSettings>& hosts, CErrorList& errors)
{
    int before = errors.Count();
    const ConfigLabelIndex tables = ConfigLabelIndex::FromStore(store, kXlateCount, kXlateName);
    for (const HostServiceSettings& host : hosts) {
        // The name is held by reference to the host record, which outlives this array, so no text
        // is copied.
        const struct {
            const std::string& name;
            const char* keyword;
        } directions[] = {{host.fromHostTable, "translate-fromhost"}, {host.toHostTable, "translate-tohost"}};
        for (const auto& direction : directions) {
            const std::string& name = direction.name;
            // An empty name means that no table was configured for this direction, which is
            // allowed.
            if (!name.empty() && !tables.Contains(name))
                errors.Add(host.labelLine, "Error: Host service '%s' %s table '%s' not found", host.label.c_str(),
                           direction.keyword, name.c_str());
        }
    }
    return errors.Count() == before ? 1 : 0;
}

int ValidateHostServices(CPropertyStore& store, CErrorList& errors)
{
    return ValidateHostServices(ReadAllHostServiceSettings(store), errors);
}

int ValidateHostServices(const std::vector<HostServiceSettings>& hosts, CErrorList& errors)
{
    int before = errors.Count();
    const ConfigLabelIndex labels = LabelIndex(hosts);
    int count = static_cast<int>(hosts.size());
    for (int i = 0; i < count; ++i) {
        const std::string& label = hosts[i].label;
        if (hosts[i].address.empty())
            errors.Add(hosts[i].labelLine, "Error: Host service '%s' has no connect address configured", label.c_str());
        // The index lists every host with this label, including host i itself, which is left out.
        // Three hosts with one label give six messages, two on each statement's line.
        for (int j : labels.Indexes(label))
            if (j != i)
                errors.Add(hosts[j].labelLine, "Error: Host Service '%s' is a duplicate", label.c_str());
    }
    return errors.Count() == before ? 1 : 0;
}

int ValidateProxyServices(CPropertyStore& store, CErrorList& errors)
{
    // Only the host labels are needed here, so they are indexed straight from the store without
    // reading whole host records.
    return CheckProxyServices(store, ConfigLabelIndex::FromStore(store, kHostCount, kHostLabel), errors);
}

int ValidateProxyServices(CPropertyStore& store, const std::vector<HostServiceSettings>& hosts, CErrorList& errors)
{
    return CheckProxyServices(store, LabelIndex(hosts), errors);
}
