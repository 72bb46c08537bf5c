/*
 * Keeps connection and traffic counters for the client side and the host side, plus the host
 * connect retries and failures. Each counting method holds the spin lock for its whole body, so
 * GetStatistics cannot copy a paired update half done.
 */
#include "proxy/HostServiceRef.h"

namespace {
// The counter of the given side out of a client and host pair.
template <typename Counter>
Counter& OfSide(ConnectionSide side, Counter& client, Counter& host)
{
    // A side other than CONNECTION_HOST counts as the client. The result is a reference, so the
    // caller's increment changes the statistics themselves.
    return side == CONNECTION_HOST ? host : client;
}
} // namespace

void CHostServiceRef::CountConnectionStarted(ConnectionSide side)
{
    CSpinGuard guard(m_lock);
    // Three starts and one end leave 2 active and 3 in total.
    ++OfSide(side, m_statistics.clientConnectionsActive, m_statistics.hostConnectionsActive);
    ++OfSide(side, m_statistics.clientConnectionsTotal, m_statistics.hostConnectionsTotal);
}

void CHostServiceRef::CountConnectionEnded(ConnectionSide side)
{
    CSpinGuard guard(m_lock);
    // Must follow one start on the same side, as nothing here stops the count at zero.
    --OfSide(side, m_statistics.clientConnectionsActive, m_statistics.hostConnectionsActive);
}

void CHostServiceRef::CountConnectionAborted(ConnectionSide side)
{
    CSpinGuard guard(m_lock);
    // The active count stays as it is; CountConnectionEnded is what lowers it.
    ++OfSide(side, m_statistics.clientConnectionsAborted, m_statistics.hostConnectionsAborted);
}

void CHostServiceRef::CountConnectionTimedOut(ConnectionSide side)
{
    CSpinGuard guard(m_lock);
    ++OfSide(side, m_statistics.clientConnectionsTimedOut, m_statistics.hostConnectionsTimedOut);
}

void CHostServiceRef::AddClientBytesRead(uint32_t count)
{
    CSpinGuard guard(m_lock);
    m_statistics.clientBytesRead += count;
}

void CHostServiceRef::AddClientBytesWritten(uint32_t count)
{
    CSpinGuard guard(m_lock);
    m_statistics.clientBytesWritten += count;
}

void CHostServiceRef::AddHostBytesRead(uint32_t count)
{
    CSpinGuard guard(m_lock);
    m_statistics.hostBytesRead += count;
}

void CHostServiceRef::AddHostBytesWritten(uint32_t count)
{
    CSpinGuard guard(m_lock);
    m_statistics.hostBytesWritten += count;
}

void CHostServiceRef::CountHostConnectRetry()
{
    CSpinGuard guard(m_lock);
    ++m_statistics.hostConnectRetries;
}

void CHostServiceRef::CountHostConnectFailure()
{
    CSpinGuard guard(m_lock);
    ++m_statistics.hostConnectsFailed;
}

ConnectionStatistics CHostServiceRef::GetStatistics() const
{
    CSpinGuard guard(m_lock);
    // The copy is made before the guard is destroyed, so its counters all belong to one moment.
    return m_statistics;
}
