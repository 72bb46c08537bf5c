#include "runtime/Task.h"

#include <cinttypes>
#include <cstdio>

CTask::CTask(ITaskAdapter* adapter, const char* name) : ITask(adapter)
{
    if (name && *name)
        snprintf(m_name, sizeof m_name, "%s", name);
    else
        // The address is written as hex digits after our own "0x": glibc's %p would add a second prefix.
        snprintf(m_name, sizeof m_name, "Task 0x%016" PRIXPTR, reinterpret_cast<uintptr_t>(this));
}
