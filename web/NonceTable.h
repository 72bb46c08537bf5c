#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>

// The nonces that the web server's digest challenges carry, and the memory
// that keeps an authenticated request from being replayed.
//
// A nonce holds its issue time and a random part, sealed by an HMAC under a
// secret made for this run of the web server: it is checked by its MAC and
// its time, without a table of issued nonces, so no flood of challenges can
// push out the nonce that a slow browser is about to answer. It is valid for
// kLifetimeSeconds; an expired nonce of ours is stale (the browser retries
// with a fresh one without asking the operator again).
//
// Each (nonce, nc, cnonce) triple of an authenticated request is remembered
// until its nonce expires, so that it is taken once. Only authenticated
// requests add to that memory, and it holds at most its capacity: when it is
// full, the triples of the oldest issue second are forgotten and every nonce
// issued up to that second counts as stale from then on, so that a forgotten
// triple can never be taken again.
class CNonceTable {
public:
    static constexpr int kLifetimeSeconds = 300;
    static constexpr size_t kDefaultCapacity = 4096;
    // 16 hexadecimal digits of the issue time, 16 of the random part, 32 of the MAC, and the end.
    static constexpr int kNonceSize = 65;
    static constexpr int kNcSize = 9;
    static constexpr int kCnonceSize = 65;

    enum class Check {
        Valid,
        Unknown,
        // Ours, but past its lifetime (or older than what the replay memory still covers).
        Stale,
        // Ours and in time, but this (nc, cnonce) pair was used already.
        Replayed,
    };

    explicit CNonceTable(size_t capacity = kDefaultCapacity);
    ~CNonceTable();
    CNonceTable(const CNonceTable&) = delete;
    CNonceTable& operator=(const CNonceTable&) = delete;

    // A fresh nonce (64 lower-case hexadecimal digits) issued at now; false
    // when no random bytes or no MAC could be had.
    bool Issue(char* nonce, int64_t now);
    // Whether the nonce may be used now, without using it.
    Check Look(const char* nonce, int64_t now);
    // Uses the nonce for the pair: Valid when it was ours, in time and the
    // pair is new (the pair is then remembered), else why not.
    Check Consume(const char* nonce, const char* nc, const char* cnonce, int64_t now);
    // Triples remembered now.
    size_t Count();

private:
    // The issue time of a nonce whose MAC is ours; false for any other text.
    bool Open(const char* nonce, int64_t* issued) const;
    bool Seal(const unsigned char* body, size_t length, unsigned char* mac) const;
    Check Classify(int64_t issued, int64_t now) const;
    void DropExpired(int64_t now);
    // Forgets the triples of the oldest issue second; nonces up to it turn stale.
    void DropOldestSecond();

    const size_t m_capacity;
    unsigned char m_secret[32] = {};
    bool m_haveSecret = false;
    std::mutex m_lock;
    // (issue time of the nonce, nonce, nc and cnonce joined), oldest issue first.
    std::set<std::pair<int64_t, std::string>> m_used;
    // Nonces issued at or before this second are stale.
    int64_t m_floor = INT64_MIN;
};
