#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "config/ServiceSettings.h"
#include "proxy/HostConnector.h"
#include "proxy/HspFrameReader.h"
#include "proxy/HspRequest.h"
#include "proxy/ProxyMessage.h"
#include "proxy/ProxySessionState.h"
#include "proxy/SessionChannelContext.h"
#include "proxy/SessionFlowControl.h"
#include "proxy/SessionHandOver.h"
#include "proxy/SessionRelay.h"
#include "proxy/SessionResumption.h"
#include "runtime/InetAddress.h"
#include "runtime/SpinLock.h"
#include "runtime/WipedBuffer.h"

class CHostSelectionHandshake;
class CHostService;
class CHostServiceRef;
class CProxyService;
class CSessionLink;
class CTcpServices;
class CTcpSocket;
class IProxyHost;
struct SessionStatusRow;

// One client connection of a proxy service together with the host
// connection it leads to. The listener creates it with its client link and
// queues its first state; from then on it is driven only by pool jobs that
// call Dispatch, which runs the state machine under the session lock until a
// state waits for I/O or the session is finished.
class CProxySession : private ISessionHandOver {
public:
    static constexpr int kMessageSize = 4000;
    static constexpr int kNameSize = 64;
    static constexpr int kStationIdSize = 64;
    static constexpr int kAddressTextSize = 64;
    // 32 hex digits and a terminator.
    static constexpr int kSessionIdSize = 33;
    static constexpr int kDefaultHostTimeout = HostServiceSettings::kStatementTimeout;
    // Polls of an SSH host link per step; more output waits for the next step.
    static constexpr int kMaxHostPolls = 64;
    // A detached session whose host streams reads it at most this often:
    // each read takes what came meanwhile, of which it keeps only what the
    // reconnect buffer can hold. The host's socket holds that much output
    // of a fast host with room to spare.
    static constexpr int kDetachedReadIntervalMs = 25;

    CProxySession(CProxyService* proxyService, IProxyHost* application, CTcpServices* listener);
    virtual ~CProxySession();
    CProxySession(const CProxySession&) = delete;
    CProxySession& operator=(const CProxySession&) = delete;

    // Makes the client link over the accepted socket (which it then owns,
    // also on failure), names the session after the peer and registers the
    // link for completions. False when the link could not be made.
    bool CreateClientLink(std::unique_ptr<CTcpSocket> socket, const CInetAddress& peer);

    // The only entry from the pool: runs one queued step. 0 once the session
    // reached PSS_DESTROY, else 1.
    int Dispatch(int type, int state);

    // Runs the step of a completion in the calling thread (the event
    // monitor) instead of a pool job, when the step cannot wait and its lock
    // is free: a relay step in PSS_READY (any client link, a host link that
    // is no SSH client; streams too: the monitor's threads move the streams
    // of many sessions at once, and the read that follows a full one
    // completes at once without a hand-off), the read of a host-selection request over a plain
    // stream, or the end of a host connect try. The step stops at the first
    // state that may wait (a name look-up, an SSH host, resumption, an
    // error's end) and leaves it to a pool job. False when nothing ran: the
    // caller then queues the step. The caller holds a use of the session.
    bool TryRelayInline();
    // Runs the session's first state in the calling thread (the listener):
    // it only arms the read of the request. A state that may wait goes on
    // in a pool job.
    void StartInline(int state);

    // Each queues one pool job for this session.
    void QueueState(int state);
    void QueueIo();
    void QueueKick();
    // Sets the next state; only inside a dispatch.
    void SetState(int state) { m_nextState = state; }
    // Marks the session aborted at once and queues the state of the reason;
    // takes no session lock.
    void Abort(int reason);
    // The host is to close together with the client, and re-attachment is refused.
    void ForceHostDisconnect();
    // Asks the event monitor for a kick of the session at the monotonic time.
    void ScheduleKickAt(int64_t dueMs);

    // Threads inside the session; never below 0.
    void AddUse();
    void ReleaseUse();
    int GetUseCount();

    // 1 when the application shuts down or no client is attached.
    int IsShutdownOrDetached();
    int MatchesClientAddress(const CInetAddress& address, int ignorePort);

