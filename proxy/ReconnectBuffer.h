#pragma once
#include <memory>

class CProxyMessage;

// The most recent host output of one proxy session, kept so that a client
// that comes back after a drop can be shown what it missed. A ring of
// records: each record is the mark 0xED 0xEE followed by the chunk's bytes
// with every 0xED doubled; when the ring is full the oldest bytes are
// overwritten, and a replay starts at the first record mark after them.
// The ring's storage is taken with the first record and grows with the
// records until the ring first fills: before that only its start is in use,
// so a session whose host has written little holds little.
// Used only by its session under the session's lock.
class CReconnectBuffer {
public:
    static constexpr int kDefaultSize = 5000;
    // The storage the first record takes at least; it then doubles as needed.
    static constexpr int kFirstStorage = 256;

    // A size of 0 means kDefaultSize; a negative size leaves the buffer
    // invalid. No storage is taken yet.
    explicit CReconnectBuffer(int size);
    CReconnectBuffer(const CReconnectBuffer&) = delete;
    CReconnectBuffer& operator=(const CReconnectBuffer&) = delete;

    // 1 when the buffer has a size; the session drops a buffer that is not valid.
    int IsValid() const { return m_size > 0 ? 1 : 0; }
    // The ring's size (its capacity), whatever storage it holds yet.
    int GetSize() const { return m_size; }
    // The bytes of storage held now: 0 before the first record, never more than the size.
    int GetStorage() const { return m_storage; }
    int GetPosition() const { return m_position; }
    bool IsWrapped() const { return m_wrapped; }
    // True once anything was recorded.
    bool HasData() const { return m_position != 0 || m_wrapped; }

    // Records one chunk of host output. For a host that does not use SSH,
    // Telnet option commands at the start of the chunk are dropped first; a
    // chunk that is nothing but such commands records nothing. The caller
    // records each chunk once: a chunk whose write to the client failed and
    // that is flushed again must not be added a second time. False when the
    // storage the record needs cannot be had (nothing is recorded then).
    bool Add(const void* bytes, int length, bool ssh);

    // The most bytes that Extract can produce: the capacity its output needs.
    int GetExtractCapacity() const { return m_wrapped ? m_size : m_position; }
    // Decodes the recorded output, oldest first, into `output`, which holds
    // `capacity` bytes, and stores the produced count. 1 when bytes were
    // produced; 0 when the buffer is empty, a parameter is missing or the
    // capacity is below GetExtractCapacity. The ring is not changed, so a
    // second extraction gives the same bytes.
    int Extract(void* output, int capacity, int* length) const;
    // The same, appended behind the message's used bytes; the message is
    // reserved to fit first. 0, with the message unchanged, when nothing was
    // produced or the message cannot grow.
    int Extract(CProxyMessage& message) const;

private:
    // Makes room for `stored` more bytes at the position: storage up to the
    // size, the bytes before the position kept. False when it cannot be had.
    bool Reserve(int64_t stored);
    void Put(unsigned char byte);
    // Puts the bytes in order, wrapping at the ring's end.
    void PutRun(const unsigned char* bytes, int count);
    // The offset from the oldest byte of the first record mark, or -1.
    int FindFirstMark() const;
    // Decodes `count` ring bytes from `start` on, wrapping at the ring's end
    // with the escape state carried across; returns the produced count.
    int Decode(int start, int count, unsigned char* output) const;

    std::unique_ptr<unsigned char[]> m_ring;
    int m_size = 0;
    int m_storage = 0;
    int m_position = 0;
    bool m_wrapped = false;
};
