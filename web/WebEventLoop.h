#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "web/WebConnectionTable.h"

class CSocket;
class CTcpSocket;
class CWebServices;
class CWebSession;
class IoPort;
class IWebApplication;
struct IoPortPacket;

// The web server's one thread for its sockets: it accepts connections,
// reads their requests as bytes arrive, hands each complete request to a
// worker of the request pool and sends the answer as the socket takes it,
// all through a completion port, so no connection holds a thread while it
// waits for its peer. Time limits close what does not move: the wait for a
// request (idle or keep-alive), the time one request may take from its
// first byte, and a peer that takes no bytes of its answer. Connections are
// capped in total and per client address (CWebConnectionTable).
class CWebEventLoop {
public:
    using Clock = std::chrono::steady_clock;
    // The longest wait on the port: the stop flag and the time limits are
    // looked at least this often.
    static constexpr int kTickMs = 100;
    // Connections accepted per readiness of the listener, so that a crowd
    // of new connections cannot crowd out the requests of those already in.
    static constexpr int kAcceptsPerRound = 16;
    // A pause of the accepting when the process runs out of descriptors.
    static constexpr int kAcceptPauseMs = 250;
    // A peer that takes no byte of its answer for this long loses the connection.
    static constexpr int kWriteStallMs = 15000;
    // After an error answer the peer's further bytes are taken for this long
    // (or up to kDrainBytes), so that closing does not reset the connection
    // before the peer has read the answer.
    static constexpr int kDrainMs = 500;
    static constexpr int kDrainBytes = 262144;
    // Time the loop waits at its end for workers to give back the
    // connections whose answers they build.
    static constexpr int kStopWaitMs = 30000;

    CWebEventLoop(CWebServices& services, IWebApplication* application, int maxConnections, int maxPerAddress);
    ~CWebEventLoop();
    CWebEventLoop(const CWebEventLoop&) = delete;
    CWebEventLoop& operator=(const CWebEventLoop&) = delete;

    // False when the completion port could not be made.
    bool IsOpen() const;
    // Serves the listener and the connections until the web server stops;
    // then ends every connection.
    void Run(CSocket& listener);
    // A worker finished building the answer of the connection (any thread).
    void Answered(uint64_t id);

    // Overrides the write stall bound (tests); 0 restores kWriteStallMs.
    static void SetWriteStallForTesting(int milliseconds);

private:
    enum class Phase {
        Reading,
        Answering,
        Writing,
        Draining,
    };
    struct Connection {
        std::unique_ptr<CWebSession> session;
        Phase phase = Phase::Reading;
        Clock::time_point deadline{};
        Clock::time_point drainStart{};
        int drained = 0;
        bool readPosted = false;
        bool writePosted = false;
    };

    void Dispatch(const IoPortPacket& packet, CSocket& listener);
    void AcceptSome(CSocket& listener);
    void Accepted(std::unique_ptr<CTcpSocket> socket);
    void OnRead(uint64_t id, Connection& connection);
    void OnWrite(uint64_t id, Connection& connection);
    void OnAnswered(uint64_t id, Connection& connection);
    void OnDrain(uint64_t id, Connection& connection);
    // Starts the wait for the next request of the connection.
    void StartReading(uint64_t id, Connection& connection);
    // Sends the connection's answer as far as the socket takes it.
    void StartWriting(uint64_t id, Connection& connection);
    void StartDraining(uint64_t id, Connection& connection);
    // Reading: the deadline of the current wait.
    void SetReadDeadline(Connection& connection);
    // Asks the port for one packet when the connection's socket is
    // readable, or writable; false when that failed.
    bool Arm(Connection& connection, bool write);
    void Close(uint64_t id);
    void Sweep(Clock::time_point now);
    void TimedOut(uint64_t id, Connection& connection);
    void EndAll();

    CWebServices& m_services;
    IWebApplication* m_application;
    std::shared_ptr<IoPort> m_port;
    CWebConnectionTable m_table;
    std::unordered_map<uint64_t, Connection> m_connections;
    uint64_t m_nextId = kFirstConnectionKey;
    uint32_t m_sessionNumber = 1;
    bool m_acceptPaused = false;
    Clock::time_point m_acceptResume{};
    Clock::time_point m_nextSweep{};

    static constexpr uintptr_t kListenerKey = 1;
    static constexpr uint64_t kFirstConnectionKey = 2;
};
