#include "platform/HeapRelease.h"

#include <malloc.h>

namespace {

// Blocks of this size and more are mapped on their own: the session's I/O
// buffers (64 KiB at most) stay in the heap, large reconnect buffers do not.
constexpr int kMappedBlockBytes = 128 * 1024;

}  // namespace

void TuneHeapForRelease()
{
    mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
}

void ReleaseFreeHeapMemory()
{
    malloc_trim(0);
}
