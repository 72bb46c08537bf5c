#pragma once

// Gives the free pages of the C heap back to the system. The allocator
// keeps memory that was freed for reuse, in every thread's arena and in the
// middle of its heaps, so after a load the process would stay at its peak
// size; this returns what no allocation uses. It walks every arena under
// that arena's lock, so it is called now and then, not per request.
void ReleaseFreeHeapMemory();
