#pragma once
#include <cstddef>
#include <string>

#include "runtime/SpinLock.h"
#include "ssh/SshKeyHolder.h"

class IApplicationLog;

// Keeps the host services' remembered SSH host-key fingerprints across runs
// in the saved-keys file, one line per fingerprint. One lock guards the file
// and every fingerprint slot. Each file operation takes a flag that says
// whether the caller already holds that lock; when it does not, the operation
// takes the lock itself for its whole run.
class CSshKeyStore {
public:
    // The file's bare name; the application resolves it in the home directory.
    static constexpr const char* kFileName = "sshkeys.sav";

    // The log may be null; the holder list must outlive the store.
    CSshKeyStore(const char* path, IApplicationLog* log, ISshKeyHolderList* holders);
    CSshKeyStore(const CSshKeyStore&) = delete;
    CSshKeyStore& operator=(const CSshKeyStore&) = delete;

    const char* GetPath() const { return m_path.c_str(); }

    void Lock() { m_sshKeyLock.Lock(); }
    void Unlock() { m_sshKeyLock.Unlock(); }

    // Reads the file into the slots of every host service whose address
    // (without regard to case) and port a line names. Returns the number of
    // well-formed lines, whether or not a host service matched them.
    int Load(bool lockHeld);
    // Writes one line per remembered fingerprint, host service by host service,
    // slot 0 before slot 1, by replacing the file whole; deletes the file when
    // there is nothing to write. Returns the number of lines written, or -1
    // when the file could not be written (the old file then stays as it was).
    int Save(bool lockHeld);
    // Deletes the file and empties both slots of every host service.
    void Delete(bool lockHeld);

    // Copies the holder's fingerprint of the slot into the buffer under the
    // lock, so that a reader never sees a slot half rewritten. False, with an
    // empty buffer, when the slot is empty or the fingerprint does not fit.
    bool CopyFingerprint(const ISshKeyHolder& holder, int slot, char* buffer, size_t capacity, bool lockHeld);

private:
    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int LoadText(const char* text, size_t length);
    void StoreFingerprint(int slot, const char* host, long long port, const char* fingerprint);
    int BuildText(std::string& text);
    bool AppendLine(std::string& text, int slot, const char* address, int port, const char* fingerprint);
    void RemoveFile();

    std::string m_path;
    IApplicationLog* m_log;
    ISshKeyHolderList* m_holders;
    CSpinLock m_sshKeyLock;
};
