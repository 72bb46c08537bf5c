#pragma once
#include <functional>

// The longest host-key fingerprint that the saved-keys file carries.
constexpr int kSshFingerprintMaxLength = 98;

// Fingerprint slots of a host service: one per SSH protocol version.
constexpr int kSshKeySlotProtocol1 = 0;
constexpr int kSshKeySlotProtocol2 = 1;
constexpr int kSshKeySlotCount = 2;

// What the saved-keys file needs of a host service: its configured address
// and port, and its two remembered fingerprints. The slots are read and
// written only under the saved-keys lock of the application.
class ISshKeyHolder {
public:
    // The address text as configured ("Host.%d.ip"): a host name or a dotted address.
    virtual const char* GetConfiguredAddress() const = 0;
    virtual int GetPort() const = 0;
    // The fingerprint remembered in the slot, or null when the slot is empty
    // or the host service does not use SSH.
    virtual const char* GetSavedKeySlot(int slot) const = 0;
    // Remembers the fingerprint in the slot; null or empty text empties it.
    virtual void SetSavedKeySlot(int slot, const char* fingerprint) = 0;

protected:
    ~ISshKeyHolder() = default;
};

// The application's host services, walked in the order of its list.
class ISshKeyHolderList {
public:
    virtual void VisitSshKeyHolders(const std::function<void(ISshKeyHolder&)>& visit) = 0;

protected:
    ~ISshKeyHolderList() = default;
};
