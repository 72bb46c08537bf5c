/*
 * Releases the tracked block an owner holds before it takes another, and allocates non-empty work
 * buffers.
 */
#include "ssh/SshScoped.h"

#include <openssl/crypto.h>

#include "ssh/SshLog.h"

void ScopedTrackedBlock::reset(void* block, size_t wipeBytes)
{
    if (m_block != nullptr) {
        // The wipe has to come first, since the block must not be touched after xfree.
        if (m_wipeBytes != 0)
            OPENSSL_cleanse(m_block, m_wipeBytes);
        xfree(m_ctx, m_block);
    }
    m_block = block;
    m_wipeBytes = wipeBytes;
}

void AllocateWipedBuffer(SSHVars* ctx, CWipedBuffer* buffer, size_t size)
{
    if (!buffer->Allocate(size > 0 ? size : 1))
        fatal(ctx, SSH_ERR_MEMORY, "xmalloc: out of memory (allocating %lu bytes)", static_cast<unsigned long>(size));
}
