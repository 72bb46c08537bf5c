/*
 * Tracks sessions from the time they are added until they are deleted. Live sessions sit in
 * buckets chosen by their address; ended ones wait on a pending list until their use count is
 * zero. Both kinds of list run through the same link fields in the session and are guarded by one
 * table lock. Work that calls into a session's state handling is gathered under that lock with a
 * use taken, then carried out after the lock is released, and the use is given back last. Methods
 * with a lock parameter expect a caller passing false to hold the table lock already.
 */
#include "proxy/ProxySessionTable.h"

#include <cstring>
#include <vector>

#include "platform/LocalTime.h"
#include "platform/Sleep.h"
#include "proxy/HostService.h"
#include "proxy/ProxyHost.h"
#include "proxy/ProxyService.h"
#include "proxy/ProxySession.h"
#include "runtime/LogLevel.h"
#include "runtime/StatusRows.h"

namespace {

// A session picked under the table lock, with a use held, and what to do with it.
struct SweepAction {
    CProxySession* session;
    // True queues PSS_HOST_INACTIVE, false PSS_CLIENT_INACTIVE.
    bool abort;
};

}  // namespace

CProxySessionTable::CProxySessionTable(IProxyHost* application) : m_application(application) {}

CProxySessionTable::~CProxySessionTable() = default;

uint32_t CProxySessionTable::BucketOf(const CProxySession* session)
{
    // The odd bucket count lets aligned addresses, whose low bits are zero, still reach every
    // bucket. Address 65536 gives bucket 128, since 511 * 128 = 65408.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(session) % kBucketCount);
}

// The queue's last field points at the link to be filled next: first while the queue is empty,
// otherwise the m_tableNext of the last session. That is why no empty case is needed. The session
// must be in no queue, because its link fields are overwritten.
void CProxySessionTable::Append(SessionQueue& queue, CProxySession* session)
{
    session->m_tableNext = nullptr;
    session->m_tablePreviousNext = queue.last;
    *queue.last = session;
    queue.last = &session->m_tableNext;
}

// Takes constant time, since m_tablePreviousNext holds the address of the link that points at this
// session. With A, B, C queued, unlinking B makes A's link point at C and C remember A's link;
// unlinking C instead moves last back to B's link. The session must be in the queue passed in, or
// the wrong last would be changed.
void CProxySessionTable::Unlink(SessionQueue& queue, CProxySession* session)
{
    if (session->m_tableNext)
        session->m_tableNext->m_tablePreviousNext = session->m_tablePreviousNext;
    else
        queue.last = session->m_tablePreviousNext;
    *session->m_tablePreviousNext = session->m_tableNext;
    session->m_tableNext = nullptr;
    session->m_tablePreviousNext = nullptr;
}

// The caller holds the table lock.
bool CProxySessionTable::InBucketLocked(const CProxySession* session) const
{
    // Only addresses are compared: the session asked about may be gone.
    for (const CProxySession* entry = m_buckets[BucketOf(session)].first; entry; entry = entry->m_tableNext)
        if (entry == session)
            return true;
    return false;
}

void CProxySessionTable::Add(CProxySession* session, bool lock)
{
    if (lock)
        m_lock.Lock();
    // Check and append happen under one hold of the lock, so two threads adding the same session
    // link it once. The check covers the bucket alone; a session on the pending list must not be
    // passed here.
    if (!InBucketLocked(session))
        Append(m_buckets[BucketOf(session)], session);
    if (lock)
        m_lock.Unlock();
}

// When two threads remove the same session, just one gets true, so the result can decide who
// carries on with ending it.
bool CProxySessionTable::Remove(CProxySession* session, bool lock)
{
    if (lock)
        m_lock.Lock();
    bool present = InBucketLocked(session);
    if (present)
        Unlink(m_buckets[BucketOf(session)], session);
    if (lock)
        m_lock.Unlock();
    return present;
}

// Takes no use, so after the lock is released the answer may be out of date; UseIfPresent is the
// call for working with the session afterwards.
bool CProxySessionTable::Contains(CProxySession* session, bool lock)
{
    if (lock)
        m_lock.Lock();
    bool present = InBucketLocked(session);
    if (lock)
        m_lock.Unlock();
    return present;
}

bool CProxySessionTable::UseIfPresent(CProxySession* session, uint32_t number)
{
    CSpinGuard guard(m_lock);
    // The order matters: the session is dereferenced for its number only once its address was
    // found in the bucket.
    if (!InBucketLocked(session) || session->GetNumber() != number)
        return false;
    session->AddUse();
    return true;
}

