#pragma once
#include <cstddef>
#include <cstdint>

#include <openssl/types.h>

// Proxy session states that the SSH client asks its session to run.
constexpr int kSshQueueHostDead = 19;       // the host side is gone
constexpr int kSshQueueHostUiPending = 20;  // screen output waits that no host read will carry

// The one way from the SSH client to the proxy session and the application
// that own it. The proxy side implements it; the SSH client never sees the
// proxy's or the application's classes. Every call may come from the
// connection thread or from a proxy thread.
class ISshSessionHost {
public:
    virtual ~ISshSessionHost() = default;

    // The process logger's current level (LogLevel values) and its sink; the
    // line is complete ("<session name>: SSH: <message>").
    virtual int LogLevel() const = 0;
    virtual void Log(int level, const char* line) = 0;

    // The proxy session's name.
    virtual const char* SessionName() const = 0;

    // Credentials and terminal values of the client's host-selection request;
    // empty texts, a null key and zero sizes when the client gave none.
    virtual const char* UserName() const = 0;
    virtual const char* Password() const = 0;
    virtual const unsigned char* KeyBytes() const = 0;
    virtual uint32_t KeyLength() const = 0;
    virtual const char* TerminalType() const = 0;
    virtual int TerminalRows() const = 0;
    virtual int TerminalColumns() const = 0;

    // Saved host-key fingerprints of the session's host service: slot 0 for
    // protocol 1, slot 1 for protocol 2. HasHostService is false when the
    // session has none; VerifyHostKey is the host service's verify flag.
    virtual bool HasHostService() const = 0;
    virtual bool VerifyHostKey() const = 0;
    // The application's saved-keys lock; held from reading a slot to the end
    // of the check that may save it. Not re-entrant.
    virtual void LockSavedKeys() = 0;
    virtual void UnlockSavedKeys() = 0;
    // Copies the slot's fingerprint (NUL-terminated, cut to size); false when
    // the slot is empty. Called with the saved-keys lock held.
    virtual bool ReadSavedKeyFingerprint(int slot, char* out, size_t size) = 0;
    // Stores the fingerprint in the slot and rewrites the saved-keys file;
    // false when the file could not be written. Called with the lock held.
    virtual bool SaveKeyFingerprint(int slot, const char* fingerprint) = 0;

    // The process's private OpenSSL library context with the legacy and
    // default providers, from which the SSH client fetches Blowfish, CAST5,
    // RC4 and single DES; null when it could not be made (those ciphers are
    // then left out).
    virtual OSSL_LIB_CTX* CryptoLibrary() const = 0;

    // True once the application is stopping.
    virtual bool ApplicationStopping() const = 0;
    // Queues a proxy session state (kSshQueueHostDead, kSshQueueHostUiPending).
    virtual void QueueSessionState(int state) = 0;
    // Tells the session that the host side is gone, so that it closes the
    // host link together with the client.
    virtual void ForceHostDisconnect() = 0;
    // The connection thread wrote something for the host or the client's
    // screen, or changed the session's state: queues one session step that
    // sends and shows it (steps already queued and not yet run cover it).
    virtual void QueueSessionStep() {}
};
