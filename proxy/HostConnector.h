#pragma once
#include <cstdint>
#include <memory>

#include "runtime/InetAddress.h"

class CProxyMessage;
class CProxySession;
class CSessionLink;
class CTcpServices;

// The host connect of one proxy session: the look-up of the bound host
// service's address, the connect tries with their pauses, and the deadline
// of the whole connect. It never holds a pool worker: each try is a
// non-blocking connect whose end the completion port reports, bounded by a
// kick, and the pause between tries is a kick too; the session rests in
// PSS_HS_CONNECT meanwhile and hands each dispatch on here (Continue).
//
// The session owns it and calls it under the session's lock; it reports
// how the connect ended and the session's state machine goes on from there.
class CHostConnector {
public:
    static constexpr int kTries = 3;
    static constexpr int kDelayMs = 750;
    // The whole connect, all tries and pauses, ends within this bound: a
    // host that does not answer is reported to its client after it, not
    // after three unanswered tries.
    static constexpr int kTimeLimitMs = 21000;
    static constexpr int kSocketBufferSize = 8192;

    // Where the connect stands after a call.
    enum class Outcome {
        // A try or a pause is under way; a completion or a kick goes on.
        Waiting,
        // The host link is ready to be taken (TakeLink).
        Connected,
        // Every try failed, the deadline passed, or there was nothing to
        // connect to.
        Failed,
    };

    // The host link's reads and writes go to the two messages.
    CHostConnector(CProxySession* session, CTcpServices* listener, CProxyMessage* hostRead, CProxyMessage* hostWrite);
    ~CHostConnector();
    CHostConnector(const CHostConnector&) = delete;
    CHostConnector& operator=(const CHostConnector&) = delete;

    // Replaces kTimeLimitMs for the connects that start afterwards; 0 or
    // less restores it.
    static void SetTimeLimitForTesting(int milliseconds);

    // Starts connecting the session's bound host service.
    Outcome Start();
    // A completion or kick came while the connect is under way: finishes
    // the try whose socket answered or timed out, or starts the next one
    // after its pause.
    Outcome Continue();
    // Ends the connect under way, closing the link of its try.
    void Cancel();
    // The connected link, once (after Connected).
    std::unique_ptr<CSessionLink> TakeLink();

    bool IsUnderWay() const { return m_phase != Phase::None; }
    // A try waits for its socket, and the socket has answered.
    bool HasAnswer() const;
    // The connect of the bound host service needs no name look-up and no
    // SSH client, so it may run outside the pool.
    bool RunsInline() const;
    const CInetAddress& GetAddress() const { return m_address; }
    int GetTries() const { return m_try; }

private:
    enum class Phase { None, Connecting, Retrying, Failing };

    Outcome StartTry();
    Outcome TryFailed(int error);
    Outcome Succeeded();
    Outcome Failed();
    Outcome End(Outcome outcome);
    void ScheduleKick();

    CProxySession* m_session;
    CTcpServices* m_listener;
    CProxyMessage* m_hostRead;
    CProxyMessage* m_hostWrite;
    Phase m_phase = Phase::None;
    int m_try = 0;
    // The due time of the phase, and the end of the whole connect.
    int64_t m_dueMs = 0;
    int64_t m_deadlineMs = 0;
    CInetAddress m_address;
    std::unique_ptr<CSessionLink> m_link;
};
