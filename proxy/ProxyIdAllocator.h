#pragma once
#include <cstdint>
#include <unordered_set>

#include "runtime/SpinLock.h"

// Hands out the numbers of proxy sessions and the IDs of session links for
// one run of the program; every proxy service of the run draws from the
// same allocator, so numbers and IDs are unique across the services.
class CProxyIdAllocator {
public:
    static constexpr uint32_t kMaxLinkId = 0xFFFFFF;

    // Link IDs run from 1 to kMaxLinkId and wrap; an ID still held by a live
    // link is skipped. The link gives its ID back when it ends.
    uint32_t NextLinkId();
    void ReleaseLinkId(uint32_t id);
    // Session numbers count up from 1.
    uint32_t NextSessionNumber();

private:
    CSpinLock m_lock;
    uint64_t m_nextSessionNumber = 1;
    uint32_t m_nextLinkId = 1;
    std::unordered_set<uint32_t> m_liveLinkIds;
};
