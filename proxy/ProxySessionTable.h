#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/SpinLock.h"

class CInetAddress;
class CProxySession;
class IProxyHost;
struct SessionStatusRow;

// The sessions of one proxy service: a hash table of the live sessions (by
// session address, 511 buckets) and a list of ended sessions waiting for
// deletion. A session is in at most one of the two, through its own list
// fields; sessions on the pending list are found by no look-up.
//
// Every look-up that hands a session to its caller takes a use of the session
// under the table lock, so the session cannot be deleted while the caller
// works with it; the caller releases the use (CProxySession::ReleaseUse).
// Pending sessions are deleted only when no use is left. The table lock is
// never held while a session's lock is waited for.
class CProxySessionTable {
public:
    static constexpr uint32_t kBucketCount = 511;
    // Pause between the rounds of the clean-up at stop.
    static constexpr int kCleanupRoundMs = 500;
    static constexpr int kCleanupSettleMs = 1000;
    static constexpr int kCleanupPendingMs = 250;
    // The clean-up names the sessions it waits for every this many rounds.
    static constexpr int kCleanupReportRounds = 20;

    explicit CProxySessionTable(IProxyHost* application);
    // Deletes no session: the proxy service empties the table first.
    ~CProxySessionTable();
    CProxySessionTable(const CProxySessionTable&) = delete;
    CProxySessionTable& operator=(const CProxySessionTable&) = delete;

    void Lock() { m_lock.Lock(); }
    void Unlock() { m_lock.Unlock(); }

    // Appends the session to its bucket unless it is there already.
    void Add(CProxySession* session, bool lock = true);
    // Unlinks it from its bucket; false when it was not there.
    bool Remove(CProxySession* session, bool lock = true);
    bool Contains(CProxySession* session, bool lock = true);
    // Takes a use of the session when it is in its bucket and still has this
    // session number (an address reused by a newer session does not count).
    bool UseIfPresent(CProxySession* session, uint32_t number);
    // The first session other than the excluded one whose session ID equals
    // the text exactly, with a use taken; null when none.
    CProxySession* FindBySessionId(const char* sessionId, CProxySession* excluded, bool lock = true);
    // Every session with this client address (the port compared unless
    // ignorePort), in bucket order, at most capacity, each with a use taken.
    int FindAllByClientAddress(const CInetAddress& address, int ignorePort, CProxySession** sessions, int capacity,
                               bool lock = true);
    // The session with the number, with a use taken; null when none.
    CProxySession* FindByNumber(uint32_t number, bool lock = true);
    // Logs the request and aborts the session (PSS_TERMINATE_SESSION).
    void DestroySession(CProxySession* session);
    void AddPending(CProxySession* session);
    // 1 when every bucket is empty (the pending list does not count).
    int IsEmpty();
    int PendingCount();

    // Inactivity time-outs against the time `now` (seconds since 1970): idle
    // clients get PSS_CLIENT_INACTIVE queued, idle detached sessions are
    // aborted. It only queues; each session re-checks under its own lock.
    void Sweep(int64_t now);
    // Deletes the pending sessions that no thread uses; gives how many.
    size_t DeletePending();
    // At stop: aborts every session and waits until all are gone.
    void Cleanup();
    // One status line per session; returns their number.
    int DumpProgramState();
    // Appends the row of every session.
    void AddStatusRows(std::vector<SessionStatusRow>& rows);

private:
    struct SessionQueue {
        CProxySession* first = nullptr;
        CProxySession** last = &first;
    };

    static uint32_t BucketOf(const CProxySession* session);
    static void Append(SessionQueue& queue, CProxySession* session);
    static void Unlink(SessionQueue& queue, CProxySession* session);
    bool InBucketLocked(const CProxySession* session) const;
    bool IsEmptyLocked() const;
    // Aborts every idle session for shutdown; true when at least one was.
    bool AbortIdleSessions(int round);

    IProxyHost* m_application;
    CSpinLock m_lock;
    SessionQueue m_buckets[kBucketCount];
    SessionQueue m_pending;
};
