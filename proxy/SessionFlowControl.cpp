/*
 * Works out from the links and the relay's write messages which side has output waiting, and from
 * that when a paused read may resume and how much a host read may take. The stall clock runs on
 * two times: when the client last took bytes, and when the one outstanding kick is due.
 */
#include "proxy/SessionFlowControl.h"

#include "proxy/SessionLink.h"
#include "proxy/SessionRelay.h"

bool CSessionFlowControl::ClientOutputWaiting() const
{
    // Without a client link nothing counts as waiting, even if the relay still holds bytes; this
    // also lets a paused host read resume after the client is gone.
    return m_clientLink && (m_relay.ClientWrite().GetLength() > 0 || m_clientLink->PendingOutput() > 0);
}

bool CSessionFlowControl::HostOutputWaiting() const
{
    return m_hostLink && (m_relay.HostWrite().GetLength() > 0 || m_hostLink->PendingOutput() > 0 ||
                          m_hostLink->IsWriteBlocked());
}

void CSessionFlowControl::SendHeldOutput(CSessionLink* link)
{
    if (link->PendingOutput() > 0)
        link->ArmWrite();
}

int CSessionFlowControl::HostReadLimit() const
{
    if (!m_clientLink || !m_hostLink)
        return -1;
    int room = m_clientLink->SendRoom();
    if (room < 0)
        return -1;
    // For example, room for 1500 bytes gives a limit of 4000, and room for 20000 gives 20000.
    return room > kMinHostRead ? room : kMinHostRead;
}

bool CSessionFlowControl::TakeHostReadResume()
{
    // A batched pause without a client is left to EndHostBatch.
    if (!m_hostReadPaused || !m_hostLink || ClientOutputWaiting() || (m_hostReadBatched && !m_clientLink))
        return false;
    m_hostReadPaused = false;
    m_hostReadBatched = false;
    return true;
}

bool CSessionFlowControl::TakeClientReadResume()
{
    if (!m_clientReadPaused || !m_clientLink || HostOutputWaiting())
        return false;
    m_clientReadPaused = false;
    return true;
}

int64_t CSessionFlowControl::NoteClientProgress(bool progress, int64_t nowMs, int writeTimeoutSeconds)
{
    if (!ClientOutputWaiting()) {
        m_clientStallSinceMs = 0;
        return 0;
    }
    if (progress || m_clientStallSinceMs == 0)
        m_clientStallSinceMs = nowMs;
    // While a kick is outstanding, progress moves only the clock, not the kick.
    if (writeTimeoutSeconds <= 0 || m_stallKickDueMs != 0)
        return 0;
    m_stallKickDueMs = m_clientStallSinceMs + int64_t{writeTimeoutSeconds} * 1000;
    return m_stallKickDueMs;
}

bool CSessionFlowControl::CheckClientStall(int64_t nowMs, int writeTimeoutSeconds, bool ready, int64_t* kickDueMs)
{
    *kickDueMs = 0;
    if (m_stallKickDueMs == 0 || nowMs < m_stallKickDueMs)
        return false;
    // Cleared first, because NoteClientProgress schedules nothing while a due time is set.
    m_stallKickDueMs = 0;
    if (m_clientStallSinceMs == 0 || !ClientOutputWaiting() || !ready || writeTimeoutSeconds <= 0)
        return false;
    // With a time-out of 30 seconds and a clock started at 10000, the kick is due at 40000. If the
    // client took bytes at 25000, only 15000 ms have passed by then, and the next kick is set for
    // 55000.
    if (nowMs - m_clientStallSinceMs < int64_t{writeTimeoutSeconds} * 1000) {
        // The client took something meanwhile: the clock watches on.
        *kickDueMs = NoteClientProgress(false, nowMs, writeTimeoutSeconds);
        return false;
    }
    m_clientStallSinceMs = 0;
    return true;
}
