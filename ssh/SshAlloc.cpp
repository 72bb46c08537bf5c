/*
 * Hands out a session's heap blocks and lists them in a table of 200 slots, so that blocks not
 * freed one by one can go in a single sweep when the context is released. Allocating calls get the
 * memory first and then enter it; xfree takes the entry out first. A block that finds the table
 * full is still handed out, but the final sweep does not know of it. The code after a call to
 * fatal relies on that call not returning.
 */
#include "ssh/SshAlloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ssh/SshLog.h"
#include "ssh/SshVars.h"

namespace {

// Tests by division before anything is multiplied, because a wrapped product would look like a
// small valid size. With size SIZE_MAX / 2 the quotient is 2, so a count of 3 is refused. A zero
// size skips the division.
bool ProductOverflows(size_t count, size_t size)
{
    return size != 0 && count > SIZE_MAX / size;
}

// Cuts the address to 32 bits to fit %08X, so in a 64-bit process the logged value is only its
// lower half.
unsigned LowWord(const void* block)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(block));
}

// The table's edits, made under its lock by the caller.
bool TableAdd(AllocationTable* table, void* block)
{
    if (table->count >= kSshAllocationSlots)
        return false;
    table->blocks[table->count++] = block;
    return true;
}

// Searches from the newest entry down and fills the gap with the last one, so the table keeps no
// order. Removing B from A, B, C, D leaves A, D, C with count 3 and the fourth slot null.
bool TableRemove(AllocationTable* table, void* block)
{
    for (int32_t i = table->count - 1; i >= 0; --i) {
        if (table->blocks[i] == block) {
            table->blocks[i] = table->blocks[--table->count];
            table->blocks[table->count] = nullptr;
            return true;
        }
    }
    return false;
}

// Messages are logged after the lock is released: the copy of a log line
// for the client's screen allocates through the same table.
void ReportUntracked(SSHVars* vars)
{
    debug(vars, "AddAllocation: Exceeded memory tracking limits!");
}

void ReportUnknown(SSHVars* vars, void* block)
{
    debug(vars, "RemoveAllocation: Unable to find item 0x%08X", LowWord(block));
}

// A block that realloc moved leaves the table and its successor enters it in
// one step, so no other thread sees the table without either.
void ReplaceAllocation(SSHVars* vars, void* old, void* moved)
{
    if (vars == nullptr || vars->allocations == nullptr)
        return;
    AllocationTable* table = vars->allocations;
    bool found = true;
    bool added = true;
    {
        std::lock_guard<std::mutex> guard(table->lock);
        if (old != nullptr)
            found = TableRemove(table, old);
        // If the old block was listed, its slot is free by now, so even a full table has room: 200
        // entries drop to 199 and return to 200.
        added = TableAdd(table, moved);
    }
    if (!found)
        ReportUnknown(vars, old);
    if (!added)
        ReportUntracked(vars);
}

}  // namespace

void InitAllocation(SSHVars* vars)
{
    if (vars->allocations == nullptr) {
        vars->allocations = new (std::nothrow) AllocationTable();
        if (vars->allocations == nullptr)
            fatal(vars, SSH_ERR_MEMORY, "InitAllocation: out of memory");
        return;
    }
    AllocationTable* table = vars->allocations;
    std::lock_guard<std::mutex> guard(table->lock);
    table->count = 0;
    memset(table->blocks, 0, sizeof table->blocks);
}

// Runs when the connection thread has ended: no other thread allocates.
void ReleaseAllocations(SSHVars* vars)
{
    AllocationTable* table = vars->allocations;
    if (table == nullptr)
        return;
    for (int32_t i = 0; i < table->count; ++i)
        free(table->blocks[i]);
    delete table;
    vars->allocations = nullptr;
}

void AddAllocation(SSHVars* vars, void* block)
{
    if (vars == nullptr || vars->allocations == nullptr || block == nullptr)
        return;
    AllocationTable* table = vars->allocations;
    bool added = false;
    {
        // This scope must close before the report below: std::mutex is not recursive, and logging
        // can come back to this table on the same thread.
        std::lock_guard<std::mutex> guard(table->lock);
        added = TableAdd(table, block);
    }
    if (!added)
        ReportUntracked(vars);
}

void RemoveAllocation(SSHVars* vars, void* block)
{
    if (vars == nullptr || vars->allocations == nullptr || block == nullptr)
        return;
    AllocationTable* table = vars->allocations;
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(table->lock);
        found = TableRemove(table, block);
    }
    if (!found)
        ReportUnknown(vars, block);
}

void* xmalloc(SSHVars* vars, size_t size)
{
    if (size == 0)
        fatal(vars, SSH_ERR_MEMORY, "xmalloc: zero size");
    void* block = malloc(size);
    if (block == nullptr)
        fatal(vars, SSH_ERR_MEMORY, "xmalloc: out of memory (allocating %lu bytes)", static_cast<unsigned long>(size));
    AddAllocation(vars, block);
    return block;
}

void* xcalloc(SSHVars* vars, size_t count, size_t size)
{
    if (count == 0 || size == 0)
        fatal(vars, SSH_ERR_MEMORY, "xcalloc: zero size");
    if (ProductOverflows(count, size))
        fatal(vars, SSH_ERR_MEMORY, "xcalloc: nmemb * size > SIZE_T_MAX");
    void* block = calloc(count, size);
    if (block == nullptr)
        fatal(vars, SSH_ERR_MEMORY, "xcalloc: out of memory (allocating %lu bytes)",
              static_cast<unsigned long>(count * size));
    AddAllocation(vars, block);
    return block;
}

void* xrealloc(SSHVars* vars, void* block, size_t count, size_t size)
{
    if (ProductOverflows(count, size))
        fatal(vars, SSH_ERR_MEMORY, "xrealloc: nmemb * size > SIZE_T_MAX");
    size_t newSize = count * size;
    if (newSize == 0)
        fatal(vars, SSH_ERR_MEMORY, "xrealloc: zero size");
    void* moved = block == nullptr ? malloc(newSize) : realloc(block, newSize);
    if (moved == nullptr)
        fatal(vars, SSH_ERR_MEMORY, "xrealloc: out of memory (new_size %lu bytes)",
              static_cast<unsigned long>(newSize));
    // A block resized in place keeps its address and so its entry.
    if (moved != block)
        ReplaceAllocation(vars, block, moved);
    return moved;
}

void xfree(SSHVars* vars, void* block)
{
    if (block == nullptr)
        return;
    // The entry goes before the memory does. After free, another thread could be given the same
    // address and list it, and a late removal could then strike out that live block.
    RemoveAllocation(vars, block);
    free(block);
}

char* xstrdup(SSHVars* vars, const char* text)
{
    size_t length = strlen(text) + 1;
    char* copy = static_cast<char*>(xmalloc(vars, length));
    memcpy(copy, text, length);
    return copy;
}
