#include "proxy/ProxyIdAllocator.h"

uint32_t CProxyIdAllocator::NextLinkId()
{
    CSpinGuard guard(m_lock);
    for (;;) {
        uint32_t id = m_nextLinkId;
        m_nextLinkId = id >= kMaxLinkId ? 1 : id + 1;
        // There are fewer live links than IDs, so a free one comes.
        if (m_liveLinkIds.insert(id).second)
            return id;
    }
}

void CProxyIdAllocator::ReleaseLinkId(uint32_t id)
{
    CSpinGuard guard(m_lock);
    m_liveLinkIds.erase(id);
}

uint32_t CProxyIdAllocator::NextSessionNumber()
{
    CSpinGuard guard(m_lock);
    return static_cast<uint32_t>(m_nextSessionNumber++ & 0xFFFFFFFF);
}