    // The name for code that holds the session's lock (the session's own
    // steps). A returning client renames the session it takes over, so any
    // other thread takes a copy instead.
    const char* GetName() const { return m_sessionName; }
    std::string CopyName() const;
    const char* GetClientName() const { return m_clientName; }
    const CInetAddress& GetClientAddress() const { return m_clientAddress; }
    CSessionLink* GetClientLink() const { return m_clientLink.get(); }
    CSessionLink* GetHostLink() const { return m_hostLink.get(); }
    // The client link for "Client Read", the host link for "Host Read", else null.
    CSessionLink* GetLinkForMessage(const CProxyMessage* message) const;
    bool IsAborted() const { return m_aborted.load(std::memory_order_acquire); }
    CProxyService* GetProxyService() const { return m_proxyService; }
    IProxyHost* GetApplication() const { return m_application; }
    // What the channels of the session's links report to.
    CSessionChannelContext* GetChannelContext() { return &m_channelContext; }
    CHostService* GetHostService() const { return m_hostService.load(std::memory_order_acquire); }
    // The proxy service's entry (with the connection counters) of the host
    // service, taken once when the host service is bound; null while there
    // is none or when it is not listed.
    CHostServiceRef* GetHostServiceRef() const { return m_hostServiceRef.load(std::memory_order_acquire); }
    const char* GetSessionId() const { return m_sessionId; }
    uint32_t GetNumber() const { return m_number; }
    int GetCurrentState() const { return m_currentState.load(std::memory_order_relaxed); }
    int64_t GetLastActivity() const { return m_lastActivity.load(std::memory_order_relaxed); }
    // True once the connection has had its time for the host-selection
    // request without finishing it.
    bool IsRequestOverdue(int64_t nowMs) const;
    bool HasClientLink() const { return m_clientAttached.load(std::memory_order_acquire); }
    // True once the session's first client had its good reply: from then on
    // the session holds a host session of that client, which a coldstart
    // from the client's address may end. Before it the session belongs to a
    // client still waiting for its answer.
    bool IsSetUp() const { return m_setUp.load(std::memory_order_acquire); }
    const char* GetStationId() const { return m_stationId; }

    // The session ID the handshake's request asks for, or "".
    const char* GetRequestedSessionId() const;
    // The handshake under way (null once the reply is sent): its request's
    // credentials and terminal values for the SSH client of the host link.
    const CHostSelectionHandshake* GetHandshake() const { return m_handshake.get(); }

    void SetNames(const char* sessionName, const char* clientName);
    // The resumption of a returning client, and of the older session it
    // goes to (which is reached only through its own resumption).
    CSessionResumption& GetResumption() { return m_resumption; }
    const CSessionResumption& GetResumption() const { return m_resumption; }

    // One INFO line for the program-state dump.
    void LogStatus();
    // The session's row of the session list.
    SessionStatusRow StatusRow();

    // The storage the session's messages and reconnect buffer hold now, in
    // bytes, and the reconnect buffer's size (0 without one). Read without
    // the session lock: settled only while no step of the session runs.
    struct HeldStorage {
        int clientRead = 0;
        int clientWrite = 0;
        int hostRead = 0;
        int hostWrite = 0;
        int reconnect = 0;
        int reconnectSize = 0;
    };
    HeldStorage GetHeldStorage() const;

    // The sweeper's mark; read and written under the session table's lock.
    int64_t GetSweepMark() const { return m_sweepMark; }
    void SetSweepMark(int64_t mark) { m_sweepMark = mark; }

private:
    friend class CProxySessionTable;

    // ISessionHandOver: what the session's own resumption may do to it.
    bool TryLockSession() final { return m_sessionLock.TryLock(); }
    void UnlockSession() final { m_sessionLock.Unlock(); }
    bool HasInlineStatePending() const final { return m_inlineStatePending; }
    bool IsTerminating() const final { return m_terminating; }
    int GetNextState() const final { return m_nextState; }
    CHostSelectionHandshake* GetHandshakeForHandOver() final { return m_handshake.get(); }
    std::unique_ptr<CHostSelectionHandshake> TakeHandshake() final;
    void AdoptHandshake(std::unique_ptr<CHostSelectionHandshake> handshake) final;
    int GetHostReleaseCode() const final { return m_hostReleaseCode; }
    void SetHostReleaseCode(int code) final { m_hostReleaseCode = code; }
    std::unique_ptr<CSessionLink> ReleaseClientLink() final;
    void DropClientLink() final { DeleteLink(m_clientLink); }
    void AttachClientLink(std::unique_ptr<CSessionLink> link, const CInetAddress& address, int64_t now) final;
    CSpinLock& GetUseCountLock() final { return m_useCountLock; }
    CSessionRelay& GetRelay() final { return m_relay; }
    const char* GetHostLocalAddress() const final { return m_hostLocalAddress; }

