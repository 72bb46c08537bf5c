#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "proxy/SshChannelContext.h"

class CProxySession;
class IProxyHost;

// The proxy's side of the SSH client's one interface: the session's name,
// the client's credentials and terminal values from its host-selection
// request, the host service's saved host-key fingerprints under the
// application's saved-keys lock, the process logger, and the ways back into
// the session (queued states and steps). Owned by the SSH channel of the
// session's host link; the session outlives it.
class CSshSessionHostAdapter : public IChannelSshHost {
public:
    CSshSessionHostAdapter(IProxyHost* application, CProxySession* session);
    ~CSshSessionHostAdapter() override;
    CSshSessionHostAdapter(const CSshSessionHostAdapter&) = delete;
    CSshSessionHostAdapter& operator=(const CSshSessionHostAdapter&) = delete;

    int LogLevel() const override;
    void Log(int level, const char* line) override;
    const char* SessionName() const override { return m_sessionName; }
    const char* UserName() const override { return m_userName; }
    const char* Password() const override { return m_password; }
    const unsigned char* KeyBytes() const override;
    uint32_t KeyLength() const override;
    const char* TerminalType() const override { return m_terminalType; }
    int TerminalRows() const override { return m_rows; }
    int TerminalColumns() const override { return m_columns; }
    bool HasHostService() const override;
    bool VerifyHostKey() const override;
    void LockSavedKeys() override;
    void UnlockSavedKeys() override;
    bool ReadSavedKeyFingerprint(int slot, char* out, size_t size) override;
    bool SaveKeyFingerprint(int slot, const char* fingerprint) override;
    OSSL_LIB_CTX* CryptoLibrary() const override;
    bool ApplicationStopping() const override;
    void QueueSessionState(int state) override;
    void ForceHostDisconnect() override;
    // Queues one kick of the session unless one is queued and not yet taken.
    void QueueSessionStep() override;

    void StepTaken() override { m_stepQueued.store(false, std::memory_order_release); }
    void WipeCredentials() override;

private:
    static constexpr size_t kNameSize = 64;
    static constexpr size_t kCredentialSize = 128;
    static constexpr size_t kTerminalTypeSize = 32;

    IProxyHost* m_application;
    CProxySession* m_session;
    char m_sessionName[kNameSize] = {};
    char m_userName[kCredentialSize] = {};
    char m_password[kCredentialSize] = {};
    char m_terminalType[kTerminalTypeSize] = {};
    int m_rows = 0;
    int m_columns = 0;
    std::atomic<bool> m_stepQueued{false};
};
