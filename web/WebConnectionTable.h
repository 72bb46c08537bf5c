#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <unordered_map>
#include <vector>

// The web server's connections counted against its caps: a total and one
// per client address. A connection that waits for its peer (a request not
// yet complete, or an idle keep-alive wait) may be closed to make room for a
// new one; a connection whose request is being answered or whose answer is
// being sent never is. Connections that have never sent a whole request go
// before those that have (a crowd of slow clients that never finish a
// request cannot push out a client between the two requests of a digest
// login, however fast the crowd reconnects); within each group the oldest
// wait goes first: the one that began longest ago, so a client that has just
// connected, or a browser that has just been answered, is the last to be
// closed.
class CWebConnectionTable {
public:
    using Clock = std::chrono::steady_clock;
    // Defaults: room for a few browsers behind one address (a browser opens
    // about six connections), and far fewer than the descriptors of the process.
    static constexpr int kDefaultMaxConnections = 512;
    static constexpr int kDefaultMaxPerAddress = 64;

    CWebConnectionTable(int maxConnections, int maxPerAddress);

    int MaxConnections() const { return m_maxConnections; }
    int MaxPerAddress() const { return m_maxPerAddress; }
    int Count() const { return static_cast<int>(m_entries.size()); }
    int CountOf(uint32_t address) const;

    // Makes room for one more connection from the address: the connections
    // to close for it are appended to victims (and already left the table).
    // False when there is no room because every connection in the way is
    // being served; nothing is then closed. A waiting connection for which
    // inputArrived gives true has bytes that arrived and were not read yet:
    // its peer is not slow, only not yet served, and it is not closed; when
    // that leaves no room, false (connections already chosen stay closed).
    using InputArrived = std::function<bool(uint64_t id)>;
    bool MakeRoom(uint32_t address, std::vector<uint64_t>& victims, const InputArrived& inputArrived = {});
    // A new connection, waiting for its first request since the time.
    void Add(uint64_t id, uint32_t address, Clock::time_point since);
    void Remove(uint64_t id);
    // The connection waits for its peer from the time on (it may be closed
    // for room), or is being served (it may not). SetServedRequest: served
    // for a whole request it sent, which ranks it after the connections that
    // never sent one when room is made later (an answer to a broken or
    // unfinished request does not count).
    void SetWaiting(uint64_t id, Clock::time_point since);
    void SetServed(uint64_t id);
    void SetServedRequest(uint64_t id);

private:
    struct Entry {
        uint32_t address = 0;
        bool waiting = true;
        // Has sent a whole request: closed for room only after every
        // connection that has not.
        bool answered = false;
        Clock::time_point since{};
    };

    // The waiting connection to close first, of the address or of all when
    // anyAddress: one that never sent a whole request before one that did,
    // then the wait that began first; 0 when none waits.
    uint64_t OldestWaiting(uint32_t address, bool anyAddress, const std::unordered_set<uint64_t>& spared) const;
    // The next connection to close for room, skipping (and sparing from then
    // on) those whose input has arrived; 0 when none is left.
    uint64_t NextVictim(uint32_t address, bool anyAddress, const InputArrived& inputArrived,
                        std::unordered_set<uint64_t>& spared) const;
    void Evict(uint64_t id, std::vector<uint64_t>& victims);

    int m_maxConnections;
    int m_maxPerAddress;
    std::unordered_map<uint64_t, Entry> m_entries;
    std::unordered_map<uint32_t, int> m_perAddress;
};
