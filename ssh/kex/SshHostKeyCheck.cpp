/*
 * Decides whether a host key is accepted by comparing its SHA-1 fingerprint with the ones the
 * application has saved, one slot per protocol. verify_host_key gives the verdict during the
 * exchange and parks the fingerprint of an unknown key in the session. host_key_proven later takes
 * it from there, judges it again and saves it, unless host_key_forget_pending has dropped it
 * first. Each judgement runs under the application's saved-keys lock, which is free in between, so
 * the second verdict can differ from the first.
 */
#include "ssh/kex/SshHostKeyCheck.h"

#include <strings.h>

#include <cstring>

#include <openssl/crypto.h>

#include "ssh/keys/SshKeyFingerprint.h"
#include "ssh/SshLog.h"
#include "ssh/SshScoped.h"
#include "ssh/SshSessionHost.h"
#include "ssh/SshUtil.h"
#include "ssh/SshVars.h"

namespace {

// Every verdict but HOSTKEY_REJECTED lets the session go on, and only HOSTKEY_UNKNOWN leads to a
// fingerprint being saved.
enum HostKeyVerdict {
    HOSTKEY_MATCH,     // the saved fingerprint
    HOSTKEY_UNKNOWN,   // nothing saved for either protocol
    HOSTKEY_TOLERATED, // changed, but the host service does not verify
    HOSTKEY_REJECTED,
};

// Holds the application's saved-keys lock for a scope.
class SavedKeysLock {
public:
    explicit SavedKeysLock(ISshSessionHost* host) : m_host(host) { m_host->LockSavedKeys(); }
    // Unlocking in the destructor also covers a scope left by an unwinding error. Copying is
    // barred because a copy would unlock a second time.
    ~SavedKeysLock() { m_host->UnlockSavedKeys(); }
    SavedKeysLock(const SavedKeysLock&) = delete;
    SavedKeysLock& operator=(const SavedKeysLock&) = delete;

private:
    ISshSessionHost* m_host;
};

int SlotOfSession(const SSHVars* ctx)
{
    return ctx->proto20_mode ? kSshHostKeySlotProtocol2 : kSshHostKeySlotProtocol1;
}

bool ReadSlot(ISshSessionHost* host, int slot, char (&out)[kSshSavedFingerprintSize])
{
    // A failed read and an empty text both count as nothing saved.
    out[0] = '\0';
    return host->ReadSavedKeyFingerprint(slot, out, sizeof out) && out[0] != '\0';
}

// Compares the fingerprint with the saved ones; the saved-keys lock is held.
HostKeyVerdict Judge(SSHVars* ctx, const char* fingerprint, int slot)
{
    ISshSessionHost* host = ctx->host;
    char saved[kSshSavedFingerprintSize];
    if (!ReadSlot(host, slot, saved)) {
        char other[kSshSavedFingerprintSize];
        // The slots are 0 and 1, so 1 - slot is the other protocol's. For slot 1 the message below
        // names protocol 2 (slot + 1) as missing and protocol 1 (2 - slot) as saved.
        if (ReadSlot(host, 1 - slot, other)) {
            log_info(ctx, "No public key registered for this server under SSH protocol %d, but one under SSH protocol %d.",
                     slot + 1, 2 - slot);
            return HOSTKEY_REJECTED;
        }
        return HOSTKEY_UNKNOWN;
    }
    // Hexadecimal digits may be saved in either case, so the comparison ignores it.
    if (strcasecmp(saved, fingerprint) == 0) {
        debug3(ctx, "Host's public key fingerprint matched the saved key fingerprint.");
        return HOSTKEY_MATCH;
    }
    log_info(ctx, "Host's public key fingerprint did not match the saved key fingerprint.");
    log_info(ctx, "Saved key fingerprint: %s.", saved);
    // When the service does not verify, the changed key is let through but the saved fingerprint
    // stays as it was, so the notice comes again next time.
    if (host->VerifyHostKey())
        return HOSTKEY_REJECTED;
    log_info(ctx, "*** Please notify your network administrator about this issue! ***");
    return HOSTKEY_TOLERATED;
}

void ClearPending(SSHVars* ctx)
{
    SshHostKeyCheckState& check = ctx->hostkey_check;
    OPENSSL_cleanse(check.pending_fingerprint, sizeof check.pending_fingerprint);
    check.pending_slot = 0;
    check.pending = 0;
}

}  // namespace