    // State machine.
    int RunStateMachine();
    int DispatchIo();
    int RunHandler(int state, bool* goOn);
    bool IgnoresStep(int type, int state) const;
    void BeginHostSelection();
    void ArmReadsAfterReply();
    void OnClientInactive();
    void OnHostInactive();
    void OnClientDead();
    void OnClientEof();
    void OnHostUiPending();
    void OnTerminateSession();
    bool ClientIsIdle(int64_t now) const;
    // While a step runs outside the pool: true for the states that never
    // wait (see TryRelayInline); the others are left to a pool job.
    bool StateRunsInline(int state) const;
    bool RelayRunsInline() const;
    bool SetUpStepRunsInline() const;
    void EndInlineStep();
    // Runs the state machine unless the session rests where it is: a read
    // posted for the request, or a state waiting for a queued job.
    int RunIfMoved();
    // The time-outs that kicks come for: the request's time limit, the
    // client's write time-out.
    void CheckDeadlines();
    bool HostReleaseCodeIs(int first, int second) const;
    bool HostStillAuthenticating() const;
    void LogEndOfFile(const CSessionLink* link);

    // Data path.
    void BindHostService(CHostService* hostService);
    // The host connect's end, whichever dispatch it comes in: the reply's
    // state, with the connected host link in place; nothing while it waits.
    void EndHostConnect(CHostConnector::Outcome outcome);
    void AttachConnectedHost(std::unique_ptr<CSessionLink> link);
    void CreateReconnectBuffer() final;
    // A completion that only announced readability is received here: true
    // when the step goes on (bytes, the end of the stream, or a failure now
    // marked on the link), false when nothing was there after all.
    bool ReceiveAnnounced(CSessionLink* link);
    // The relay's write messages that wait for nothing give their storage
    // back, by the links' streaming (CSessionRelay::ReleaseIdleStorage).
    void ReleaseIdleStorage();
    void OnClientIo();
    void OnHostIo();
    void RelayClientRead();
    bool DrainPendingClientInput();
    void RelayHostRead();
    // Fetches what an SSH host link holds for the client without a host
    // read (prompts, the error screen, the connection thread's output) into
    // a buffer of its own and relays it like host output.
    void PollHostOutput();
    bool HostUsesSsh() const;
    // Copies through the relay into "Host Write" or "Client Write" and logs the copy.
    void CopyToHost(CProxyMessage& source);
    void CopyToClient(CProxyMessage& source);
    void LogCopy(const CProxyMessage& source, const CProxyMessage& target, int moved);
    void FlushToHost();
    void FlushToClient();
    // Sends what the link's socket takes of the channel's held bytes and of
    // the message, never waiting, and asks for a completion when anything
    // is left: the count of the message's bytes sent, or -1.
    int SendMessage(CSessionLink* link, const CProxyMessage& message, int offset = 0);
    // After the client's socket took (progress) or did not take bytes: the
    // flow control's stall clock, with a kick at the write time-out.
    void NoteClientProgress(bool progress) final;
    // Reads paused because the other side could not take more start again
    // once that side has drained (or, for the host, once no client is left).
    void ResumePausedReads();
    void OnClientWritable();
    void OnHostWritable();
    // Drops the client link after a failure, end of file or time-out; output
    // it did not take follows the undeliverable mode.
    void DetachClient();
    // The client failed or is treated as gone: the next state by the
    // undeliverable mode.
    void LoseClient();
    void RetainHostOutput(int count);
    // How much of the host output waiting in its socket a detached session
    // needs: the reconnect buffer's size (RETAIN), 0 (DISCARD), or -1 when
    // every byte is to be read (a client, mode ABORT, an SSH host, capture,
    // a station ID still to take).
    int DetachedHostKeep() const;
    // Counts host output that the host link dropped unread as host bytes
    // read and undelivered; gives the count.
    int CountDroppedHostOutput(CSessionLink* host);
    // Arms the host's next read; a detached session that got output waits
    // for its kick instead, so that a streaming host is read in batches.
    bool RearmHostRead(bool gotInput);
    // The kick of a detached session whose host read waits: reads what came.
    void PollDetachedHost();
    // One line for the first read of host output while no client is
    // attached; the later ones are counted and reported when a client comes
    // back or the session ends.
    void NoteUndeliveredOutput(bool buffered, int count);
    void ReportUndeliveredOutput() final;
    // Records "Client Write" in the relay's reconnect buffer and logs what was added.
    void RecordForReconnect();
    void DeleteLink(std::unique_ptr<CSessionLink>& link);
    void ApplyStationIdTemplate(CProxyMessage& message, int codeSet);
    void Capture(const char* tag, const CSessionLink* from, const CSessionLink* to, const CProxyMessage& message,
                 int codeSet) final;
    bool StartRead(CSessionLink* link) final;

