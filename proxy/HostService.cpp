/*
 * Builds a host service from its settings and tells connecting sessions which address to use. The
 * public constructors delegate to the private one that fixes the context, then take the settings
 * and attempt the first name look-up; a name that failed then is tried again by ResolveForConnect.
 * The resolved address is written before its atomic flag, and readers test the flag before
 * touching the text. The spin lock settles which of several late look-ups is stored.
 */
#include "proxy/HostService.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "config/TableEntry.h"
#include "proxy/HostServiceContext.h"
#include "runtime/LogLevel.h"
#include "runtime/PropertyStore.h"

namespace {

// Copies at most capacity - 1 characters and a terminator; null counts as empty.
void CopyText(char* target, size_t capacity, const char* text)
{
    // The capacity must be at least 1, as capacity - 1 would wrap at zero; a 128-byte target takes
    // 127 characters and the terminator.
    size_t length = text ? strnlen(text, capacity - 1) : 0;
    if (length > 0)
        memcpy(target, text, length);
    target[length] = '\0';
}

// At most capacity - 1 characters of the text; null counts as empty.
std::string CutText(const char* text, size_t capacity)
{
    return text ? std::string(text, strnlen(text, capacity - 1)) : std::string();
}

}  // namespace

// Members are initialised in declaration order, so m_ownContext already holds the moved context
// when m_context is chosen from it. With neither context given, m_application is null too.
CHostService::CHostService(std::unique_ptr<CApplicationHostContext> ownContext, IHostServiceContext* context,
                           int index)
    : m_ownContext(std::move(ownContext)),
      m_context(m_ownContext ? m_ownContext.get() : context),
      m_application(m_context ? m_context->GetApplication() : nullptr),
      m_index(index)
{
}

CHostService::CHostService(IProxyHost* application, int index, const HostNameResolution* lookedUp)
    : CHostService(std::make_unique<CApplicationHostContext>(application), nullptr, index)
{
    ReadSettings();
    ResolveAtStart(lookedUp);
}

CHostService::CHostService(IHostServiceContext* context, int index, const HostNameResolution* lookedUp)
    : CHostService(nullptr, context, index)
{
    ReadSettings();
    ResolveAtStart(lookedUp);
}

CHostService::CHostService(IProxyHost* application, int index, const HostServiceSettings& settings)
    : CHostService(std::make_unique<CApplicationHostContext>(application), nullptr, index)
{
    TakeSettings(settings);
    ResolveAtStart(nullptr);
}

CHostService::CHostService(IHostServiceContext* context, int index, const HostServiceSettings& settings)
    : CHostService(nullptr, context, index)
{
    // A null context leaves the defaults in place, since TakeSettings finds the translation tables
    // through it.
    if (m_context)
        TakeSettings(settings);
    ResolveAtStart(nullptr);
}

HostNameResolution CHostService::ResolveName(IProxyHost* application, const char* name)
{
    CApplicationHostContext context(application);
    return ResolveName(&context, name);
}

HostNameResolution CHostService::ResolveName(IHostServiceContext* context, const char* name)
{
    HostNameResolution outcome;
    // The tests run left to right, so a null context or name counts as unresolved without a
    // look-up.
    outcome.resolved = context && name && context->ResolveAddress(name, outcome.address, sizeof outcome.address);
    if (!outcome.resolved)
        outcome.address[0] = '\0';
    return outcome;
}

// Defined here because the header only forward-declares CApplicationHostContext, and unique_ptr
// needs the complete type to delete it.
CHostService::~CHostService() = default;

void CHostService::ReadSettings()
{
    CPropertyStore* store = m_context ? m_context->GetProperties() : nullptr;
    if (!store)
        return;
    TakeSettings(ReadHostServiceSettings(*store, m_index));
}

// The context is set: the translation tables are found through it.
void CHostService::TakeSettings(const HostServiceSettings& settings)
{
    m_address = CutText(settings.address.c_str(), kTextSize);
    m_port = settings.port.value_or(0);
    m_ipResolve = settings.ipResolve;
    m_timeout = settings.timeout;
    m_reconnectBufferSize = settings.reconnectBufferSize;
    m_label = CutText(settings.label.c_str(), kTextSize);
    m_codeSet = settings.codeSet;
    m_stationIdBufferLength = settings.StationIdBufferLength();
    m_ssh = settings.ssh;
    m_sshVerify = settings.sshVerify;
    ClearSavedKeyFingerprints();
    m_undeliverable = settings.undeliverable;
    m_stationIdTemplate = CutText(settings.stationIdTemplate.c_str(), kTextSize);

    // Taken from m_codeSet after it is set above: the code set steers both table look-ups and the
    // decoding of the reconnect string.
    const bool ebcdic = m_codeSet == CODESET_EBCDIC;
    char tableName[kTableNameSize];
    CopyText(tableName, sizeof tableName, settings.fromHostTable.c_str());
    m_fromHostTable = tableName[0] ? m_context->FindXlateTable(tableName, ebcdic) : nullptr;
    CopyText(tableName, sizeof tableName, settings.toHostTable.c_str());
    m_toHostTable = tableName[0] ? m_context->FindXlateTable(tableName, ebcdic) : nullptr;

    char reconnect[kReconnectSize];
    CopyText(reconnect, sizeof reconnect, settings.reconnect.c_str());
    unsigned char decoded[kReconnectSize];
    int length = DecodeTableOperand(decoded, sizeof decoded, reconnect, ebcdic ? TABLE_OPERAND_EBCDIC : TABLE_OPERAND_ASCII);
    // A negative length from the decoder becomes an empty string. The length is passed explicitly
    // so that zero bytes among the decoded ones are kept.
    m_reconnect.assign(reinterpret_cast<const char*>(decoded), static_cast<size_t>(std::max(length, 0)));
}

