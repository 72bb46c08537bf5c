#pragma once
#include <cstdint>
#include <memory>

class CHostSelectionHandshake;
class CInetAddress;
class CProxyMessage;
class CSessionLink;
class CSessionRelay;
class CSpinLock;

// What a proxy session opens to its own resumption (CSessionResumption),
// beyond its public face: its lock, for a hand-over that another session's
// step makes; the state it goes to next; its handshake, host release code
// and client link, which a returning client brings; its relay, for the
// reconnect buffer and its replay; and the few steps of its data path that
// a resumption runs. A resumption reaches another session only through
// that session's own resumption, so each session's parts are touched by
// its own objects alone.
class ISessionHandOver {
public:
    // The session's lock, for a hand-over from the step of another session.
    virtual bool TryLockSession() = 0;
    virtual void UnlockSession() = 0;
    // A state that a step outside the pool reached waits for its pool job.
    virtual bool HasInlineStatePending() const = 0;
    // PSS_TERMINATE_SESSION has run.
    virtual bool IsTerminating() const = 0;
    virtual int GetNextState() const = 0;

    // The handshake under way (null once the reply is sent), and its move
    // to the session that replies with it.
    virtual CHostSelectionHandshake* GetHandshakeForHandOver() = 0;
    virtual std::unique_ptr<CHostSelectionHandshake> TakeHandshake() = 0;
    virtual void AdoptHandshake(std::unique_ptr<CHostSelectionHandshake> handshake) = 0;
    // "disconnecthost" of the client's request.
    virtual int GetHostReleaseCode() const = 0;
    virtual void SetHostReleaseCode(int code) = 0;

    // Hands the client link out of the session, which has no client then.
    virtual std::unique_ptr<CSessionLink> ReleaseClientLink() = 0;
    // Deletes the client link the session has (the returning client replaces it).
    virtual void DropClientLink() = 0;
    // Attaches a handed-over client link from the given address, whose
    // request is the client's latest activity.
    virtual void AttachClientLink(std::unique_ptr<CSessionLink> link, const CInetAddress& address, int64_t now) = 0;
    // The lock under which the client's attach time is read and written.
    virtual CSpinLock& GetUseCountLock() = 0;

    virtual CSessionRelay& GetRelay() = 0;
    virtual void CreateReconnectBuffer() = 0;
    // Logs the host output that found no client since the last report.
    virtual void ReportUndeliveredOutput() = 0;
    virtual bool StartRead(CSessionLink* link) = 0;
    virtual void Capture(const char* tag, const CSessionLink* from, const CSessionLink* to,
                         const CProxyMessage& message, int codeSet) = 0;
    virtual void NoteClientProgress(bool progress) = 0;
    // The host link's local address, for the log.
    virtual const char* GetHostLocalAddress() const = 0;

protected:
    ~ISessionHandOver() = default;
};
