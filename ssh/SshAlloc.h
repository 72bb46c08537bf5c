#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

struct SSHVars;

constexpr int kSshAllocationSlots = 200;

// The blocks a session allocated through the x-family and has not freed yet;
// whatever is still listed is freed when the context is released. The proxy
// threads (stream buffers, prompt echo, log lines for the screen) and the
// connection thread allocate through the same table, so every change of it
// is made under its lock.
struct AllocationTable {
    std::mutex lock;
    int32_t count = 0;
    void* blocks[kSshAllocationSlots] = {};
};

void InitAllocation(SSHVars* vars);
void ReleaseAllocations(SSHVars* vars);
void AddAllocation(SSHVars* vars, void* block);
void RemoveAllocation(SSHVars* vars, void* block);

// Tracked allocation. A zero size or exhausted memory is fatal 104 for the
// session (never for the process), so a result is never null.
void* xmalloc(SSHVars* vars, size_t size);
void* xcalloc(SSHVars* vars, size_t count, size_t size);
void* xrealloc(SSHVars* vars, void* block, size_t count, size_t size);
void xfree(SSHVars* vars, void* block);
char* xstrdup(SSHVars* vars, const char* text);