    // Host-selection protocol.
    int ReadHspMessage();
    HspReadResult FeedHspReader();
    int ProcessHspRequest();
    int BuildHspResponse(char* buffer, int capacity);
    void SendHspResponse(int okState, int failState);
    void CaptureHspRequest();
    // The handshake is over once its reply is sent: the session keeps only
    // the values it needs for its life.
    void EndHostSelection();
    // Stores a new session ID under the table lock, so that no look-up by ID
    // sees it half written.
    void CommitSessionId(const char* sessionId);

    void SetClientLink(std::unique_ptr<CSessionLink> link);
    void SetHostLink(std::unique_ptr<CSessionLink> link);
    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool LogLevelReaches(int level) const;

    IProxyHost* m_application;
    CProxyService* m_proxyService;
    // Declared before the links, so that it outlives their channels.
    CSessionChannelContext m_channelContext{this};
    std::atomic<CHostService*> m_hostService{nullptr};
    std::atomic<CHostServiceRef*> m_hostServiceRef{nullptr};
    // The messages, tables, reconnect buffer, counters and undelivered
    // tallies of the relay; declared before the links, whose reads and
    // writes use its messages.
    CSessionRelay m_relay;
    char m_stationId[kStationIdSize] = {};
    char m_hostLocalAddress[kAddressTextSize] = {};
    CInetAddress m_clientAddress;
    char m_clientName[kNameSize];
    char m_sessionName[kNameSize];
    std::atomic<int> m_currentState{PSS_STEADY};
    int m_nextState = PSS_STEADY;
    std::atomic<bool> m_aborted{false};
    // Set once PSS_TERMINATE_SESSION has run: only the flush markers count then.
    bool m_terminating = false;
    int m_undeliverable = 2;
    const char* m_stationIdTemplate = nullptr;
    int m_stationIdBufferLength = 0;
    uint32_t m_number;
    // A returning client's hand-over and resumption, the coldstart clean-up,
    // and what only they use: the attach under way, the reconnections, the
    // client's attach time and nonce.
    CSessionResumption m_resumption{this, this};
    int m_useCount = 0;
    CSpinLock m_useCountLock;
    // Guards the names while SetNames rewrites them, for CopyName.
    mutable CSpinLock m_namesLock;
    CSpinLock m_sessionLock;
    std::atomic<int64_t> m_lastActivity;
    int64_t m_sweepMark = 0;
    CProxySession* m_tableNext = nullptr;
    CProxySession** m_tablePreviousNext = nullptr;
    std::unique_ptr<CSessionLink> m_clientLink;
    std::atomic<bool> m_clientAttached{false};
    std::unique_ptr<CSessionLink> m_hostLink;
    std::atomic<bool> m_hostAttached{false};
    // Paused reads, the stall clock and the waiting output, over the links
    // and the relay above.
    CSessionFlowControl m_flow{m_clientLink, m_hostLink, m_relay};
    std::atomic<bool> m_setUp{false};
    CTcpServices* m_listener;
    int m_hostTimeout = kDefaultHostTimeout;
    // An inline step set a next state that no pool job has run yet.
    bool m_inlineStatePending = false;
    // A step runs outside the pool (TryRelayInline, StartInline).
    bool m_steppingInline = false;
    // The host connect under way, with the link of its try.
    CHostConnector m_connector{this, m_listener, &m_relay.HostRead(), &m_relay.HostWrite()};
    // Monotonic milliseconds at construction, for the request's time limit.
    int64_t m_createdMs;
    char m_sessionId[kSessionIdSize] = {};
    // From the start of host selection until the reply is sent; handed to
    // the older session with a returning client.
    std::unique_ptr<CHostSelectionHandshake> m_handshake;
    // What the session keeps of its client's request: "disconnecthost" (see
    // HspRequest::hostReleaseCode); the client's nonce, which a returning
    // client must not use again, is the resumption's.
    int m_hostReleaseCode = 0;
};
