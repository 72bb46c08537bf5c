#pragma once
#include <cstdint>
#include <memory>

class CTcpSocket;

// Bytes a channel has taken for its peer (ciphertext, or plaintext a send
// could not place) that the socket has not taken yet, in stream order. The
// channel adds to the back and sends from the front without waiting; its
// memory is given back once it drained after a large burst.
class COutputBacklog {
public:
    // Kept while empty; larger buffers are freed once drained.
    static constexpr int kKeptCapacity = 16 * 1024;

    COutputBacklog() = default;
    ~COutputBacklog();
    COutputBacklog(const COutputBacklog&) = delete;
    COutputBacklog& operator=(const COutputBacklog&) = delete;

    int Size() const { return m_end - m_begin; }
    bool Empty() const { return m_end == m_begin; }
    // Room for n more bytes at the back, or null when it cannot be had;
    // Commit then counts what was written there.
    char* Reserve(int n);
    void Commit(int n)
    {
        m_end += n;
        m_heldTotal += static_cast<uint64_t>(n);
    }
    bool Append(const char* data, int n);
    // Sends from the front what the socket takes now: the bytes still held,
    // or -1 when the socket failed.
    int SendAvailable(CTcpSocket* socket);
    // Wipes and frees what it holds (a stream that failed keeps nothing).
    // Wiped bytes never count as sent.
    void Clear();
    // Bytes ever held, and bytes ever sent from the front: the offsets in
    // the stream of everything held at which the back and the front stand.
    uint64_t HeldTotal() const { return m_heldTotal; }
    uint64_t SentTotal() const { return m_sentTotal; }

private:
    void Release();

    std::unique_ptr<char[]> m_buffer;
    int m_capacity = 0;
    int m_begin = 0;
    int m_end = 0;
    uint64_t m_heldTotal = 0;
    uint64_t m_sentTotal = 0;
};
