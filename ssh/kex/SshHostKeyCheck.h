#pragma once
#include <cstdint>

struct SSHVars;
struct KeyRecord;

// The longest fingerprint a host service's slot holds, with its NUL.
constexpr int kSshSavedFingerprintSize = 99;

// Slots of the saved fingerprints by protocol.
constexpr int kSshHostKeySlotProtocol1 = 0;
constexpr int kSshHostKeySlotProtocol2 = 1;

// The text of a rejected host key (error 101).
constexpr char kHostKeyVerificationFailed[] = "Host key verification failed.";

// A host key seen for the first time waits here until the host has proved
// that it holds the key; only then is its fingerprint saved.
struct SshHostKeyCheckState {
    char pending_fingerprint[kSshSavedFingerprintSize];
    int32_t pending_slot;
    uint32_t pending;
};

// Checks the host's key against the fingerprint saved for the host service
// and the protocol in use: 0 when accepted, -1 when rejected (the caller
// ends the session with fatal 101 kHostKeyVerificationFailed). A saved
// fingerprint that differs is rejected when the host service verifies host
// keys and accepted after a notice otherwise; a fingerprint saved only for
// the other protocol is always rejected, so a host cannot be talked down to
// a protocol whose key was never seen. An unknown key is accepted but not
// saved yet: see host_key_proven.
int verify_host_key(SSHVars* ctx, const KeyRecord* hostKey);

// Saves the fingerprint of a first-seen key once the host has proved that
// it holds the key (protocol 2: its signature over the exchange hash has
// verified; protocol 1: the encrypted success after the session key). Does
// nothing when no key waits. When another session saved a different key
// meanwhile, the check runs again and a rejection is fatal 101.
void host_key_proven(SSHVars* ctx);

// Forgets a key that waits for its proof (the exchange failed).
void host_key_forget_pending(SSHVars* ctx);
