#pragma once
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
    void Commit(int n) { m_end += n; }
    bool Append(const char* data, int n);
    // Sends from the front what the socket takes now: the bytes still held,
    // or -1 when the socket failed.
    int SendAvailable(CTcpSocket* socket);
    // Wipes and frees what it holds (a stream that failed keeps nothing).
    void Clear();

private:
    void Release();

    std::unique_ptr<char[]> m_buffer;
    int m_capacity = 0;
    int m_begin = 0;
    int m_end = 0;
};
