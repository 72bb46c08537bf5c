#include <gtest/gtest.h>

#include "app/Application.h"

namespace {

constexpr uint32_t kLastLinkId = 0xFFFFFF;

TEST(ApplicationLinkIdTest, IdsRunFromOneAndWrapToOne)
{
    CApplication application;
    EXPECT_EQ(application.NextLinkId(), 1u);
    EXPECT_EQ(application.NextLinkId(), 2u);
    application.ReleaseLinkId(1);
    application.ReleaseLinkId(2);
    for (uint32_t id = 3; id <= kLastLinkId; ++id)
        application.ReleaseLinkId(application.NextLinkId());
    EXPECT_EQ(application.NextLinkId(), 1u);
}

// An ID still held by a live link is not handed out again after the wrap:
// the completion port would report one link's reads under another's key.
TEST(ApplicationLinkIdTest, AnIdHeldByALiveLinkIsSkippedAfterTheWrap)
{
    CApplication application;
    uint32_t held = application.NextLinkId();
    uint32_t alsoHeld = application.NextLinkId();
    ASSERT_EQ(held, 1u);
    ASSERT_EQ(alsoHeld, 2u);
    for (uint32_t id = 3; id <= kLastLinkId; ++id)
        application.ReleaseLinkId(application.NextLinkId());
    EXPECT_EQ(application.NextLinkId(), 3u);
    application.ReleaseLinkId(held);
    for (uint32_t id = 4; id <= kLastLinkId; ++id)
        application.ReleaseLinkId(application.NextLinkId());
    EXPECT_EQ(application.NextLinkId(), 1u);
}

}  // namespace
