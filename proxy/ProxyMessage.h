#pragma once
#include <cstdint>
#include <memory>

// The free tail of a message as a receive target: a length and a pointer,
// in the order of the socket layer's buffer descriptor.
struct ProxyRecvBuf {
    uint32_t length = 0;
    char* buffer = nullptr;
};

// The growable byte buffer of one direction of a proxy session ("Client Read",
// "Client Write", "Host Read", "Host Write"). The read messages are the
// targets of the completion port's receives: the message's own address is the
// opaque "overlapped" pointer handed to the port, and FromOverlapped turns a
// completed packet's pointer back into the message. A message belongs to one
// session and is used under the session's lock; it has no lock of its own.
// Its storage never shrinks while it is in use; a message that waits for
// nothing may give it back (ReleaseStorage) and takes it again when bytes come.
class CProxyMessage {
public:
    static constexpr int kTagSize = 16;
    // Appending grows the buffer in whole multiples of this many bytes.
    static constexpr int kGrowStep = 1024;

    // Allocates the buffer (not cleared). When the allocation fails the
    // message has no buffer and a capacity of 0, so nothing is ever written
    // through a null pointer; a later Grow or Reserve may still give it one.
    explicit CProxyMessage(int capacity);
    virtual ~CProxyMessage();
    CProxyMessage(const CProxyMessage&) = delete;
    CProxyMessage& operator=(const CProxyMessage&) = delete;

    // The pointer handed to the completion port with a receive, and back.
    void* GetOverlapped() { return this; }
    static CProxyMessage* FromOverlapped(void* overlapped) { return static_cast<CProxyMessage*>(overlapped); }

    // Whoever gets the buffer may write into it: the message no longer
    // counts as zeroed.
    char* GetBuffer() const
    {
        m_zeroed = false;
        return m_buffer.get();
    }
    int GetCapacity() const { return m_capacity; }
    int GetLength() const { return m_used; }
    int GetFree() const { return m_free; }
    char* GetEnd() const
    {
        m_zeroed = false;
        return m_buffer.get() + m_used;
    }
    const char* GetTag() const { return m_tag; }
    bool IsEof() const { return m_eof; }
    // True when the latest Advance took all of the free space: a read that
    // fills the message suggests more was waiting, so the next one may be larger.
    bool WasFilled() const { return m_filled; }
    // A receive that was given less than the free space took all it was given.
    void MarkFilled() { m_filled = true; }

    // Points the receive descriptor at the free tail and returns it.
    ProxyRecvBuf* GetRecvBuf();

    // Copies the text, cut to 15 characters; null counts as empty.
    void SetTag(const char* text);
    void SetEof(bool eof) { m_eof = eof; }
    // The used count becomes n, kept within 0 and the capacity.
    void SetLength(int n);
    // Counts n bytes written behind the used bytes, at most the free space.
    void Advance(int n);
    // Empties the message, clears the end-of-file flag and zeroes the buffer
    // (a buffer that nobody could have written since it was zeroed is left
    // as it is).
    void Reset();
    // Enlarges the capacity by n bytes, keeping the used bytes. False, with
    // nothing changed, when the memory cannot be had.
    bool Grow(int n);
    // Makes the capacity at least n (exactly n when it grows).
    bool Reserve(int n);
    // Drops the first n used bytes; dropping all of them resets the message.
    void Consume(int n);
    // Moves all of the source's used bytes behind this message's used bytes,
    // growing as needed; returns the number moved (fewer only when growing
    // failed, the rest then stays in the source).
    int AppendFrom(CProxyMessage& source);
    // Moves all of the source's used bytes into this empty message without
    // copying them, by exchanging the buffers: the source is left empty with
    // this message's former buffer, which may be smaller or none at all (the
    // source grows or takes storage again when it next needs it; a copy into
    // a grown target would cost more). False, nothing changed, when this
    // message holds bytes or the source none. Tags and end-of-file flags stay
    // with their messages.
    bool TakeBufferOf(CProxyMessage& source);
    // Gives the storage of an empty message back: capacity 0 until a Reserve,
    // Grow or AppendFrom takes storage again. A message that holds bytes keeps
    // its storage; the caller makes sure no receive is posted into it.
    void ReleaseStorage();
    // Moves the used bytes into storage of their own size when more than
    // half of the storage, and more than kGrowStep bytes, would be unused:
    // for bytes that wait long in a message whose buffer was made for a
    // larger read. False when the storage stayed (nothing to gain, or no
    // memory for the smaller copy).
    bool ShrinkToLength();
    // True while the message holds storage.
    bool HasStorage() const { return m_buffer != nullptr; }

private:
    void KeepFreeInStep() { m_free = m_capacity - m_used; }

    int m_capacity = 0;
    std::unique_ptr<char[]> m_buffer;
    int m_used = 0;
    int m_free = 0;
    bool m_eof = false;
    bool m_filled = false;
    // True while every byte of the buffer is known to be 0.
    mutable bool m_zeroed = false;
    char m_tag[kTagSize] = {};
    ProxyRecvBuf m_recvBuf;
};
