#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

// What each of a group of threads waiting on one IoPort is handling, so that
// a thread holding a packet can hold it back until every packet the port
// handed out before it has been handled: with several waiters, a packet
// posted after a completion may otherwise be acted on while another thread
// still works on that completion. Each thread passes its record to
// IoPort::Wait, which fills it as it hands the packet out, and clears it with
// Done once the packet is handled.
class PacketFence {
public:
    explicit PacketFence(int threads);
    PacketFence(const PacketFence&) = delete;
    PacketFence& operator=(const PacketFence&) = delete;

    int GetThreadCount() const { return m_threads; }
    // The record of thread index (0 .. threads - 1), for IoPort::Wait.
    std::atomic<uint64_t>* Record(int index) { return &m_records[index]; }
    // The thread has handled its packet; a thread blocked in AwaitEarlier
    // looks again.
    void Done(int index);
    // Waits until no thread but index handles a packet handed out before the
    // sequence. Handling a packet must never wait for a later one, so the
    // wait ends once the earlier packets' handling has. It spins a little,
    // then sleeps until a Done, so a long step of another thread (a TLS
    // record, a host connect) costs the waiting thread no processor time.
    void AwaitEarlier(uint64_t sequence, int index);

private:
    // True when no thread but index handles a packet before the sequence.
    bool EarlierDone(uint64_t sequence, int index) const;

    const int m_threads;
    std::unique_ptr<std::atomic<uint64_t>[]> m_records;
    // Threads asleep in AwaitEarlier: Done wakes them only when there are any.
    std::atomic<int> m_sleepers{0};
    std::mutex m_mutex;
    std::condition_variable m_done;
};
