#include "runtime/PoolJob.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

CPoolJobDescriptor::CPoolJobDescriptor(IPoolAdapter* adapter, const char* name) : IPoolDescriptor(adapter)
{
    if (name && *name)
        snprintf(m_name, sizeof m_name, "%s", name);
    else
        // The address is written as hex digits after our own "0x": glibc's %p would add a second prefix.
        snprintf(m_name, sizeof m_name, "Job 0x%016" PRIXPTR, reinterpret_cast<uintptr_t>(this));
}
