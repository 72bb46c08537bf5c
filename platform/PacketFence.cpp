#include "platform/PacketFence.h"

#include <chrono>

namespace {

// Looks at the records this often before the waiting thread sleeps: most
// earlier packets are done within a few looks. A yield to the scheduler
// would cost a system call each time.
constexpr int kSpins = 32;
// A sleeper looks again at least this often, whatever it was told.
constexpr auto kLongestSleep = std::chrono::milliseconds(5);

void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

PacketFence::PacketFence(int threads)
    : m_threads(threads > 0 ? threads : 1), m_records(new std::atomic<uint64_t>[static_cast<size_t>(m_threads)])
{
    for (int i = 0; i < m_threads; ++i)
        m_records[i].store(0, std::memory_order_relaxed);
}

void PacketFence::Done(int index)
{
    m_records[index].store(0, std::memory_order_seq_cst);
    // A sleeper counted itself before it looked at the records: either it
    // saw this store or it is counted here (both sides are sequentially
    // consistent), and the mutex makes the wake-up reach it once it waits.
    if (m_sleepers.load(std::memory_order_seq_cst) > 0) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_done.notify_all();
    }
}

bool PacketFence::EarlierDone(uint64_t sequence, int index) const
{
    for (int other = 0; other < m_threads; ++other) {
        if (other == index)
            continue;
        // A record that shows 0 or a later packet is past every earlier one:
        // the port stores a thread's packet before it hands out the next.
        uint64_t held = m_records[other].load(std::memory_order_seq_cst);
        if (held != 0 && held <= sequence)
            return false;
    }
    return true;
}

void PacketFence::AwaitEarlier(uint64_t sequence, int index)
{
    for (int spin = 0; spin < kSpins; ++spin) {
        if (EarlierDone(sequence, index))
            return;
        CpuRelax();
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_sleepers.fetch_add(1, std::memory_order_seq_cst);
    while (!EarlierDone(sequence, index))
        m_done.wait_for(lock, kLongestSleep);
    m_sleepers.fetch_sub(1, std::memory_order_seq_cst);
}
