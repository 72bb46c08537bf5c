/*
 * Drives the session-bound allocator (xmalloc, xcalloc, xrealloc, xstrdup, xfree) and the
 * per-session table in which it records live blocks. A request that cannot be met must end the
 * session it was made for and leave a second session alone. Tests of successful allocation on one
 * thread run it inside ssh_run_guarded and assert its result before they touch a block. Block
 * counts are compared with a value noted earlier in the same test or with the table's capacity.
 * The last test lets several threads share one session's table and checks it after they have been
 * joined.
 */
#include "ssh/SshAlloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SshTestSession.h"

// An allocation that cannot be had must come back as null under the address
// and thread sanitizers as well, so that the session's out-of-memory path can be tested.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

extern "C" const char* __tsan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

using ssh_test::Abandoned;
using ssh_test::TestSession;

// 2^62 is 4611686018427387904, the figure in the expected messages. It fits a 64-bit size_t, so a
// request for it passes the overflow check and fails only in the allocator itself.
constexpr size_t kUnobtainable = size_t{1} << 62;

struct FailureCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; the
    // session reaches them as the argument.
    void (*call)(SSHVars*);
    const char* text;
};

TEST(SshAllocTest, ZeroSizesOverflowsAndExhaustionAreFatalForTheSessionOnly)
{
    // The overflow rows wrap: SIZE_MAX / 2 times 3 does not fit size_t. The exhausted xcalloc row
    // does not: 2^62 / 4 times 4 is exactly 2^62 again, so it must report the out-of-memory text
    // instead.
    const FailureCase cases[] = {
        {"xmalloc zero", [](SSHVars* v) { xmalloc(v, 0); }, "xmalloc: zero size"},
        {"xmalloc exhausted", [](SSHVars* v) { xmalloc(v, kUnobtainable); },
         "xmalloc: out of memory (allocating 4611686018427387904 bytes)"},
        {"xcalloc zero count", [](SSHVars* v) { xcalloc(v, 0, 8); }, "xcalloc: zero size"},
        {"xcalloc zero size", [](SSHVars* v) { xcalloc(v, 8, 0); }, "xcalloc: zero size"},
        {"xcalloc overflow", [](SSHVars* v) { xcalloc(v, SIZE_MAX / 2, 3); }, "xcalloc: nmemb * size > SIZE_T_MAX"},
        {"xcalloc exhausted", [](SSHVars* v) { xcalloc(v, kUnobtainable / 4, 4); },
         "xcalloc: out of memory (allocating 4611686018427387904 bytes)"},
        {"xrealloc zero", [](SSHVars* v) { xrealloc(v, nullptr, 0, 1); }, "xrealloc: zero size"},
        {"xrealloc overflow", [](SSHVars* v) { xrealloc(v, nullptr, SIZE_MAX, 2); },
         "xrealloc: nmemb * size > SIZE_T_MAX"},
        {"xrealloc exhausted", [](SSHVars* v) { xrealloc(v, xmalloc(v, 16), kUnobtainable, 1); },
         "xrealloc: out of memory (new_size 4611686018427387904 bytes)"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh pair, since the state and the error text stay recorded in a
        // session once a call has failed.
        TestSession session;
        TestSession neighbour;
        EXPECT_TRUE(Abandoned([&] { c.call(session.get()); }));
        EXPECT_EQ(session->state, SSH_ERR_MEMORY);
        EXPECT_STREQ(session->error_text, c.text);
        EXPECT_EQ(neighbour->state, SSH_STATE_VERSION);
    }
}

TEST(SshAllocTest, BlocksAreTrackedUntilFreed)
{
    TestSession session;
    // The count is taken relative to this base, so the test does not depend on what the session
    // itself already holds.
    const int base = session.TrackedBlocks();
    void* a = nullptr;
    char* copy = nullptr;
    uint8_t* zeroed = nullptr;
    ASSERT_TRUE(ssh_run_guarded([&] {
        a = xmalloc(session.get(), 32);
        copy = xstrdup(session.get(), "text");
        zeroed = static_cast<uint8_t*>(xcalloc(session.get(), 4, 8));
    }));
    EXPECT_EQ(session.TrackedBlocks(), base + 3);
    EXPECT_STREQ(copy, "text");
    // 4 elements of 8 bytes make the 32 bytes checked here.
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(zeroed[i], 0);
    xfree(session.get(), copy);
    // Freeing null must leave the count alone: of the three blocks only the copy is gone, hence
    // base + 2 below.
    xfree(session.get(), nullptr);
    EXPECT_EQ(session.TrackedBlocks(), base + 2);
    xfree(session.get(), a);
    xfree(session.get(), zeroed);
    EXPECT_EQ(session.TrackedBlocks(), base);
}

TEST(SshAllocTest, ReallocKeepsTheCountWhetherOrNotTheBlockMoves)
{
    TestSession session;
    void* block = nullptr;
    ASSERT_TRUE(ssh_run_guarded([&] { block = xmalloc(session.get(), 16); }));
    // The pattern fills the old block to its last byte, so byte 15 of the grown block shows that
    // all 16 were carried over.
    memset(block, 0x5A, 16);
    const int tracked = session.TrackedBlocks();
    void* grown = nullptr;
    ASSERT_TRUE(ssh_run_guarded([&] { grown = xrealloc(session.get(), block, 1 << 20, 1); }));
    EXPECT_EQ(session.TrackedBlocks(), tracked);
    EXPECT_EQ(static_cast<uint8_t*>(grown)[15], 0x5A);
    // The count alone would also be right if the entry still held the old address, so the table is
    // searched for the new one.
    const AllocationTable* table = session->allocations;
    bool listed = false;
    for (int i = 0; i < table->count; ++i)
        listed = listed || table->blocks[i] == grown;
    EXPECT_TRUE(listed);
    EXPECT_FALSE(session.host.Logged("RemoveAllocation: Unable to find item"));
}

TEST(SshAllocTest, BeyondTheTableBlocksStayValidButUntracked)
{
    TestSession session;
    std::vector<void*> blocks;
    ASSERT_TRUE(ssh_run_guarded([&] {
        while (session.TrackedBlocks() < kSshAllocationSlots)
            blocks.push_back(xmalloc(session.get(), 8));
    }));
    void* untracked = nullptr;
    // A full table is not fatal: the guarded run completes and the caller gets its block, only
    // with a log line.
    ASSERT_TRUE(ssh_run_guarded([&] { untracked = xmalloc(session.get(), 8); }));
    EXPECT_TRUE(session.host.Logged("AddAllocation: Exceeded memory tracking limits!"));
    EXPECT_EQ(session.TrackedBlocks(), kSshAllocationSlots);
    memset(untracked, 1, 8);
    // Its user frees it: the tracker does not know it and says so.
    xfree(session.get(), untracked);
    char unknown[64];
    // The message holds just the low 32 bits of the address, so the cast cuts a 64-bit pointer the
    // same way: 0x7F1234567890 is logged as 0x34567890.
    snprintf(unknown, sizeof unknown, "RemoveAllocation: Unable to find item 0x%08X",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(untracked)));
    EXPECT_TRUE(session.host.Logged(unknown));
    EXPECT_EQ(session.TrackedBlocks(), kSshAllocationSlots);
}

