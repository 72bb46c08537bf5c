#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "proxy/ProxyMessage.h"

class CReconnectBuffer;
class CXlateTable;

// The bytes that one proxy session relays between its client and its host,
// and what the session keeps about them: the four messages between the
// links ("Client Read", "Client Write", "Host Read", "Host Write"), the
// scratch messages of an SSH host's polls and of a replay, the translation
// tables and code set of the bound host service, the reconnect buffer, how
// much of "Client Write" the client's channel holds, the byte counters, and the
// tallies of host output that found no client.
//
// It knows nothing of the links, the state machine or the log: the session
// owns it, drives it under the session's lock and does the logging. Only
// the byte counters may be read without that lock.
class CSessionRelay {
public:
    // Host output that found no client since the last report: every read
    // of it, and the bytes of all reads but the first (the first one's own
    // log line names its bytes).
    struct UndeliveredTally {
        int reads = 0;
        uint64_t bytes = 0;
    };

    CSessionRelay();
    ~CSessionRelay();
    CSessionRelay(const CSessionRelay&) = delete;
    CSessionRelay& operator=(const CSessionRelay&) = delete;

    // Every message takes its storage when bytes come and gives it back
    // when it waits for nothing again (the links' reads of idle peers only
    // wait for readability), so an idle session holds none of it.
    CProxyMessage& ClientRead() { return m_clientRead; }
    CProxyMessage& ClientWrite() { return m_clientWrite; }
    CProxyMessage& HostRead() { return m_hostRead; }
    CProxyMessage& HostWrite() { return m_hostWrite; }
    const CProxyMessage& ClientRead() const { return m_clientRead; }
    const CProxyMessage& ClientWrite() const { return m_clientWrite; }
    const CProxyMessage& HostRead() const { return m_hostRead; }
    const CProxyMessage& HostWrite() const { return m_hostWrite; }
    // Target of an SSH host link's polls: no link reads into it.
    CProxyMessage& HostPoll() { return m_hostPoll; }
    const CProxyMessage& HostPoll() const { return m_hostPoll; }
    // Scratch for replaying the reconnect buffer: no link reads into it.
    CProxyMessage& Replay() { return m_replay; }

    // The bound host service's tables (null: bytes cross unchanged) and code set.
    void SetTranslation(const CXlateTable* fromHost, const CXlateTable* toHost, int codeSet);
    const CXlateTable* GetFromHostTable() const { return m_fromHostTable; }
    const CXlateTable* GetToHostTable() const { return m_toHostTable; }
    int GetCodeSet() const { return m_codeSet; }

    // Moves all of the source's bytes behind the target's and translates
    // the moved bytes (only those) through the table, if any: the count
    // moved. An empty target takes the source's buffer whole, so a stream's
    // chunk crosses without a copy and the source gets the target's zeroed
    // buffer.
    static int CopyMessage(CProxyMessage& source, CProxyMessage& target, const CXlateTable* table);
    // The client's bytes into "Host Write" through the to-host table.
    int CopyToHost(CProxyMessage& source) { return CopyMessage(source, m_hostWrite, m_toHostTable); }
    // The host's bytes into "Client Write" through the from-host table.
    int CopyToClient(CProxyMessage& source) { return CopyMessage(source, m_clientWrite, m_fromHostTable); }

    // Write messages that wait for nothing give their storage back: each
    // once emptied, unless the read that feeds it streams (its buffers then
    // circulate between the two). clientStreams is the client link's flag,
    // which feeds "Host Write"; hostStreams the host link's.
    void ReleaseIdleStorage(bool clientStreams, bool hostStreams);

    // Null until the session makes one (a client came back, say).
    CReconnectBuffer* GetReconnectBuffer() const { return m_reconnectBuffer.get(); }
    void SetReconnectBuffer(std::unique_ptr<CReconnectBuffer> buffer);
    void DropReconnectBuffer();