CProxySession* CProxySessionTable::FindBySessionId(const char* sessionId, CProxySession* excluded, bool lock)
{
    // An empty ID matches nothing, so sessions that have no ID yet are not found by it.
    if (!sessionId || !sessionId[0])
        return nullptr;
    CProxySession* found = nullptr;
    if (lock)
        m_lock.Lock();
    // Buckets are chosen by address, not by ID, so all of them may have to be searched. The break
    // leaves just the inner loop; the test of found ends the outer one.
    for (uint32_t i = 0; i < kBucketCount && !found; ++i) {
        for (CProxySession* entry = m_buckets[i].first; entry; entry = entry->m_tableNext) {
            if (entry != excluded && strcmp(entry->GetSessionId(), sessionId) == 0) {
                entry->AddUse();
                found = entry;
                break;
            }
        }
    }
    if (lock)
        m_lock.Unlock();
    return found;
}

// The caller must release a use for each of the returned count of sessions. A count equal to
// capacity can mean that further matches were left out; a capacity of 0 writes nothing.
int CProxySessionTable::FindAllByClientAddress(const CInetAddress& address, int ignorePort, CProxySession** sessions,
                                               int capacity, bool lock)
{
    int count = 0;
    if (lock)
        m_lock.Lock();
    for (uint32_t i = 0; i < kBucketCount && count < capacity; ++i) {
        for (CProxySession* entry = m_buckets[i].first; entry && count < capacity; entry = entry->m_tableNext) {
            if (entry->MatchesClientAddress(address, ignorePort)) {
                entry->AddUse();
                sessions[count++] = entry;
            }
        }
    }
    if (lock)
        m_lock.Unlock();
    return count;
}

CProxySession* CProxySessionTable::FindByNumber(uint32_t number, bool lock)
{
    CProxySession* found = nullptr;
    if (lock)
        m_lock.Lock();
    for (uint32_t i = 0; i < kBucketCount && !found; ++i) {
        for (CProxySession* entry = m_buckets[i].first; entry; entry = entry->m_tableNext) {
            if (entry->GetNumber() == number) {
                entry->AddUse();
                found = entry;
                break;
            }
        }
    }
    if (lock)
        m_lock.Unlock();
    return found;
}

// Takes neither the lock nor a use, so the caller must hold a use that keeps the session alive
// through the log line and the abort.
void CProxySessionTable::DestroySession(CProxySession* session)
{
    m_application->Log(LOG_WARNING, "%s: Destroying session per user request", session->GetName());
    session->Abort(ABORT_USER_REQUEST);
}

// The session must have been removed from its bucket first: both lists use the same link fields,
// and nothing is checked here.
void CProxySessionTable::AddPending(CProxySession* session)
{
    CSpinGuard guard(m_lock);
    Append(m_pending, session);
}

bool CProxySessionTable::IsEmptyLocked() const
{
    for (const SessionQueue& bucket : m_buckets)
        if (bucket.first)
            return false;
    return true;
}

int CProxySessionTable::IsEmpty()
{
    CSpinGuard guard(m_lock);
    return IsEmptyLocked() ? 1 : 0;
}

int CProxySessionTable::PendingCount()
{
    CSpinGuard guard(m_lock);
    int count = 0;
    for (CProxySession* entry = m_pending.first; entry; entry = entry->m_tableNext)
        ++count;
    return count;
}

void CProxySessionTable::Sweep(int64_t now)
{
    std::vector<SweepAction> actions;
    std::vector<CProxySession*> overdue;
    bool shuttingDown = m_application->IsShuttingDown();
    // Request deadlines are measured on the monotonic clock, unlike the inactivity limits, which
    // use the time passed in.
    int64_t nowMs = MonotonicMilliseconds();
    {
        CSpinGuard guard(m_lock);
        for (SessionQueue& bucket : m_buckets) {
            for (CProxySession* session = bucket.first; session; session = session->m_tableNext) {
                CHostService* hostService = session->GetHostService();
                // A connection still without its request has its own time
                // limit; the sweep only makes sure its kick comes. Sessions
                // busy in a step are looked at like the others: what the
                // sweep queues is checked again under the session's lock.
                if (!hostService) {
                    if (session->IsRequestOverdue(nowMs)) {
                        session->AddUse();
                        overdue.push_back(session);
                    }
                    continue;
                }
                // Activity before a limit counts as idle. With now 1000, a host time-out of 300
                // and a proxy time-out of 120, the limits are 700 and 880: last activity at 800 is
                // too old for the client but not for the host.
                int64_t hostLimit = now - hostService->GetTimeout();
                int proxyTimeout = session->GetProxyService()->GetTimeout();
                int64_t clientLimit = now - proxyTimeout;
                int64_t lastActivity = session->GetLastActivity();
                // A proxy time-out of 0 turns the client check off. The sweep mark holds the host
                // limit last acted on, so a repeated sweep with the same limit queues nothing
                // twice.
                if (proxyTimeout != 0 && lastActivity < clientLimit && session->GetSweepMark() != hostLimit &&
                    session->HasClientLink()) {
                    session->SetSweepMark(hostLimit);
                    session->AddUse();
                    actions.push_back({session, false});
                }
                // If the client branch has just set the mark, this test fails, so one sweep queues
                // at most one state per session. A session that still has its client link is
                // aborted here only during shutdown.
                if (lastActivity < hostLimit && session->GetSweepMark() != hostLimit) {
                    session->SetSweepMark(hostLimit);
                    if (shuttingDown || !session->HasClientLink()) {
                        session->AddUse();
                        actions.push_back({session, true});
                    }
                }
            }
        }
    }
    // Only states are queued; each session checks again under its own lock
    // that it is still idle before it closes anything.
    for (const SweepAction& action : actions) {
        // The use taken in the sweep keeps the session from being deleted until its state is
        // queued; it must not be touched after ReleaseUse.
        action.session->QueueState(action.abort ? PSS_HOST_INACTIVE : PSS_CLIENT_INACTIVE);
        action.session->ReleaseUse();
    }
    for (CProxySession* session : overdue) {
        session->QueueKick();
        session->ReleaseUse();
    }
}

