#pragma once
#include <cstdint>

using SystemThreadRoutine = void* (*)(void*);

// Starts a detached system thread with the default stack size; no handle is kept.
bool StartSystemThread(SystemThreadRoutine routine, void* argument);

// Ends the calling thread. The stack is unwound, so guards in the thread's
// entry routine still run.
[[noreturn]] void ExitSystemThread(int exitCode);

int32_t CurrentThreadId();
