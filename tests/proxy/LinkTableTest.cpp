/*
 * Checks how CLinkTable keeps entries apart when IDs collide in a bucket or repeat. Entries go in
 * with Insert and are looked up by ID alone, while Remove needs both the link and the ID.
 */
#include "proxy/LinkTable.h"

#include <gtest/gtest.h>

namespace {

// The table never looks into a link; distinct addresses are all it needs.
struct FakeLinks {
    char storage[4] = {};
    CSessionLink* operator[](int i) { return reinterpret_cast<CSessionLink*>(&storage[i]); }
};

TEST(LinkTableTest, IdsThatShareABucketAreEachFound)
{
    CLinkTable table;
    FakeLinks links;
    // IDs a multiple of kBucketCount apart are meant to land in one bucket.
    const uint32_t ids[] = {5, 5 + CLinkTable::kBucketCount, 5 + 2 * CLinkTable::kBucketCount};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(table.Insert(links[i], ids[i]));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(table.Find(ids[i]), links[i]) << ids[i];

    // Takes out the second of three entries, so the ones inserted before and after it must both
    // stay reachable.
    ASSERT_TRUE(table.Remove(links[1], ids[1]));
    EXPECT_EQ(table.Find(ids[1]), nullptr);
    EXPECT_EQ(table.Find(ids[0]), links[0]);
    EXPECT_EQ(table.Find(ids[2]), links[2]);
    EXPECT_EQ(table.Count(), 2);
}

TEST(LinkTableTest, TheMostRecentEntryOfAKeyIsFoundFirst)
{
    CLinkTable table;
    FakeLinks links;
    table.Insert(links[0], 7);
    table.Insert(links[1], 7);
    // The newer entry hides the older one without replacing it; removing it brings links[0] back.
    EXPECT_EQ(table.Find(7), links[1]);
    table.Remove(links[1], 7);
    EXPECT_EQ(table.Find(7), links[0]);
}

TEST(LinkTableTest, RemoveTakesOnlyTheEntryOfThatLink)
{
    CLinkTable table;
    FakeLinks links;
    table.Insert(links[0], 9);
    EXPECT_FALSE(table.Remove(links[1], 9));
    // Same link and same bucket, but another ID: the full ID has to match.
    EXPECT_FALSE(table.Remove(links[0], 9 + CLinkTable::kBucketCount));
    EXPECT_EQ(table.Find(9), links[0]);
    EXPECT_TRUE(table.Remove(links[0], 9));
    EXPECT_FALSE(table.Remove(links[0], 9));
    EXPECT_EQ(table.Count(), 0);
}

TEST(LinkTableTest, WithLinkActsOnlyOnARegisteredLink)
{
    CLinkTable table;
    FakeLinks links;
    table.Insert(links[2], 11);
    CSessionLink* seen = nullptr;
    EXPECT_TRUE(table.WithLink(11, [&](CSessionLink* link) { seen = link; }));
    EXPECT_EQ(seen, links[2]);
    bool called = false;
    EXPECT_FALSE(table.WithLink(12, [&](CSessionLink*) { called = true; }));
    EXPECT_FALSE(called);
}

}  // namespace