size_t CProxySessionTable::DeletePending()
{
    std::vector<CProxySession*> deletable;
    {
        CSpinGuard guard(m_lock);
        CProxySession* session = m_pending.first;
        while (session) {
            // Read before Unlink, which clears the session's link.
            CProxySession* next = session->m_tableNext;
            int uses = session->GetUseCount();
            // Look-ups take their uses under this same lock and search just the buckets, so they
            // cannot raise the count of a pending session once it is seen as zero. Sessions still
            // in use stay listed for a later call.
            if (uses == 0) {
                Unlink(m_pending, session);
                deletable.push_back(session);
            } else if (m_application->CurrentLogLevel() >= LOG_DEBUG) {
                m_application->Log(LOG_DEBUG, "%s: Session still in use: %d", session->GetName(), uses);
            }
            session = next;
        }
    }
    // Unlinked and unused, these sessions can be reached by no one: they are
    // deleted outside the table lock.
    for (CProxySession* session : deletable) {
        if (m_application->CurrentLogLevel() >= LOG_INFO)
            m_application->Log(LOG_INFO, "%s: Deleting session", session->GetName());
        delete session;
    }
    return deletable.size();
}

bool CProxySessionTable::AbortIdleSessions(int round)
{
    bool aborted = false;
    for (SessionQueue& bucket : m_buckets) {
        // Gathered bucket by bucket, so the lock is held briefly and is free again when Abort
        // runs. Sessions in use are left for a later round.
        std::vector<CProxySession*> idle;
        {
            CSpinGuard guard(m_lock);
            for (CProxySession* session = bucket.first; session; session = session->m_tableNext) {
                if (session->GetUseCount() == 0) {
                    session->AddUse();
                    idle.push_back(session);
                } else if (round % kCleanupReportRounds == 0) {
                    m_application->Log(LOG_INFO, "%s: Waiting for in-use session", session->GetName());
                }
            }
        }
        for (CProxySession* session : idle) {
            session->Abort(ABORT_PROGRAM_SHUTDOWN);
            session->ReleaseUse();
            aborted = true;
        }
    }
    return aborted;
}

void CProxySessionTable::Cleanup()
{
    if (IsEmpty())
        return;
    m_application->Log(LOG_INFO, "Proxy services cleaning up pending sessions");
    bool aborted = false;
    // There is no time limit: rounds go on until every bucket is empty, and a session in use holds
    // the loop up until it is released and removed.
    for (int round = 1; !IsEmpty(); ++round) {
        if (AbortIdleSessions(round))
            aborted = true;
        SleepMilliseconds(kCleanupRoundMs);
    }
    if (aborted) {
        // Gives aborted sessions time to reach the pending list before it is first counted.
        SleepMilliseconds(kCleanupSettleMs);
        // One pass may not be enough, because sessions whose uses are not yet released are skipped
        // by DeletePending.
        while (PendingCount() > 0) {
            DeletePending();
            SleepMilliseconds(kCleanupPendingMs);
        }
    }
    m_application->Log(LOG_INFO, "Proxy services pending sessions cleanup completed");
}

int CProxySessionTable::DumpProgramState()
{
    CSpinGuard guard(m_lock);
    int count = 0;
    for (SessionQueue& bucket : m_buckets) {
        for (CProxySession* session = bucket.first; session; session = session->m_tableNext) {
            // Runs with the table lock held, which keeps the session linked without a use being
            // taken; the same goes for StatusRow below.
            session->LogStatus();
            ++count;
        }
    }
    return count;
}

// Rows already in the vector are kept; new ones follow in bucket order, which depends on addresses
// and not on session numbers.
void CProxySessionTable::AddStatusRows(std::vector<SessionStatusRow>& rows)
{
    CSpinGuard guard(m_lock);
    for (SessionQueue& bucket : m_buckets)
        for (CProxySession* session = bucket.first; session; session = session->m_tableNext)
            rows.push_back(session->StatusRow());
}
