#pragma once
#include <cstdint>
#include <openssl/types.h>
#include <random>
#include <string>
#include <vector>

#include "Client.h"
#include "Options.h"

namespace loadclient {

// Soak sessions of the stream host that now and then stop reading without
// closing (a silent drop: the relay's writes to them fill the socket and
// stall) and come back on a new connection with their session ID while the
// old connection is still open; every line they get is checked.
class SilentStreams {
public:
    // Silences are short (kShortest to kShortEnd seconds: less than the
    // soak's write time-out of 3 s, so the client is still attached when it
    // returns, its relay socket full or not) or long (kLongStart to kLongest
    // seconds: the relay has usually closed the connection by then), half
    // of each.
    static constexpr double kShortest = 0.3;
    static constexpr double kShortEnd = 2.7;
    static constexpr double kLongStart = 7.5;
    static constexpr double kLongest = 9.0;
    // The clients' receive buffer: large enough that a client reading a
    // replay of the whole reconnect buffer keeps up with its host (with a
    // few kilobytes the client falls behind, and what waits for it on the
    // host's side can outgrow the reconnect buffer), small enough that the
    // relay's socket fills within seconds of a silent drop.
    static constexpr int kReceiveBuffer = 65536;
    // A relay socket holding more than the client's window for a silent
    // client has filled up.
    static constexpr long kStalledBytes = 2 * kReceiveBuffer;
    // How long a displaced connection may take to bring its last bytes.
    static constexpr uint64_t kDrainSeconds = 10;

    SilentStreams(const Options& o, SSL_CTX* tls);
    ~SilentStreams();

    SilentStreams(const SilentStreams&) = delete;
    SilentStreams& operator=(const SilentStreams&) = delete;

    int Epoll() const { return m_client.Epoll(); }

    bool Open(std::string& problem);

    // Now and then silences a session that reads; brings back each session
    // whose silence is over.
    void Tick(uint64_t now);

    // Reads and checks what the stream sessions' events bring.
    bool Serve(std::string& problem);

    bool Print(std::string& problem) const;

private:
    static Options StreamOptions(Options o);

    void Return(size_t index);
    bool Resumed(size_t index, std::string& problem);
    bool DrainOld(size_t index, std::string& in);
    bool Check(Session& s, std::string& problem);
    std::string DescribeRuns(Session& s);

    Options m_options;
    Client m_client;
    std::mt19937_64 m_rng{4242};
    std::vector<int> m_held;
    std::vector<uint64_t> m_silentUntil;
    std::vector<std::string> m_oldIn;
    std::vector<uint64_t> m_oldNext;
    std::vector<bool> m_oldSynced;
    std::vector<bool> m_oldGapAllowed;
    uint64_t m_drainedBytes = 0;
    std::vector<double> m_silences;
    std::vector<std::string> m_lastReturn;
    std::vector<std::string> m_ids;
    uint64_t m_nextDrop = 0;
    uint64_t m_lost = 0;
    uint64_t m_drops = 0, m_long = 0, m_returns = 0, m_resumed = 0, m_stalled = 0, m_closedByRelay = 0, m_lines = 0;
};

}  // namespace loadclient