TEST(SshAllocTest, RemovalTakesTheLastEntryIntoTheFreedSlot)
{
    TestSession session;
    const int base = session.TrackedBlocks();
    void* blocks[3] = {};
    ASSERT_TRUE(ssh_run_guarded([&] {
        for (void*& block : blocks)
            block = xmalloc(session.get(), 4);
    }));
    // The three blocks sit at base, base + 1 and base + 2. Removing the first moves the third into
    // its place and leaves the second where it was, so table order is not allocation order.
    xfree(session.get(), blocks[0]);
    EXPECT_EQ(session->allocations->blocks[base], blocks[2]);
    EXPECT_EQ(session->allocations->blocks[base + 1], blocks[1]);
    EXPECT_EQ(session.TrackedBlocks(), base + 2);
}

// The proxy threads and the connection thread allocate, grow and free
// through one table at the same time; no update may be lost, or a block
// would be freed twice at teardown or leak.
TEST(SshAllocTest, ThreadsThatAllocateAtOnceLoseNoUpdateOfTheTable)
{
    constexpr int kThreads = 4;
    constexpr int kLive = 40;  // per thread; together within the table
    constexpr int kRounds = 20000;
    TestSession session;
    const int base = session.TrackedBlocks();
    auto churn = [&](int seed) {
        std::vector<void*> live(kLive, nullptr);
        // A fixed seed per thread repeats the same sequence of operations in every run; only the
        // interleaving of the threads varies.
        uint32_t word = static_cast<uint32_t>(seed) * 2654435761u + 1;
        for (int round = 0; round < kRounds; ++round) {
            word = word * 1103515245u + 12345u;
            // A reference, so that the assignments below update the thread's own list. An empty
            // slot is filled with 16 to 271 bytes; a used one is resized to 64 to 4159 bytes or
            // freed, as the low bit decides.
            void*& slot = live[(word >> 8) % kLive];
            if (slot == nullptr)
                slot = xmalloc(session.get(), 16 + (word >> 24));
            else if ((word & 1) != 0)
                slot = xrealloc(session.get(), slot, 1, 64 + (word >> 20) % 4096);
            else
                xfree(session.get(), std::exchange(slot, nullptr));
        }
        // Slots that are empty at the end hold null, which xfree accepts.
        for (void* block : live)
            xfree(session.get(), block);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(churn, i);
    // The threads use the session by reference, so they must be joined before the table is read
    // and before the session goes away.
    for (std::thread& thread : threads)
        thread.join();
    // A lost removal would leave the count above the base; a lost addition would show up as the
    // "Unable to find item" line when that block is freed.
    EXPECT_EQ(session.TrackedBlocks(), base);
    EXPECT_FALSE(session.host.Logged("RemoveAllocation: Unable to find item"));
    EXPECT_FALSE(session.host.Logged("AddAllocation: Exceeded memory tracking limits!"));
}

}  // namespace
