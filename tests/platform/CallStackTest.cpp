/*
 * Tests reading memory that may not be there and building a call stack from it. Readable,
 * protected and unmapped addresses are tried on ReadMemorySafely first. The FramePointerChain
 * tests then lay out a fake stack with Link and let Walk follow it, so each way of ending the walk
 * can be set up without a real crash.
 */
#include "platform/CallStack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// A page that is mapped and then taken away again, so its address is unreadable.
uintptr_t UnmappedAddress()
{
    long page = sysconf(_SC_PAGESIZE);
    void* base = mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Without a mapping the lowest page serves instead, which Linux normally keeps unmapped.
    if (base == MAP_FAILED)
        return 0x10;
    munmap(base, static_cast<size_t>(page));
    return reinterpret_cast<uintptr_t>(base);
}

TEST(CallStackTest, ReadMemorySafelyCopiesReadableBytesAndRefusesTheRest)
{
    const char text[] = "crash";
    char copy[sizeof text] = {};
    EXPECT_TRUE(ReadMemorySafely(reinterpret_cast<uintptr_t>(text), copy, sizeof copy));
    EXPECT_STREQ(copy, "crash");

    long page = sysconf(_SC_PAGESIZE);
    // This page is mapped but grants no access, unlike the one from UnmappedAddress, which has no
    // mapping at all.
    void* guard = mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guard, MAP_FAILED);
    EXPECT_FALSE(ReadMemorySafely(reinterpret_cast<uintptr_t>(guard), copy, sizeof copy));
    munmap(guard, static_cast<size_t>(page));
    EXPECT_FALSE(ReadMemorySafely(UnmappedAddress(), copy, sizeof copy));
    EXPECT_FALSE(ReadMemorySafely(0, copy, sizeof copy));
}

// A fake stack: each frame is two words, the next frame's address and the
// instruction address it returns to.
class FramePointerChain : public testing::Test {
protected:
    static constexpr int kFrames = 4;
    // Starts as zeros, so a frame that was not linked has a null next address and ends the walk.
    uintptr_t m_stack[2 * kFrames + 2] = {};

    uintptr_t FrameAt(int index) { return reinterpret_cast<uintptr_t>(&m_stack[2 * index]); }
    void Link(int index, uintptr_t next, uintptr_t returnAddress)
    {
        m_stack[2 * index] = next;
        m_stack[2 * index + 1] = returnAddress;
    }
    std::vector<FaultFrame> Walk(int capacity = kMaxFaultFrames)
    {
        std::vector<FaultFrame> frames(static_cast<size_t>(capacity));
        int count = WalkFramePointers(0xA000, FrameAt(0), frames.data(), capacity);
        frames.resize(static_cast<size_t>(count));
        return frames;
    }
};

TEST_F(FramePointerChain, FollowsTheChainUntilTheNextFrameIsNotAbove)
{
    Link(0, FrameAt(1), 0xA001);
    Link(1, FrameAt(2), 0xA002);
    Link(2, FrameAt(1), 0xA003);  // points back down: the walk ends
    std::vector<FaultFrame> frames = Walk();
    ASSERT_EQ(frames.size(), 3u);
    // The first entry pairs the faulting instruction with frame 0; each later one pairs a frame
    // with the return address held in the frame below it. 0xA003 is left out because the frame it
    // belongs with was refused.
    const uintptr_t addresses[] = {0xA000, 0xA001, 0xA002};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i].address, addresses[i]) << i;
        EXPECT_EQ(frames[i].frame, FrameAt(i)) << i;
    }
}

TEST_F(FramePointerChain, StopsAtMisalignedOrUnreadableFrames)
{
    const struct {
        const char* what;
        uintptr_t next;
    } cases[] = {
        {"misaligned", FrameAt(1) + 1},
        {"unmapped", UnmappedAddress()},
        {"null", 0},
    };
    for (const auto& c : cases) {
        Link(0, c.next, 0xA001);
        EXPECT_EQ(Walk().size(), 1u) << c.what;
    }
}

TEST_F(FramePointerChain, UnreadableFirstFrameGivesTheFaultingInstructionOnly)
{
    FaultFrame frames[4];
    ASSERT_EQ(WalkFramePointers(0xA000, UnmappedAddress(), frames, 4), 1);
    EXPECT_EQ(frames[0].address, 0xA000u);
}

TEST_F(FramePointerChain, KeepsToTheCapacity)
{
    // Unlimited, this chain would give four entries, 0xA000 to 0xA003.
    Link(0, FrameAt(1), 0xA001);
    Link(1, FrameAt(2), 0xA002);
    Link(2, FrameAt(3), 0xA003);
    EXPECT_EQ(Walk(2).size(), 2u);
}

TEST(CallStackTest, UnwindingFindsNothingWithoutTheFaultingFrame)
{
    // Unlike the frame pointer walk, which reports the faulting instruction regardless, unwinding
    // gives nothing when no frame matches the address.
    FaultFrame frames[8];
    EXPECT_EQ(UnwindFromFault(0x1, frames, 8), 0);
}

}  // namespace
