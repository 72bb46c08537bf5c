#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "config/ServiceSettings.h"
#include "runtime/SpinLock.h"
#include "ssh/SshKeyHolder.h"

class CApplicationHostContext;
class CXlateTable;
class IHostServiceContext;
class IProxyHost;

struct HostNameResolution;

// One configured destination: the host address and port that sessions
// connect to, every per-host setting that a session copies when it binds to
// it, the state of its name resolution, the outcome of its last connection
// attempt and the two saved SSH host-key fingerprints. The settings are read
// from the property store (or taken as read from it) once, at construction,
// and only read afterwards.
class CHostService : public ISshKeyHolder {
public:
    static constexpr int kTextSize = 256;
    static constexpr int kReconnectSize = 1024;
    static constexpr int kTableNameSize = 128;
    static constexpr int kFingerprintSize = 100;
    static constexpr int kDefaultStationIdBufferLength = HostServiceSettings::kDefaultStationIdBufferLength;

    // Reads the settings of "Host.<index>." from the application's store and
    // resolves a configured name at once, or takes the outcome of a look-up
    // made beforehand (ResolveName) when one is given.
    CHostService(IProxyHost* application, int index, const HostNameResolution* lookedUp = nullptr);
    // The same with another context (tests); the context must outlive the host service.
    CHostService(IHostServiceContext* context, int index, const HostNameResolution* lookedUp = nullptr);
    // Takes the settings of "Host.<index>." as already read from the store
    // (ReadHostServiceSettings) instead of reading them again.
    CHostService(IProxyHost* application, int index, const HostServiceSettings& settings);
    CHostService(IHostServiceContext* context, int index, const HostServiceSettings& settings);

    // Looks the name up as a host service of the application would; takes no lock.
    static HostNameResolution ResolveName(IProxyHost* application, const char* name);
    static HostNameResolution ResolveName(IHostServiceContext* context, const char* name);
    virtual ~CHostService();
    CHostService(const CHostService&) = delete;
    CHostService& operator=(const CHostService&) = delete;

    // The hook the application calls after creating the host service.
    int Start() { return 1; }

    IProxyHost* GetApplication() const { return m_application; }
    int GetIndex() const { return m_index; }
    const char* GetLabel() const { return m_label.c_str(); }
    // The address as configured: a dotted address or a host name.
    const char* GetAddress() const { return m_address.c_str(); }
    // The dotted address a name resolved to; empty until it resolved.
    const char* GetResolvedAddress() const;
    bool HasResolvedAddress() const { return m_hasResolvedAddress.load(std::memory_order_acquire); }
    int GetPort() const override { return m_port; }
    int GetIpResolve() const { return m_ipResolve; }
    int GetTimeout() const { return m_timeout; }
    int GetUndeliverable() const { return m_undeliverable; }
    int GetCodeset() const { return m_codeSet; }
    int GetStationIdBufferLength() const { return m_stationIdBufferLength; }
    // Null when no template is configured.
    const char* GetStationIdTemplate() const
    {
        return m_stationIdTemplate.empty() ? nullptr : m_stationIdTemplate.c_str();
    }
    const unsigned char* GetReconnectString() const { return reinterpret_cast<const unsigned char*>(m_reconnect.data()); }
    int GetReconnectLength() const { return static_cast<int>(m_reconnect.size()); }
    int GetReconnectBufferSize() const { return m_reconnectBufferSize; }
    const CXlateTable* GetFromHostTable() const { return m_fromHostTable; }
    const CXlateTable* GetToHostTable() const { return m_toHostTable; }
    int IsSsh() const { return m_ssh; }
    int GetSshVerify() const { return m_sshVerify; }

    // Only the outcome of the latest attempt is kept: setting one flag clears the other.
    bool IsConnectFailed() const { return m_connectFailed.load(std::memory_order_relaxed); }
    bool IsResolveFailed() const { return m_resolveFailed.load(std::memory_order_relaxed); }
    void SetConnectFailed(bool failed);
    void SetResolveFailed(bool failed);

    // Stores up to 255 characters. Called before the host service is shared
    // or under its lock, once per life: a stored resolution is never refreshed.
    void SetResolvedAddress(const char* text);

