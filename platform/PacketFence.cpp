#include "platform/PacketFence.h"

#include <thread>

PacketFence::PacketFence(int threads)
    : m_threads(threads > 0 ? threads : 1), m_records(new std::atomic<uint64_t>[static_cast<size_t>(m_threads)])
{
    for (int i = 0; i < m_threads; ++i)
        m_records[i].store(0, std::memory_order_relaxed);
}

void PacketFence::AwaitEarlier(uint64_t sequence, int index) const
{
    for (int other = 0; other < m_threads; ++other) {
        if (other == index)
            continue;
        // A record that shows 0 or a later packet is past every earlier one:
        // the port stores a thread's packet before it hands out the next.
        for (;;) {
            uint64_t held = m_records[other].load(std::memory_order_acquire);
            if (held == 0 || held > sequence)
                break;
            std::this_thread::yield();
        }
    }
}