    // "Client Write" keeps the host's output until the client's socket has
    // it: its first GetClientWriteTaken() bytes are in the client link's
    // channel (which may hold them enciphered), the rest waits for the
    // channel. The reconnect buffer records output once it is delivered, so
    // that at a return the buffer holds what came before everything still
    // kept here, and the two never overlap.
    int GetClientWriteTaken() const { return m_clientWriteTaken; }
    // The channel took `count` more bytes of "Client Write".
    void NoteClientWriteTaken(int count) { m_clientWriteTaken += count; }
    // The first `delivered` bytes of "Client Write" reached the client's
    // socket: they are recorded as one record (ssh: the host uses SSH, see
    // CReconnectBuffer::Add) and leave the message. The count recorded, 0
    // without a buffer.
    int DeliverClientWrite(int delivered, bool ssh);
    // The channel that held the taken bytes is gone (the client link was
    // replaced): all of "Client Write" waits to be sent again.
    void ForgetClientWriteTaken() { m_clientWriteTaken = 0; }
    // Records all of "Client Write", host output that found no client, as
    // one record: the count handed to the buffer, 0 when there was nothing
    // to add or no buffer.
    int RecordForReconnect(bool ssh);
    // Empties "Client Write", whose bytes found no client.
    void DropClientWrite();
    // Extracts the reconnect buffer into the replay scratch: true when that
    // holds bytes. Everything still in "Client Write" comes after them.
    bool PrepareReplay();
    // Empties the replay scratch and gives its storage back.
    void EndReplay();
    // Puts a reconnect string into "Client Read" translated through the
    // to-host table, as the client's own bytes would be. False, with "Client
    // Read" left empty, when the storage cannot be had.
    bool StageReconnectString(const unsigned char* bytes, int length);

    void AddClientBytesRead(int count) { Add(m_clientBytesRead, count); }
    void AddClientBytesWritten(int count) { Add(m_clientBytesWritten, count); }
    void AddHostBytesRead(int count) { Add(m_hostBytesRead, count); }
    void AddHostBytesWritten(int count) { Add(m_hostBytesWritten, count); }
    uint64_t GetClientBytesRead() const { return m_clientBytesRead.load(); }
    uint64_t GetClientBytesWritten() const { return m_clientBytesWritten.load(); }
    uint64_t GetHostBytesRead() const { return m_hostBytesRead.load(); }
    uint64_t GetHostBytesWritten() const { return m_hostBytesWritten.load(); }

    // Counts one read of host output without a client, kept (buffered) or
    // dropped: true when it is the first of its kind since the last report,
    // whose bytes the caller reports at once instead of counting them.
    bool CountUndelivered(bool buffered, int count);
    const UndeliveredTally& GetBuffered() const { return m_buffered; }
    const UndeliveredTally& GetDiscarded() const { return m_discarded; }
    // After a report: both tallies start again.
    void ClearUndelivered();

private:
    static void Add(std::atomic<uint64_t>& counter, int count)
    {
        counter.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
    }

    CProxyMessage m_clientRead{0};
    CProxyMessage m_clientWrite{0};
    CProxyMessage m_hostRead{0};
    CProxyMessage m_hostWrite{0};
    CProxyMessage m_hostPoll{0};
    CProxyMessage m_replay{0};
    const CXlateTable* m_fromHostTable = nullptr;
    const CXlateTable* m_toHostTable = nullptr;
    int m_codeSet = 0;
    std::unique_ptr<CReconnectBuffer> m_reconnectBuffer;
    int m_clientWriteTaken = 0;
    std::atomic<uint64_t> m_clientBytesRead{0};
    std::atomic<uint64_t> m_clientBytesWritten{0};
    std::atomic<uint64_t> m_hostBytesRead{0};
    std::atomic<uint64_t> m_hostBytesWritten{0};
    UndeliveredTally m_buffered;
    UndeliveredTally m_discarded;
};
