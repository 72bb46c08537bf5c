/*
 * Builds the settings records of host services, proxy services and the web server from the
 * property store. A host record is filled in one pass: the store visits the keys under the
 * record's prefix in ascending order, and a table of readers in the same order is merged with that
 * walk. Proxy and web server records are read key by key instead. In both ways an absent number
 * leaves the member's starting value in place, so the defaults live in the record types alone.
 */
#include "config/ServiceSettings.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "config/ConfigKeys.h"
#include "runtime/PropertyStore.h"

using namespace config_keys;

// The buffer has no starting value, so the result relies on GetString leaving a terminated text in
// it, for an absent key too.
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
    // Only the sign of the result matters here: a negative one means that the key is absent. The
    // text itself is not used, so one byte is enough room.
    char probe[1];
    if (store.GetString(key, probe, sizeof probe) < 0)
        return std::nullopt;
    return store.GetInt(key, 0);
}

}  // namespace

namespace {

// Serves twice: as the format of the prefix handed to the store, and as the text that each key
// format in the table must begin with.
constexpr char kHostKeyPrefix[] = "Host.%d.";

// The name of a host service's key after its "Host.<index>." prefix.
constexpr const char* HostKeyName(const char* format)
{
    // The bound leaves out the terminator. A format shorter than the prefix differs at its own
    // terminator, so nothing is read past its end. In the constexpr table below, reaching the
    // throw stops the build.
    for (size_t i = 0; i + 1 < sizeof kHostKeyPrefix; ++i)
        if (format[i] != kHostKeyPrefix[i])
            throw "a host service key begins with Host.%d.";
    // The prefix has 8 characters and sizeof counts 9 with the terminator, so "Host.%d.abc" gives
    // "abc".
    return format + sizeof kHostKeyPrefix - 1;
}

// A text value as ReadSettingText gives it: cut to kSettingsTextSize - 1
// bytes and at the first NUL.
std::string TextValue(const char* value)
{
    // strnlen keeps the read within the limit even when the value is longer, and the cut matches
    // the one that ReadSettingText's buffer imposes.
    return std::string(value, strnlen(value, kSettingsTextSize - 1));
}

// One key of the record and what its value sets.
struct HostKeyReader {
    const char* name;
    // A plain function pointer; the lambdas in the table capture nothing, so they convert to it
    // and the table can be a compile-time constant.
    void (*take)(HostServiceSettings& host, const char* value);
};

// In ascending order of their names, the order in which the store visits them.
constexpr HostKeyReader kHostKeyReaders[] = {
    {HostKeyName(kHostCodeSet), [](HostServiceSettings& h, const char* v) { h.codeSet = PropertyValueAsInt(v); }},
    {HostKeyName(kHostIp), [](HostServiceSettings& h, const char* v) { h.address = TextValue(v); }},
    {HostKeyName(kHostIpResolve), [](HostServiceSettings& h, const char* v) { h.ipResolve = PropertyValueAsInt(v); }},
    {HostKeyName(kHostLabel), [](HostServiceSettings& h, const char* v) { h.label = TextValue(v); }},
    {HostKeyName(kHostLabelLine), [](HostServiceSettings& h, const char* v) { h.labelLine = PropertyValueAsInt(v); }},
    {HostKeyName(kHostPort), [](HostServiceSettings& h, const char* v) { h.port = PropertyValueAsInt(v); }},
    {HostKeyName(kHostReconnect), [](HostServiceSettings& h, const char* v) { h.reconnect = TextValue(v); }},
    {HostKeyName(kHostReconnectBuffer),
     [](HostServiceSettings& h, const char* v) { h.reconnectBufferSize = PropertyValueAsInt(v); }},
    {HostKeyName(kHostSsh), [](HostServiceSettings& h, const char* v) { h.ssh = PropertyValueAsInt(v); }},
    {HostKeyName(kHostSshVerify), [](HostServiceSettings& h, const char* v) { h.sshVerify = PropertyValueAsInt(v); }},
    {HostKeyName(kHostStationIdBufferLength),
     [](HostServiceSettings& h, const char* v) { h.stationIdBufferLength = PropertyValueAsInt(v); }},
    {HostKeyName(kHostStationIdTemplate),
     [](HostServiceSettings& h, const char* v) { h.stationIdTemplate = TextValue(v); }},
    {HostKeyName(kHostTimeout), [](HostServiceSettings& h, const char* v) { h.timeout = PropertyValueAsInt(v); }},
    {HostKeyName(kHostUndeliverable),
     [](HostServiceSettings& h, const char* v) { h.undeliverable = PropertyValueAsInt(v); }},
    {HostKeyName(kHostXlateFromHost), [](HostServiceSettings& h, const char* v) { h.fromHostTable = TextValue(v); }},
    {HostKeyName(kHostXlateToHost), [](HostServiceSettings& h, const char* v) { h.toHostTable = TextValue(v); }},
};

// Byte-wise, as the store orders its keys.
constexpr bool NamesAscend()
{
    // Comparing neighbours is enough to prove the whole table ascending.
    for (size_t k = 1; k < std::size(kHostKeyReaders); ++k) {
        const char* a = kHostKeyReaders[k - 1].name;
        const char* b = kHostKeyReaders[k].name;
        while (*a && *a == *b)
            ++a, ++b;
        // Equal names both end at the terminator and fail here, so a duplicate is refused as well.
        // A name that is a prefix of the next one passes, since its terminator is the smaller
        // byte.
        if (static_cast<unsigned char>(*a) >= static_cast<unsigned char>(*b))
            return false;
    }
    return true;
}
// A reader out of order would be passed over during the walk and its member would silently keep
// the default, so the order is enforced at build time. A new key has to be inserted at its sorted
// place.
static_assert(NamesAscend(), "the readers are merged with the store's ascending walk");

// The record being filled and the first reader whose name is not passed yet.
struct HostKeyWalk {
    HostServiceSettings* host;
    // Only moves forward, so each record needs a fresh walk that starts at 0.
    size_t next = 0;
};

// Called once for each visited key, with the part of the name after the prefix. With readers a, c,
// d and stored names b, d, the call for b passes a and stops at c without taking anything; the
// call for d passes c and takes d.
void TakeHostKey(void* context, const char* name, const char* value, int)
{
    auto* walk = static_cast<HostKeyWalk*>(context);
    const size_t count = std::size(kHostKeyReaders);
    int order = 1;
    // Readers whose names sort before this key have no stored key, as the walk would have reached
    // it already. Their members keep their starting values.
    while (walk->next < count && (order = strcmp(kHostKeyReaders[walk->next].name, name)) < 0)
        ++walk->next;
    // A positive order means that no reader knows this key. The position then stays, because the
    // waiting reader may still match a later key.
    if (walk->next < count && order == 0)
        kHostKeyReaders[walk->next++].take(*walk->host, value);
}

}  // namespace

