#pragma once
#include "platform/FaultSignals.h"

// Walks the calling thread's stack with the unwinder (the one behind
// backtrace()) and keeps the frames from the one whose instruction address is
// faultAddress onwards; called from a fault handler, it passes through the
// signal frame. Returns the number of frames kept, 0 when the faulting frame
// was not reached.
int UnwindFromFault(uintptr_t faultAddress, FaultFrame* frames, int capacity);

// Follows the frame-pointer chain from an instruction and frame address: the
// word at a frame is the next frame, the word after it the next instruction.
// It stops when the next frame is misaligned, not above the current one, or
// cannot be read.
int WalkFramePointers(uintptr_t address, uintptr_t frame, FaultFrame* frames, int capacity);

// Copies memory that may be unmapped without faulting; false when any byte
// cannot be read.
bool ReadMemorySafely(uintptr_t address, void* buffer, size_t length);

// Runs the unwinder once so that nothing is loaded or bound for the first time
// inside a fault handler.
void PrepareCallStack();
