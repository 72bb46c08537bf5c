#pragma once
#include <cstdint>
#include <memory>

class CSessionLink;
class CSessionRelay;

// The flow control of one proxy session: output that waits for a side that
// cannot take more, the reads left unarmed meanwhile (so that a slow side's
// bytes stay in the other side's socket, not in the session), the batched
// host read of a detached session, and the stall clock that tells how long
// the client's socket has taken nothing while output waits for it.
//
// It decides; the session acts (arms reads, schedules kicks, logs, changes
// state). It sees the session's links and relay, which the session owns and
// which outlive it, and is used only under the session's lock.
class CSessionFlowControl {
public:
    CSessionFlowControl(const std::unique_ptr<CSessionLink>& clientLink, const std::unique_ptr<CSessionLink>& hostLink,
                        const CSessionRelay& relay)
        : m_clientLink(clientLink), m_hostLink(hostLink), m_relay(relay)
    {
    }
    CSessionFlowControl(const CSessionFlowControl&) = delete;
    CSessionFlowControl& operator=(const CSessionFlowControl&) = delete;

    // Host output waits for the client: in "Client Write" or held by the
    // client link's channel.
    bool ClientOutputWaiting() const;
    // Client input waits for the host: in "Host Write", held by the host
    // link's channel, or behind a channel that cannot write now.
    bool HostOutputWaiting() const;
    // Reading can make a channel answer its peer (a TLS handshake's
    // messages, alerts); what the socket did not take then goes out when it
    // has room.
    static void SendHeldOutput(CSessionLink* link);

    // The least a host read may take while a client is attached: a client
    // whose socket is full still gets its output in steps of this size, and
    // a client that reads nothing leaves at most this much in the session.
    static constexpr int kMinHostRead = 4000;
    // The most bytes the host's next read may take (CSessionLink::
    // SetReadLimit): what the client's socket takes now, at least
    // kMinHostRead; -1 (no bound) without a client, whose output goes to the
    // reconnect buffer or nowhere.
    int HostReadLimit() const;

    // Paused reads: left unarmed while the other side cannot take more.
    void PauseClientRead() { m_clientReadPaused = true; }
    void PauseHostRead() { m_hostReadPaused = true; }
    bool IsHostReadPaused() const { return m_hostReadPaused; }
    bool IsClientReadPaused() const { return m_clientReadPaused; }
    // A detached session that got host output reads its host again only at
    // its next kick, so that a streaming host is read in batches.
    void BatchHostRead()
    {
        m_hostReadPaused = true;
        m_hostReadBatched = true;
    }
    bool IsHostReadBatched() const { return m_hostReadBatched; }
    // The kick of a batched read came: the read is no longer paused.
    void EndHostBatch()
    {
        m_hostReadBatched = false;
        m_hostReadPaused = false;
    }
    // A returning client's session arms its host read as any paused one.
    void DropHostBatch() { m_hostReadBatched = false; }
    // True, with the pause ended, when the paused host read may be armed
    // again: the client has drained (or none is left) and no batch waits
    // for its kick.
    bool TakeHostReadResume();
    // True, with the pause ended, when the paused client read may be armed
    // again: the host has drained.
    bool TakeClientReadResume();

    // The client link was dropped or replaced: its pause and its stall end.
    void ForgetClient()
    {
        m_clientReadPaused = false;
        m_clientStallSinceMs = 0;
    }

    // After the client's socket took (progress) or did not take bytes:
    // keeps the time since it last took any while output waits. The due
    // time of the kick that is to check the stall, or 0 when none is to be
    // scheduled (one kick at a time watches it; a write time-out of 0 or
    // less watches nothing).
    int64_t NoteClientProgress(bool progress, int64_t nowMs, int writeTimeoutSeconds);
    // At a kick: true when the client's socket has taken nothing for the
    // whole write time-out while output waited (the stall clock is then
    // stopped). Else *kickDueMs is the next kick to schedule (0: none).
    // A session not in its ready state only stops watching.
    bool CheckClientStall(int64_t nowMs, int writeTimeoutSeconds, bool ready, int64_t* kickDueMs);
    // Since when the client has taken nothing while output waits (0: not stalled).
    int64_t GetClientStallSince() const { return m_clientStallSinceMs; }

    // How many of the bytes waiting in the host's socket a receive keeps
    // (-1: all); set at each host step.
    int GetDetachedHostKeep() const { return m_detachedHostKeep; }
    void SetDetachedHostKeep(int keep) { m_detachedHostKeep = keep; }

private:
    const std::unique_ptr<CSessionLink>& m_clientLink;
    const std::unique_ptr<CSessionLink>& m_hostLink;
    const CSessionRelay& m_relay;
    // Since when the client's socket has taken nothing while output waits
    // for it (0: nothing waits), and when the kick that checks it is due.
    int64_t m_clientStallSinceMs = 0;
    int64_t m_stallKickDueMs = 0;
    bool m_hostReadPaused = false;
    bool m_clientReadPaused = false;
    // The host read is paused only until the next kick of a detached session.
    bool m_hostReadBatched = false;
    int m_detachedHostKeep = -1;
};
