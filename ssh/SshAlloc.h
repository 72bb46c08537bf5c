#pragma once
#include <cstddef>
#include <cstdint>

struct SSHVars;

constexpr int kSshAllocationSlots = 200;

// The blocks a session allocated through the x-family and has not freed yet;
// whatever is still listed is freed when the context is released.
struct AllocationTable {
    int32_t count;
    void* blocks[kSshAllocationSlots];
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