// The keys of "Host.<index>." are visited in one pass over the store; a key
// that is absent leaves its member at its starting value.
HostServiceSettings ReadHostServiceSettings(CPropertyStore& store, int index)
{
    HostServiceSettings s;
    HostKeyWalk walk{&s};
    // The dot that ends the prefix keeps the records apart: "Host.1." does not match the keys of
    // "Host.10.".
    store.VisitPrefixed(PropertyKey(kHostKeyPrefix, index), TakeHostKey, &walk);
    return s;
}

std::vector<HostServiceSettings> ReadAllHostServiceSettings(CPropertyStore& store)
{
    int count = store.GetInt(kHostCount, 0);
    std::vector<HostServiceSettings> hosts;
    // A negative count would turn into a huge size in the cast, so it is raised to 0; the loop
    // below then does nothing either.
    hosts.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i)
        hosts.push_back(ReadHostServiceSettings(store, i));
    return hosts;
}

// Each numeric default passed to GetInt is the member's own current value, so changing a default
// in the record type is enough. The port, write timeout and send buffer are optional instead,
// because for them a stored 0 differs from no value.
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
    // A missing label is skipped rather than stored as empty. With a count of 3 and label 1
    // absent, the vector holds labels 0 and 2, so its positions need not equal the key indexes.
    for (int k = 0; k < count; ++k)
        if (store.GetString(PropertyKey(kProxyHostServiceLabel, n, k), label, sizeof label) >= 0)
            s.hostServiceLabels.emplace_back(label);
    s.hostServices = ReadText(store, PropertyKey(kProxyHostServices, n));
    return s;
}

// Zero or negative sizes and caps are kept as stored; RequestPoolSize replaces such a pool size
// only when it is asked for.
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
