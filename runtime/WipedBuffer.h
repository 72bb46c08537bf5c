#pragma once
#include <cstddef>
#include <memory>

// An owned heap block for bytes that may be secret (requests with passwords,
// key texts): every copy that the block leaves behind, on growing as on
// freeing, is wiped first. Allocation failures are results, never exceptions.
class CWipedBuffer {
public:
    CWipedBuffer() = default;
    ~CWipedBuffer() { Release(); }
    CWipedBuffer(const CWipedBuffer&) = delete;
    CWipedBuffer& operator=(const CWipedBuffer&) = delete;

    // Replaces the block by a zeroed one of `capacity` bytes; false (and no
    // block) when the memory cannot be had.
    bool Allocate(size_t capacity);
    // Enlarges the block to `capacity` bytes, keeping the first `keep` bytes;
    // false, with the block unchanged, when the memory cannot be had.
    bool Grow(size_t capacity, size_t keep);
    // Replaces the block by a copy of the bytes; false (and no block) on failure.
    bool Assign(const unsigned char* data, size_t length);
    // Wipes and frees the block.
    void Release();

    unsigned char* Data() const { return m_data.get(); }
    size_t Capacity() const { return m_capacity; }
    bool Empty() const { return !m_data; }

private:
    std::unique_ptr<unsigned char[]> m_data;
    size_t m_capacity = 0;
};