void CHostService::ResolveAtStart(const HostNameResolution* lookedUp)
{
    if (!m_ipResolve || !m_context)
        return;
    const HostNameResolution outcome = lookedUp ? *lookedUp : ResolveName(m_context, GetAddress());
    if (outcome.resolved) {
        SetResolvedAddress(outcome.address);
        m_context->Log(LOG_INFO, "%s: Address '%s' resolved to %s", GetLabel(), GetAddress(), outcome.address);
    } else {
        // Failure is not final: no resolved address is stored, so ResolveForConnect looks the name
        // up again.
        m_context->Log(LOG_WARNING, "%s: Host service IP address not resolved: %s", GetLabel(), GetAddress());
    }
}

const char* CHostService::GetResolvedAddress() const
{
    return HasResolvedAddress() ? m_resolvedAddress.c_str() : "";
}

void CHostService::SetResolvedAddress(const char* text)
{
    m_resolvedAddress = CutText(text, kTextSize);
    // The release store comes after the text and pairs with the acquire load in
    // HasResolvedAddress, so a thread that sees true also sees the finished text. Empty text
    // leaves the flag false.
    m_hasResolvedAddress.store(!m_resolvedAddress.empty(), std::memory_order_release);
}

void CHostService::SetConnectFailed(bool failed)
{
    m_connectFailed.store(failed, std::memory_order_relaxed);
    // Cleared even when failed is false, so reporting a successful connect resets both flags.
    m_resolveFailed.store(false, std::memory_order_relaxed);
}

void CHostService::SetResolveFailed(bool failed)
{
    m_resolveFailed.store(failed, std::memory_order_relaxed);
    m_connectFailed.store(false, std::memory_order_relaxed);
}

int CHostService::ResolveForConnect(const char* sessionName, char* address, size_t size)
{
    if (m_ipResolve && !HasResolvedAddress() && !ResolveLate(sessionName))
        return 0;
    const char* target = HasResolvedAddress() ? m_resolvedAddress.c_str() : GetAddress();
    size_t length = strlen(target);
    // A 15-character address needs a size of at least 16, for the terminator copied with it.
    if (!address || length >= size)
        return 0;
    memcpy(address, target, length + 1);
    return 1;
}

// The look-up runs before the lock is taken; under the lock the first
// address stored stays, whether this look-up succeeded or not.
bool CHostService::ResolveLate(const char* sessionName)
{
    const HostNameResolution outcome = ResolveName(m_context, GetAddress());
    Lock();
    // Another session may have stored an address while this look-up ran; using it keeps a failure
    // here from marking the host service as unresolved.
    if (HasResolvedAddress()) {
        Unlock();
        return true;
    }
    if (!outcome.resolved) {
        SetResolveFailed(true);
        // Released before logging, so that no other session spins on the lock while the message is
        // written.
        Unlock();
        if (m_context)
            m_context->Log(LOG_INFO, "%s: Cannot resolve host name %s for host service '%s'",
                           sessionName ? sessionName : "", GetAddress(), GetLabel());
        return false;
    }
    SetResolvedAddress(outcome.address);
    SetResolveFailed(false);
    Unlock();
    return true;
}

int CHostService::Matches(const char* name, int port) const
{
    if (port != m_port || !name)
        return 0;
    if (HasResolvedAddress() && strcasecmp(m_resolvedAddress.c_str(), name) == 0)
        return 1;
    return strcasecmp(GetAddress(), name) == 0 ? 1 : 0;
}

const char* CHostService::GetSavedKeyFingerprint(int slot) const
{
    if (!m_ssh)
        return nullptr;
    // The pointer leads into the slot itself, so a later set or clear changes the text the caller
    // sees.
    const char* fingerprint = Slot(slot);
    return fingerprint[0] ? fingerprint : nullptr;
}

void CHostService::SetSavedKeyFingerprint(const char* text, int slot)
{
    // Stored whether or not SSH is on; GetSavedKeyFingerprint hides the slot when it is off.
    CopyText(Slot(slot), kFingerprintSize, text);
}

void CHostService::ClearSavedKeyFingerprints()
{
    for (auto& fingerprint : m_fingerprints)
        fingerprint[0] = '\0';
}
