#pragma once
#include <cstddef>

// One piece of an answer: heap bytes owned by the piece, how many of them to
// send, and whether they are text (header, template text, echoed values, the
// stream buffer of a download) or binary (images).
struct HttpOutputChunk {
    HttpOutputChunk() = default;
    ~HttpOutputChunk() { FreeData(); }
    HttpOutputChunk(const HttpOutputChunk&) = delete;
    HttpOutputChunk& operator=(const HttpOutputChunk&) = delete;

    // Gives the piece a buffer of size bytes (length 0); false when the
    // memory cannot be had (the piece then has none).
    bool Allocate(size_t size);
    // Gives the piece a copy of the bytes with a zero byte after them; the
    // length is count. False when the memory cannot be had.
    bool Assign(const char* bytes, size_t count, int textFlag);
    void FreeData();

    char* data = nullptr;
    size_t capacity = 0;
    size_t length = 0;
    int textFlag = 0;
    HttpOutputChunk* next = nullptr;
    HttpOutputChunk** prevNext = nullptr;
};

// The response list of a connection: pieces in sending order, owned by the
// list (an intrusive tail queue; appending and unlinking take constant time).
class HttpOutputList {
public:
    HttpOutputList() = default;
    ~HttpOutputList() { Free(); }
    HttpOutputList(const HttpOutputList&) = delete;
    HttpOutputList& operator=(const HttpOutputList&) = delete;

    void Append(HttpOutputChunk* piece);
    void Prepend(HttpOutputChunk* piece);
    // Unlinks the piece (which must be in this list) and hands it to the caller.
    HttpOutputChunk* Unlink(HttpOutputChunk* piece);
    // Unlinks and frees every piece, data and all.
    void Free();

    HttpOutputChunk* First() const { return m_first; }
    bool Empty() const { return m_first == nullptr; }
    // The bytes of every piece after the first (the body behind a header).
    size_t LengthAfterFirst() const;

private:
    HttpOutputChunk* m_first = nullptr;
    HttpOutputChunk** m_last = &m_first;
};