    // Guards the store of a late resolution between sessions connecting at once.
    void Lock() { m_lock.Lock(); }
    void Unlock() { m_lock.Unlock(); }

    // The host connect's resolution step: resolves the configured name now
    // when that is still owed, then copies the address to connect to (the
    // resolved one, else the configured one) into the buffer. The look-up
    // runs without the lock, so a slow name holds up no other session; the
    // lock guards only the store, and an address another session stored
    // meanwhile is the one kept. 0 when the name does not resolve (the
    // resolve-failed flag is then set and "Cannot resolve host name" is
    // logged with the session's name) or when the address does not fit the
    // buffer (never cut: a cut address names another host).
    int ResolveForConnect(const char* sessionName, char* address, size_t size);

    // 1 when the port is the same and the name equals the resolved address or
    // the configured address, without regard to case.
    int Matches(const char* name, int port) const;

    // The fingerprint slots: 0 for SSH protocol 1, any other slot number for
    // protocol 2. The caller holds the application's saved-keys lock (the
    // saved-keys file and the SSH host-key check share the slots).
    // Null when the host service does not use SSH or the slot is empty.
    const char* GetSavedKeyFingerprint(int slot) const;
    // Keeps at most 99 characters; null text empties the slot.
    void SetSavedKeyFingerprint(const char* text, int slot);
    void ClearSavedKeyFingerprints();

    // The saved-keys file's view (same locking rule as the slots).
    const char* GetConfiguredAddress() const override { return m_address.c_str(); }
    const char* GetSavedKeySlot(int slot) const override { return GetSavedKeyFingerprint(slot); }
    void SetSavedKeySlot(int slot, const char* fingerprint) override { SetSavedKeyFingerprint(fingerprint, slot); }

    // The application's list of host services.
    CHostService* GetNext() const { return m_next; }

private:
    friend class CHostServiceList;

    // Sets the context only (its own when one is given); the public
    // constructors then take the settings.
    CHostService(std::unique_ptr<CApplicationHostContext> ownContext, IHostServiceContext* context, int index);
    void ReadSettings();
    void TakeSettings(const HostServiceSettings& settings);
    void ResolveAtStart(const HostNameResolution* lookedUp);
    bool ResolveLate(const char* sessionName);
    char* Slot(int slot) { return slot ? m_fingerprints[1] : m_fingerprints[0]; }
    const char* Slot(int slot) const { return slot ? m_fingerprints[1] : m_fingerprints[0]; }

    std::unique_ptr<CApplicationHostContext> m_ownContext;
    IHostServiceContext* m_context;
    IProxyHost* m_application;
    int m_index;
    // The texts hold at most kTextSize - 1 characters, the reconnect string
    // at most kReconnectSize - 1 bytes; kept at their length, so that a
    // hundred thousand host services do not hold kilobytes of room each.
    std::string m_label;
    std::string m_address;
    // Written once, before m_hasResolvedAddress publishes it.
    std::string m_resolvedAddress;
    std::atomic<bool> m_hasResolvedAddress{false};
    int m_port = 0;
    int m_ipResolve = 0;
    int m_timeout = 0;
    int m_undeliverable = HostServiceSettings::kDefaultUndeliverable;
    std::string m_stationIdTemplate;
    int m_codeSet = HostServiceSettings::kDefaultCodeSet;
    int m_stationIdBufferLength = kDefaultStationIdBufferLength;
    // The decoded bytes.
    std::string m_reconnect;
    int m_reconnectBufferSize = 0;
    std::atomic<bool> m_connectFailed{false};
    std::atomic<bool> m_resolveFailed{false};
    int m_ssh = 0;
    int m_sshVerify = 1;
    char m_fingerprints[kSshKeySlotCount][kFingerprintSize] = {};
    const CXlateTable* m_fromHostTable = nullptr;
    const CXlateTable* m_toHostTable = nullptr;
    CSpinLock m_lock;
    CHostService* m_next = nullptr;
    CHostService** m_previousNext = nullptr;
};

// The outcome of looking a host service's name up before the host service
// exists, so that the look-up can run outside the lock under which the host
// service is made.
struct HostNameResolution {
    bool resolved = false;
    // The dotted address when resolved.
    char address[CHostService::kTextSize] = {};
};