int verify_host_key(SSHVars* ctx, const KeyRecord* hostKey)
{
    ISshSessionHost* host = ctx->host;
    if (host == nullptr) {
        error(ctx, SSH_ERR_CRYPTO, "verify_host_key(): pVars->pSession is NULL");
        return -1;
    }
    if (!host->HasHostService()) {
        error(ctx, SSH_ERR_CRYPTO, "verify_host_key(): pHostService is NULL");
        return -1;
    }
    debug(ctx, "Verifying the host's public key.");
    if (hostKey == nullptr) {
        error(ctx, SSH_ERR_CRYPTO, "verify_host_key() passed an empty key.");
        return -1;
    }
    ScopedTrackedBlock block(ctx, key_fingerprint(ctx, hostKey, KEY_FP_SHA1, KEY_FP_HEX));
    const char* fingerprint = static_cast<const char*>(block.get());
    debug2(ctx, "verify_host_key: fingerprint=%s", fingerprint);

    int slot = SlotOfSession(ctx);
    HostKeyVerdict verdict;
    {
        SavedKeysLock lock(host);
        verdict = Judge(ctx, fingerprint, slot);
    }
    // Whatever the verdict, a key left waiting by an earlier exchange is dropped, so that a later
    // proof cannot save the wrong one.
    ClearPending(ctx);
    if (verdict == HOSTKEY_UNKNOWN) {
        log_info(ctx, "No public key registered for this server.");
        SshHostKeyCheckState& check = ctx->hostkey_check;
        // The text is copied because the block that holds the fingerprint is freed on return.
        ssh_copy_text(check.pending_fingerprint, sizeof check.pending_fingerprint, fingerprint);
        check.pending_slot = slot;
        check.pending = 1;
    }
    return verdict == HOSTKEY_REJECTED ? -1 : 0;
}

void host_key_proven(SSHVars* ctx)
{
    SshHostKeyCheckState& check = ctx->hostkey_check;
    if (!check.pending || ctx->host == nullptr)
        return;
    char fingerprint[kSshSavedFingerprintSize];
    // The copy has to come before ClearPending, which wipes the original. Clearing now means that
    // a waiting key is handled once.
    ssh_copy_text(fingerprint, sizeof fingerprint, check.pending_fingerprint);
    int slot = check.pending_slot;
    ClearPending(ctx);

    HostKeyVerdict verdict;
    {
        SavedKeysLock lock(ctx->host);
        verdict = Judge(ctx, fingerprint, slot);
        // Judging and saving happen under one lock, so no other session can save a key in between.
        // If one saved the same key earlier, the verdict is a match and nothing is written.
        if (verdict == HOSTKEY_UNKNOWN) {
            log_info(ctx, "Saving key fingerprint %s.", fingerprint);
            // A failed write is only logged: the session continues, and the key will be unknown
            // again next time.
            if (!ctx->host->SaveKeyFingerprint(slot, fingerprint))
                debug(ctx, "The saved keys could not be written.");
        }
    }
    // This waits until the lock's scope has closed, so the application's lock is not held while
    // the session ends.
    if (verdict == HOSTKEY_REJECTED)
        fatal(ctx, SSH_ERR_HOST_KEY, "%s", kHostKeyVerificationFailed);
}

void host_key_forget_pending(SSHVars* ctx)
{
    ClearPending(ctx);
}
