#pragma once
#include <cstddef>

#include "runtime/WipedBuffer.h"
#include "ssh/SshAlloc.h"
#include "ssh/transport/SshBuffer.h"

// Owners of a call's tracked memory, released when the scope ends, also when
// a fatal error unwinds through it.

// A work buffer; released (wiped and freed) at the end of the scope.
class ScopedSshBuffer {
public:
    explicit ScopedSshBuffer(SSHVars* ctx) : m_ctx(ctx), m_buffer() { buffer_setup(ctx, &m_buffer); }
    ~ScopedSshBuffer() { buffer_release(m_ctx, &m_buffer); }
    ScopedSshBuffer(const ScopedSshBuffer&) = delete;
    ScopedSshBuffer& operator=(const ScopedSshBuffer&) = delete;

    SshBuffer* get() { return &m_buffer; }

private:
    SSHVars* m_ctx;
    SshBuffer m_buffer;
};

// A block of the x-family (or null); the given number of bytes is wiped
// before it is freed, for blocks that held secrets.
class ScopedTrackedBlock {
public:
    ScopedTrackedBlock(SSHVars* ctx, void* block, size_t wipeBytes = 0)
        : m_ctx(ctx), m_block(block), m_wipeBytes(wipeBytes)
    {
    }
    ~ScopedTrackedBlock() { reset(nullptr, 0); }
    ScopedTrackedBlock(const ScopedTrackedBlock&) = delete;
    ScopedTrackedBlock& operator=(const ScopedTrackedBlock&) = delete;

    void* get() const { return m_block; }
    void reset(void* block, size_t wipeBytes);
    void* release()
    {
        void* block = m_block;
        m_block = nullptr;
        return block;
    }

private:
    SSHVars* m_ctx;
    void* m_block;
    size_t m_wipeBytes;
};

// Gives the buffer a zeroed block of size bytes (at least one, since OpenSSL
// wants a buffer even for empty data); running out of memory is fatal 104.
void AllocateWipedBuffer(SSHVars* ctx, CWipedBuffer* buffer, size_t size);
