/*
 * Collects stack frames for a fault handler in two independent ways: through the unwinder's
 * callback, or by following saved frame pointers. The second reads each frame through a system
 * call, so a bad pointer ends the walk instead of faulting. Either way the frames go into the
 * caller's array, up to its capacity.
 */
#include "platform/CallStack.h"

#include <sys/uio.h>
#include <unistd.h>
#include <unwind.h>

namespace {

// Frames of the handler itself before the faulting one; past this many the
// faulting frame is taken as unreachable.
constexpr int kMaxHandlerFrames = 64;

struct UnwindState {
    uintptr_t faultAddress;
    FaultFrame* frames;
    int capacity;
    int count;
    int skipped;
    bool found;
};

_Unwind_Reason_Code OnUnwindFrame(struct _Unwind_Context* context, void* argument)
{
    auto* state = static_cast<UnwindState*>(argument);
    int beforeInstruction = 0;
    uintptr_t address = _Unwind_GetIPInfo(context, &beforeInstruction);
    if (!state->found) {
        // With the limit of 64, the 65th mismatch ends the walk and UnwindFromFault returns 0.
        if (address != state->faultAddress)
            return ++state->skipped > kMaxHandlerFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
        state->found = true;
    } else if (address == 0) {
        // The outermost frame of a thread ends with a null return address.
        return _URC_END_OF_STACK;
    }
    if (state->count >= state->capacity)
        return _URC_END_OF_STACK;
    state->frames[state->count++] = {address, static_cast<uintptr_t>(_Unwind_GetCFA(context))};
    return _URC_NO_REASON;
}

}  // namespace

int UnwindFromFault(uintptr_t faultAddress, FaultFrame* frames, int capacity)
{
    UnwindState state{faultAddress, frames, capacity, 0, 0, false};
    _Unwind_Backtrace(&OnUnwindFrame, &state);
    return state.found ? state.count : 0;
}

bool ReadMemorySafely(uintptr_t address, void* buffer, size_t length)
{
    struct iovec local = {buffer, length};
    struct iovec remote = {reinterpret_cast<void*>(address), length};
    // A partial copy gives a smaller count and a failed one -1, so neither passes as success.
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

int WalkFramePointers(uintptr_t address, uintptr_t frame, FaultFrame* frames, int capacity)
{
    int count = 0;
    uintptr_t words[2];
    bool readable = ReadMemorySafely(frame, words, sizeof words);
    while (count < capacity) {
        // Stored before the readability check, so the starting frame is kept even when its memory
        // cannot be read.
        frames[count++] = {address, frame};
        if (!readable)
            break;
        uintptr_t next = words[0];
        // Requiring a strictly higher frame means a corrupt chain cannot loop.
        if (next % sizeof(uintptr_t) != 0 || next <= frame)
            break;
        address = words[1];
        frame = next;
        readable = ReadMemorySafely(frame, words, sizeof words);
        if (!readable)
            break;
    }
    return count;
}

void PrepareCallStack()
{
    FaultFrame frames[4] = {};
    UnwindFromFault(0, frames, 4);
    // Copies the first element over the second; only the early call matters, not the data.
    ReadMemorySafely(reinterpret_cast<uintptr_t>(frames), frames + 1, sizeof frames[0]);
}
