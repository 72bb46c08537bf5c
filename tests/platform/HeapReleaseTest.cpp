// Freed heap memory goes back to the system: blocks freed in the middle of
// a thread's heap (the rest still in use) stay resident until the release,
// and large blocks are unmapped as soon as they are freed.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/HeapRelease.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizedHeap = true;
#else
constexpr bool kSanitizedHeap = false;
#endif
#else
constexpr bool kSanitizedHeap = false;
#endif

// Keeps the compiler from dropping a block that is written and freed unread.
void Touch(void* block)
{
    asm volatile("" : : "r"(block) : "memory");
}

long ResidentKb()
{
    long pages = 0, resident = 0;
    FILE* file = fopen("/proc/self/statm", "r");
    if (!file)
        return -1;
    if (fscanf(file, "%ld %ld", &pages, &resident) != 2)
        resident = -1;
    fclose(file);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

constexpr size_t kBlock = 4000;
constexpr size_t kBlocks = 16384;  // 64 MB in all

class HeapReleaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (kSanitizedHeap)
            GTEST_SKIP() << "the sanitizer's allocator replaces the C heap";
        TuneHeapForRelease();
    }
};

TEST_F(HeapReleaseTest, PagesFreedInTheMiddleOfAHeapGoBack)
{
    long held = 0;
    long released = 0;
    // A thread of its own allocates from an arena of its own, as the
    // proxy's threads do.
    std::thread worker([&] {
        std::vector<char*> blocks(kBlocks);
        for (char*& block : blocks) {
            block = static_cast<char*>(malloc(kBlock));
            memset(block, 1, kBlock);
            Touch(block);
        }
        // Every 64th block stays in use, so no free space is at the top.
        for (size_t i = 0; i < kBlocks; ++i)
            if (i % 64 != 63) {
                free(blocks[i]);
                blocks[i] = nullptr;
            }
        held = ResidentKb();
        ReleaseFreeHeapMemory();
        released = ResidentKb();
        for (char* block : blocks)
            free(block);
    });
    worker.join();
    EXPECT_LT(released, held - 32 * 1024) << "held " << held << " KiB, after the release " << released << " KiB";
}

TEST_F(HeapReleaseTest, ALargeBlockIsUnmappedWhenFreed)
{
    constexpr size_t kLarge = 4u << 20;
    // Freeing a large block first would otherwise raise the bound above
    // its size, and the next one would stay in the heap once freed.
    void* first = malloc(kLarge);
    Touch(first);
    free(first);
    long before = ResidentKb();
    char* block = static_cast<char*>(malloc(kLarge));
    memset(block, 1, kLarge);
    Touch(block);
    long used = ResidentKb();
    free(block);
    long after = ResidentKb();
    EXPECT_GE(used, before + 3 * 1024);
    EXPECT_LT(after, used - 3 * 1024) << "the freed block stayed resident";
}

}  // namespace
