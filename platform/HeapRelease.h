#pragma once

// Sets the C heap up so that what is freed can go back to the system: large
// blocks are mapped on their own and unmapped when freed. Without it the
// allocator raises that bound each time a large block is freed, and later
// large blocks stay in the heap for good. Called once at start.
void TuneHeapForRelease();

// Gives the free pages of the C heap back to the system. The allocator
// keeps memory that was freed for reuse, in every thread's arena and in the
// middle of its heaps, so after a load the process would stay at its peak
// size; this returns what no allocation uses. It walks every arena under
// that arena's lock, so it is called now and then, not per request.
void ReleaseFreeHeapMemory();
