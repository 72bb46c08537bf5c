/*
 * Relays bytes between the messages of a session's two sides and keeps host output until it is
 * delivered or recorded. Host output gathers in "Client Write"; from there it leaves at the front
 * as deliveries are reported, or is recorded whole and then dropped when no client took it. The
 * count of taken bytes describes a prefix of that message, so the two change together.
 */
#include "proxy/SessionRelay.h"

#include <cstring>

#include "proxy/ReconnectBuffer.h"
#include "runtime/XlateTable.h"

CSessionRelay::CSessionRelay()
{
    m_clientRead.SetTag("Client Read");
    m_clientWrite.SetTag("Client Write");
    m_hostRead.SetTag("Host Read");
    m_hostWrite.SetTag("Host Write");
    m_replay.SetTag("Reconnect");
    m_hostPoll.SetTag("Host Poll");
}

CSessionRelay::~CSessionRelay() = default;

void CSessionRelay::SetTranslation(const CXlateTable* fromHost, const CXlateTable* toHost, int codeSet)
{
    m_fromHostTable = fromHost;
    m_toHostTable = toHost;
    m_codeSet = codeSet;
}

int CSessionRelay::CopyMessage(CProxyMessage& source, CProxyMessage& target, const CXlateTable* table)
{
    int start = target.GetLength();
    // A buffer taken whole means the target was empty, so its full length is the count moved.
    // Otherwise, with 10 bytes waiting and 5 appended, translation covers only bytes 10 to 14.
    int moved = target.TakeBufferOf(source) ? target.GetLength() : target.AppendFrom(source);
    if (table)
        table->Translate(target.GetBuffer() + start, moved);
    return moved;
}

void CSessionRelay::ReleaseIdleStorage(bool clientStreams, bool hostStreams)
{
    if (m_hostWrite.GetLength() == 0 && !clientStreams)
        m_hostWrite.ReleaseStorage();
    if (m_clientWrite.GetLength() == 0 && !hostStreams)
        m_clientWrite.ReleaseStorage();
}

void CSessionRelay::SetReconnectBuffer(std::unique_ptr<CReconnectBuffer> buffer)
{
    m_reconnectBuffer = std::move(buffer);
}

void CSessionRelay::DropReconnectBuffer()
{
    m_reconnectBuffer.reset();
}

int CSessionRelay::DeliverClientWrite(int delivered, bool ssh)
{
    int length = m_clientWrite.GetLength();
    if (delivered > length)
        delivered = length;
    if (delivered <= 0)
        return 0;
    int recorded = 0;
    if (m_reconnectBuffer) {
        // Recording comes before Consume, which removes these bytes from the message.
        m_reconnectBuffer->Add(m_clientWrite.GetBuffer(), delivered, ssh);
        recorded = delivered;
    }
    m_clientWrite.Consume(delivered);
    // With 100 bytes taken and 60 delivered, 40 stay counted; the count stops at 0.
    m_clientWriteTaken = m_clientWriteTaken > delivered ? m_clientWriteTaken - delivered : 0;
    return recorded;
}

int CSessionRelay::RecordForReconnect(bool ssh)
{
    int length = m_clientWrite.GetLength();
    if (!m_reconnectBuffer || length == 0)
        return 0;
    // The bytes stay in the message until DropClientWrite.
    m_reconnectBuffer->Add(m_clientWrite.GetBuffer(), length, ssh);
    return length;
}

void CSessionRelay::DropClientWrite()
{
    m_clientWrite.Reset();
    m_clientWriteTaken = 0;
}

bool CSessionRelay::PrepareReplay()
{
    // Emptied even without a buffer, so earlier bytes cannot pass for a replay.
    m_replay.Reset();
    return m_reconnectBuffer && m_reconnectBuffer->Extract(m_replay) && m_replay.GetLength() > 0;
}

void CSessionRelay::EndReplay()
{
    m_replay.Reset();
    m_replay.ReleaseStorage();
}

bool CSessionRelay::StageReconnectString(const unsigned char* bytes, int length)
{
    m_clientRead.Reset();
    if (!m_clientRead.Reserve(length))
        return false;
    memcpy(m_clientRead.GetBuffer(), bytes, static_cast<size_t>(length));
    m_clientRead.SetLength(length);
    if (m_toHostTable)
        m_toHostTable->Translate(m_clientRead.GetBuffer(), length);
    return true;
}

bool CSessionRelay::CountUndelivered(bool buffered, int count)
{
    UndeliveredTally& tally = buffered ? m_buffered : m_discarded;
    // Reads of 100, 50 and 30 bytes leave reads at 3 and bytes at 80.
    if (tally.reads++ == 0)
        return true;
    tally.bytes += static_cast<uint64_t>(count);
    return false;
}

void CSessionRelay::ClearUndelivered()
{
    m_buffered = UndeliveredTally{};
    m_discarded = UndeliveredTally{};
}
