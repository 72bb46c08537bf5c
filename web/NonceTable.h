#pragma once
#include <cstdint>
#include <memory>

#include "runtime/SpinLock.h"

// The nonces that the web server's digest challenges carry: random values,
// each valid for a while and for a bounded number of uses, each use one
// (nc, cnonce) pair that must not come again. The table is bounded: when it
// is full the oldest nonce makes room. All operations take the table's lock.
class CNonceTable {
public:
    static constexpr int kCapacity = 128;
    static constexpr int kLifetimeSeconds = 300;
    // Requests one nonce may authenticate before the browser is asked (stale) for a new one.
    static constexpr int kUsesPerNonce = 32;
    static constexpr int kNonceSize = 33;
    static constexpr int kNcSize = 9;
    static constexpr int kCnonceSize = 65;

    enum class Check {
        Valid,
        Unknown,
        // Ours, but past its lifetime or its uses: the browser may retry with a fresh one.
        Stale,
        // Ours and in time, but this (nc, cnonce) pair was used already.
        Replayed,
    };

    CNonceTable();

    // A fresh random nonce (32 lower-case hexadecimal digits) issued at now;
    // false when no random bytes could be had.
    bool Issue(char* nonce, int64_t now);
    // Whether the nonce may be used now, without using it.
    Check Look(const char* nonce, int64_t now);
    // Uses the nonce for the pair: Valid when it was ours, in time and the
    // pair is new (the pair is then recorded), else why not.
    Check Consume(const char* nonce, const char* nc, const char* cnonce, int64_t now);
    int Count();
    void Clear();

private:
    struct Use {
        char nc[kNcSize];
        char cnonce[kCnonceSize];
    };
    struct Entry {
        char nonce[kNonceSize];
        int64_t issued;
        int uses;
        Use seen[kUsesPerNonce];
    };

    Entry* Find(const char* nonce);
    Check Classify(const Entry* entry, int64_t now) const;
    // Entries are kept for twice their lifetime, so an expired nonce is still
    // recognised as ours (and answered as stale).
    void DropOld(int64_t now);

    CSpinLock m_lock;
    // Held on the heap: the table is too large for a stack frame.
    std::unique_ptr<Entry[]> m_entries;
    int m_count = 0;
};
