#pragma once
// The host side of an SSH session in a fuzz target: no credentials, no saved
// keys, nothing logged, and the private library context with the legacy
// provider from which the proxy lets the SSH client fetch its older ciphers.
#include <openssl/crypto.h>
#include <openssl/provider.h>

#include "ssh/SshSessionHost.h"

inline OSSL_LIB_CTX* SshFuzzLegacyLibrary()
{
    static OSSL_LIB_CTX* library = [] {
        OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
        if (context != nullptr) {
            OSSL_PROVIDER_load(context, "legacy");
            OSSL_PROVIDER_load(context, "default");
        }
        return context;
    }();
    return library;
}

// Targets that want the log lines override LogLevel and Log.
class SshFuzzHost : public ISshSessionHost {
public:
    int LogLevel() const override { return 0; }
    void Log(int, const char*) override {}
    const char* SessionName() const override { return "fuzz"; }
    const char* UserName() const override { return ""; }
    const char* Password() const override { return ""; }
    const unsigned char* KeyBytes() const override { return nullptr; }
    uint32_t KeyLength() const override { return 0; }
    const char* TerminalType() const override { return ""; }
    int TerminalRows() const override { return 0; }
    int TerminalColumns() const override { return 0; }
    bool HasHostService() const override { return false; }
    bool VerifyHostKey() const override { return false; }
    void LockSavedKeys() override {}
    void UnlockSavedKeys() override {}
    bool ReadSavedKeyFingerprint(int, char*, size_t) override { return false; }
    bool SaveKeyFingerprint(int, const char*) override { return false; }
    OSSL_LIB_CTX* CryptoLibrary() const override { return SshFuzzLegacyLibrary(); }
    bool ApplicationStopping() const override { return false; }
    void QueueSessionState(int) override {}
    void ForceHostDisconnect() override {}
};
