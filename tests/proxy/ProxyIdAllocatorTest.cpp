#include <gtest/gtest.h>

#include "proxy/ProxyIdAllocator.h"

namespace {

constexpr uint32_t kLastLinkId = CProxyIdAllocator::kMaxLinkId;

TEST(ProxyIdAllocatorTest, IdsRunFromOneAndWrapToOne)
{
    CProxyIdAllocator ids;
    EXPECT_EQ(ids.NextLinkId(), 1u);
    EXPECT_EQ(ids.NextLinkId(), 2u);
    ids.ReleaseLinkId(1);
    ids.ReleaseLinkId(2);
    for (uint32_t id = 3; id <= kLastLinkId; ++id)
        ids.ReleaseLinkId(ids.NextLinkId());
    EXPECT_EQ(ids.NextLinkId(), 1u);
}

// An ID still held by a live link is not handed out again after the wrap:
// the completion port would report one link's reads under another's key.
TEST(ProxyIdAllocatorTest, AnIdHeldByALiveLinkIsSkippedAfterTheWrap)
{
    CProxyIdAllocator ids;
    uint32_t held = ids.NextLinkId();
    uint32_t alsoHeld = ids.NextLinkId();
    ASSERT_EQ(held, 1u);
    ASSERT_EQ(alsoHeld, 2u);
    for (uint32_t id = 3; id <= kLastLinkId; ++id)
        ids.ReleaseLinkId(ids.NextLinkId());
    EXPECT_EQ(ids.NextLinkId(), 3u);
    ids.ReleaseLinkId(held);
    for (uint32_t id = 4; id <= kLastLinkId; ++id)
        ids.ReleaseLinkId(ids.NextLinkId());
    EXPECT_EQ(ids.NextLinkId(), 1u);
}

}  // namespace
