#include "platform/IoPort.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/LocalTime.h"
#include "platform/SocketErrors.h"

namespace {

// The epoll data of the eventfd; a slot's data is its generation in the high
// half and its index in the low half, and no index reaches 0xFFFFFFFF.
constexpr uint64_t kWakeData = ~uint64_t{0};
constexpr int kMaxEvents = 256;
constexpr size_t kInitialRing = 64;
// Packets handed out, while no waiter sleeps in epoll, before one looks for
// ready sockets without waiting.
constexpr uint64_t kPacketsPerPoll = 16;
constexpr size_t kLargestRead = INT_MAX;
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP;
// An error or hang-up ends a read wait and a write wait alike: the receive
// and the send that follow report it.
constexpr uint32_t kFailedEvents = EPOLLERR | EPOLLHUP;

// Every port gets its own number, so that a thread's note of the port it
// waits on never matches a later port at the same address.
std::atomic<uint64_t> g_nextPortId{1};
thread_local uint64_t t_waitingOn = 0;

uint64_t SlotData(int index, uint32_t generation)
{
    return (uint64_t{generation} << 32) | static_cast<uint32_t>(index);
}

}  // namespace

// Resets and aborts count as the connection's end, as the completion port of
// the system reports them.
int IoPort::ReadErrorCode(int error)
{
    if (error == ECONNRESET || error == EPIPE || error == ECONNABORTED)
        return kConnectionClosed;
    return SocketErrorFromErrno(error);
}

template <class Item>
void IoPort::Ring<Item>::Push(const Item& item)
{
    if (m_count == m_items.size()) {
        std::vector<Item> grown(std::max(kInitialRing, m_items.size() * 2));
        for (size_t i = 0; i < m_count; ++i)
            grown[i] = m_items[(m_head + i) & (m_items.size() - 1)];
        m_items.swap(grown);
        m_head = 0;
    }
    m_items[(m_head + m_count) & (m_items.size() - 1)] = item;
    ++m_count;
}

template <class Item>
Item IoPort::Ring<Item>::Pop()
{
    Item item = m_items[m_head];
    m_head = (m_head + 1) & (m_items.size() - 1);
    --m_count;
    return item;
}

IoPort::IoPort() : m_id(g_nextPortId.fetch_add(1))
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    // A semaphore: each unit written wakes one sleeping waiter, and each
    // waiter that serves the wake event reads one unit.
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE);
    if (m_epoll >= 0 && m_wake >= 0) {
        epoll_event event = {};
        event.events = EPOLLIN;
        event.data.u64 = kWakeData;
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event) != 0) {
            close(m_wake);
            m_wake = -1;
        }
    }
}

IoPort::~IoPort()
{
    if (m_wake >= 0)
        close(m_wake);
    if (m_epoll >= 0)
        close(m_epoll);
}

int IoPort::Associate(int socket, uintptr_t key, Trigger trigger)
{
    if (!IsOpen())
        return kInvalidHandle;
    if (socket < 0)
        return kWsaNotSocket;
    uint64_t wakes = 0;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (static_cast<size_t>(socket) >= m_slots.size())
            m_slots.resize(static_cast<size_t>(socket) + 1);
        const uint32_t generation = m_slots[socket].generation + 1;
        const bool edge = trigger == Trigger::Edge;
        // One-shot registrations start without read interest, so that a
        // hang-up seen before the first read is reported once, not on every
        // wait. An edge-triggered one is for good; the kernel reports what
        // the socket holds already as its first edge.
        epoll_event event = {};
        event.events = edge ? (kReadEvents | EPOLLOUT | EPOLLET) : EPOLLONESHOT;
        event.data.u64 = SlotData(socket, generation);
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, socket, &event) != 0) {
            int error = errno;
            if (error == EEXIST && m_slots[socket].associated)
                return 0;
            return SocketErrorFromErrno(error);
        }
        // The kernel took a new registration although the slot is in use: the
        // earlier socket of this number was closed without CloseSocket.
        if (m_slots[socket].associated) {
            AwaitClaimsLocked(static_cast<size_t>(socket), lock);
            ReleaseSlotLocked(m_slots[socket]);
            wakes = WakesNeededLocked();
        }
        Slot& slot = m_slots[socket];
        slot = Slot{};
        slot.fd = socket;
        slot.key = key;
        slot.associated = true;
        slot.generation = generation;
        slot.edge = edge;
        if (edge)
            slot.lastReadEvent = ++m_readEvents;
    }
    WakeWaiters(wakes);
    return 0;
}

int IoPort::PostRecv(int socket, void* buffer, size_t length, void* overlapped)
{
    if (int refused = CheckSocket(socket))
        return refused;
    if (buffer == nullptr || length == 0)
        return kWsaInvalidArgument;
    uint64_t wakes = 0;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        int refusal = 0;
        Slot* found = IdleReadSlotLocked(socket, &refusal);
        if (!found)
            return refusal;
        Slot& slot = *found;
        slot.buffer = buffer;
        slot.length = std::min(length, kLargestRead);
        slot.overlapped = overlapped;
        slot.pending = true;
        // A socket that filled the last read most likely holds more: receive
        // at once, and arm only when nothing was there after all. An
        // edge-triggered socket is received from at once whenever an edge
        // left it readable; otherwise the next edge completes the read.
        bool completed = false;
        if (slot.edge ? slot.readable : slot.readAgain) {
            slot.readAgain = false;
            completed = ReceiveLocked(static_cast<size_t>(socket), lock);
        }
        Slot& current = m_slots[socket];
        if (!completed && !current.edge && current.pending && !current.receiving) {
            if (int error = ArmReadLocked(static_cast<size_t>(socket), overlapped, lock))
                return error;
        }
        if (completed)
            wakes = WakesNeededLocked();
    }
    WakeWaiters(wakes);
    return kIoPending;
}

int IoPort::PostReadable(int socket, void* overlapped, uint64_t drainedStamp)
{
    if (int refused = CheckSocket(socket))
        return refused;
    uint64_t wakes = 0;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        int refusal = 0;
        Slot* found = IdleReadSlotLocked(socket, &refusal);
        if (!found)
            return refusal;
        Slot& slot = *found;
        slot.overlapped = overlapped;
        slot.pending = true;
        slot.readinessOnly = true;
        slot.readAgain = false;
        if (!slot.edge) {
            int error = ArmReadLocked(static_cast<size_t>(socket), overlapped, lock);
            return error != 0 ? error : kIoPending;
        }
        // The owner found the socket empty after the stamp's packet, and no
        // edge came since: whatever arrives later brings one.
        if (slot.readable && !slot.hungUp && drainedStamp != 0 && slot.lastReadEvent <= drainedStamp)
            slot.readable = false;
        if (slot.readable && PeekLocked(static_cast<size_t>(socket), lock)) {
            CompleteLocked(m_slots[socket], true, 0, 0);
            wakes = WakesNeededLocked();
        }
    }
    WakeWaiters(wakes);
    return kIoPending;
}

int IoPort::PostWritable(int socket, void* overlapped)
{
    if (int refused = CheckSocket(socket))
        return refused;
    std::unique_lock<std::mutex> lock(m_mutex);
    Slot* found = AssociatedSlotLocked(socket);
    if (!found)
        return kWsaInvalidArgument;
    Slot& slot = *found;
    if (slot.writePending)
        return kIoPending;
    slot.writePending = true;
    slot.writeOverlapped = overlapped;
    if (slot.edge) {
        // An edge served meanwhile may have answered the request already; a
        // request the owner made after that one is answered too, which at
        // worst costs it one send that finds no room and asks again.
        if (ProbeWritableLocked(static_cast<size_t>(socket), lock) && m_slots[socket].writePending) {
            CompleteWriteLocked(m_slots[socket]);
            uint64_t wakes = WakesNeededLocked();
            lock.unlock();
            WakeWaiters(wakes);
        }
        return kIoPending;
    }
    int error = ArmLocked(static_cast<size_t>(socket), lock);
    Slot& armed = m_slots[socket];
    if (error != 0 && armed.writePending && armed.writeOverlapped == overlapped) {
        armed.writePending = false;
        armed.writeOverlapped = nullptr;
        return SocketErrorFromErrno(error);
    }
    return kIoPending;
}

bool IoPort::OwnsPendingReadLocked(const Slot& slot, void* overlapped)
{
    return slot.pending && !slot.receiving && slot.overlapped == overlapped;
}

IoPort::Slot* IoPort::IdleReadSlotLocked(int socket, int* refusal)
{
    Slot* slot = AssociatedSlotLocked(socket);
    if (!slot)
        *refusal = kWsaInvalidArgument;
    else if (slot->pending)
        *refusal = kWsaAlreadyInProgress;
    return *refusal == 0 ? slot : nullptr;
}

int IoPort::ArmReadLocked(size_t index, void* overlapped, std::unique_lock<std::mutex>& lock)
{
    int error = ArmLocked(index, lock);
    if (error == 0 || !OwnsPendingReadLocked(m_slots[index], overlapped))
        return 0;
    ClearReadLocked(m_slots[index]);
    return SocketErrorFromErrno(error);
}

int IoPort::CheckSocket(int socket) const
{
    if (!IsOpen())
        return kInvalidHandle;
    return socket < 0 ? kWsaNotSocket : 0;
}

IoPort::Slot* IoPort::AssociatedSlotLocked(int socket)
{
    if (static_cast<size_t>(socket) >= m_slots.size() || !m_slots[socket].associated)
        return nullptr;
    return &m_slots[socket];
}

bool IoPort::Post(uint32_t bytes, uintptr_t key, void* overlapped)
{
    if (!IsOpen())
        return false;
    IoPortPacket packet;
    packet.ok = true;
    packet.bytes = bytes;
    packet.key = key;
    packet.overlapped = overlapped;
    uint64_t wakes;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_packets.Push(packet);
        wakes = WakesNeededLocked();
    }
    WakeWaiters(wakes);
    return true;
}

int IoPort::CloseSocket(int socket)
{
    if (socket < 0) {
        errno = EBADF;
        return -1;
    }
    uint64_t wakes = 0;
    if (IsOpen()) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (static_cast<size_t>(socket) < m_slots.size() && m_slots[socket].associated) {
            // A receive under way into the pending read's buffer, or a change
            // of the registration, ends first; neither waits, so neither does
            // this.
            AwaitClaimsLocked(static_cast<size_t>(socket), lock);
            Slot& slot = m_slots[socket];
            if (slot.associated) {
                epoll_ctl(m_epoll, EPOLL_CTL_DEL, socket, nullptr);
                ReleaseSlotLocked(slot);
                wakes = WakesNeededLocked();
            }
        }
    }
    WakeWaiters(wakes);
    // Outside the mutex: a lingering close may block. The descriptor number
    // cannot be reused before this close, and the slot is already released.
    return close(socket);
}

bool IoPort::Wait(int timeoutMs, IoPortPacket* packet, std::atomic<uint64_t>* handling)
{
    *packet = IoPortPacket{};
    if (!IsOpen()) {
        packet->error = kInvalidHandle;
        return false;
    }
    t_waitingOn = m_id;
    const int64_t deadline = timeoutMs < 0 ? -1 : MonotonicMilliseconds() + timeoutMs;
    bool polled = false;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // While every waiter is busy with packets that keep coming (reads
        // that complete as soon as they are posted), sockets that became
        // ready are still looked at now and then.
        int error = 0;
        if (!m_packets.Empty() && m_sleepers == 0 && m_handedOut - m_polledAt >= kPacketsPerPoll &&
            !PollOnce(0, lock, &error)) {
            packet->error = error;
            return false;
        }
        // Ready events and queued packets take turns.
        bool served = false;
        if (!m_ready.Empty()) {
            ServeEventLocked(m_ready.Pop(), lock);
            served = true;
        }
        if (!m_packets.Empty()) {
            *packet = m_packets.Pop();
            packet->sequence = ++m_handedOut;
            if (handling)
                handling->store(packet->sequence, std::memory_order_release);
            return true;
        }
        if (served)
            continue;
        int remaining = kInfinite;
        if (deadline >= 0) {
            int64_t left = std::max<int64_t>(deadline - MonotonicMilliseconds(), 0);
            if (left == 0 && polled) {
                packet->error = kWaitTimeout;
                return false;
            }
            remaining = static_cast<int>(std::min<int64_t>(left, INT_MAX));
        }
        if (!PollOnce(remaining, lock, &error)) {
            packet->error = error;
            return false;
        }
        polled = true;
    }
}

uint64_t IoPort::WakesNeededLocked()
{
    uint64_t work = m_packets.Size() + m_ready.Size();
    if (t_waitingOn == m_id && work > 0)
        --work;
    uint64_t idle = m_sleepers > m_wakesPending ? m_sleepers - m_wakesPending : 0;
    uint64_t uncovered = work > m_wakesPending ? work - m_wakesPending : 0;
    uint64_t wakes = std::min(idle, uncovered);
    m_wakesPending += wakes;
    return wakes;
}

void IoPort::WakeWaiters(uint64_t count)
{
    if (count == 0)
        return;
    ssize_t written = write(m_wake, &count, sizeof count);
    (void)written;  // a full counter already wakes every waiter
}

void IoPort::AwaitClaimsLocked(size_t index, std::unique_lock<std::mutex>& lock)
{
    while (m_slots[index].receiving || m_slots[index].arming || m_slots[index].probes > 0) {
        ++m_receiveWaiters;
        m_receiveEnded.wait(lock);
        --m_receiveWaiters;
    }
}

void IoPort::ReleaseSlotLocked(Slot& slot)
{
    if (slot.pending) {
        IoPortPacket packet;
        packet.key = slot.key;
        packet.overlapped = slot.overlapped;
        packet.error = kConnectionClosed;
        m_packets.Push(packet);
    }
    // A write-readiness request of a closed socket ends without a packet:
    // nobody is left to write.
    slot.associated = false;
    slot.pending = false;
    slot.readinessOnly = false;
    slot.readAgain = false;
    slot.buffer = nullptr;
    slot.overlapped = nullptr;
    slot.writePending = false;
    slot.writeOverlapped = nullptr;
    slot.armed = 0;
    ++slot.generation;
}

uint32_t IoPort::WantedEvents(const Slot& slot)
{
    uint32_t events = 0;
    if (slot.pending && !slot.receiving)
        events |= kReadEvents;
    if (slot.writePending)
        events |= EPOLLOUT;
    return events;
}

int IoPort::ArmLocked(size_t index, std::unique_lock<std::mutex>& lock)
{
    if (m_slots[index].arming) {
        // The thread that changes the registration now looks again once its
        // change is in.
        m_slots[index].rearm = true;
        return 0;
    }
    m_slots[index].arming = true;
    int result = 0;
    for (;;) {
        Slot& slot = m_slots[index];
        slot.rearm = false;
        const uint32_t wanted = WantedEvents(slot);
        if (wanted == 0 || wanted == slot.armed)
            break;
        // Noted before the change: an event it brings, served meanwhile by
        // another thread, clears the note, and the loop arms again.
        const uint32_t previous = slot.armed;
        slot.armed = wanted;
        epoll_event event = {};
        event.events = EPOLLONESHOT | wanted;
        event.data.u64 = SlotData(slot.fd, slot.generation);
        const int fd = slot.fd;
        // The system call runs outside the mutex; the claim keeps the socket
        // from being closed (and its number reused) meanwhile.
        lock.unlock();
        const int error = epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) != 0 ? errno : 0;
        lock.lock();
        Slot& after = m_slots[index];
        if (error != 0) {
            // A failed change leaves the earlier registration as it was.
            if (after.armed == wanted)
                after.armed = previous;
            result = error;
            break;
        }
        if (!after.rearm)
            break;
    }
    m_slots[index].arming = false;
    if (m_receiveWaiters > 0)
        m_receiveEnded.notify_all();
    return result;
}

void IoPort::RearmLocked(size_t index, std::unique_lock<std::mutex>& lock)
{
    int error = ArmLocked(index, lock);
    Slot& slot = m_slots[index];
    if (error != 0 && slot.pending && !slot.receiving)
        CompleteLocked(slot, false, 0, ReadErrorCode(error));
}

void IoPort::ServeEventLocked(const ReadyEvent& event, std::unique_lock<std::mutex>& lock)
{
    if (event.data == kWakeData) {
        uint64_t unit;
        if (read(m_wake, &unit, sizeof unit) == static_cast<ssize_t>(sizeof unit) && m_wakesPending > 0)
            --m_wakesPending;
        return;
    }
    const size_t index = static_cast<uint32_t>(event.data);
    const uint32_t generation = static_cast<uint32_t>(event.data >> 32);
    if (index >= m_slots.size())
        return;
    Slot& slot = m_slots[index];
    // An event of a closed socket, or of an earlier socket with this number,
    // carries an older generation and is dropped.
    if (!slot.associated || slot.generation != generation)
        return;
    if (slot.edge) {
        ServeEdgeEventLocked(index, event.events, lock);
        return;
    }
    // The one-shot registration fired: whatever is still awaited needs arming.
    slot.armed = 0;
    // An error or hang-up ends both waits: the read and the send that follow
    // report it.
    if (slot.writePending && (event.events & (EPOLLOUT | kFailedEvents)))
        CompleteWriteLocked(slot);
    // A read whose receive runs in another thread is armed again by it.
    if (slot.pending && !slot.receiving && (event.events & (kReadEvents | kFailedEvents)))
        ReceiveLocked(index, lock);
    RearmLocked(index, lock);
}

void IoPort::ServeEdgeEventLocked(size_t index, uint32_t events, std::unique_lock<std::mutex>& lock)
{
    Slot& slot = m_slots[index];
    // Room that comes while nobody asks is not kept: the next request looks.
    if (slot.writePending && (events & (EPOLLOUT | kFailedEvents)))
        CompleteWriteLocked(slot);
    if (!(events & (kReadEvents | kFailedEvents)))
        return;
    slot.lastReadEvent = ++m_readEvents;
    slot.readable = true;
    if (events & (EPOLLRDHUP | EPOLLHUP))
        slot.hungUp = true;
    // A receive or peek under way in another thread sees the edge by
    // lastReadEvent and looks again.
    if (slot.pending && !slot.receiving)
        ReceiveLocked(index, lock);
}

void IoPort::CompleteWriteLocked(Slot& slot)
{
    IoPortPacket packet;
    packet.ok = true;
    packet.key = slot.key;
    packet.overlapped = slot.writeOverlapped;
    slot.writePending = false;
    slot.writeOverlapped = nullptr;
    m_packets.Push(packet);
}

bool IoPort::PeekLocked(size_t index, std::unique_lock<std::mutex>& lock)
{
    for (;;) {
        Slot& claimed = m_slots[index];
        // A stream that ended never holds a receive up again.
        if (claimed.hungUp)
            return true;
        claimed.receiving = true;
        const int fd = claimed.fd;
        const uint64_t seen = claimed.lastReadEvent;
        lock.unlock();
        char byte;
        ssize_t peeked;
        int error = 0;
        do {
            peeked = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            error = peeked < 0 ? errno : 0;
        } while (peeked < 0 && error == EINTR);
        lock.lock();
        Slot& slot = m_slots[index];
        slot.receiving = false;
        if (m_receiveWaiters > 0)
            m_receiveEnded.notify_all();
        // Bytes, the stream's end or an error: the owner's receive takes it.
        if (peeked >= 0 || (error != EAGAIN && error != EWOULDBLOCK))
            return true;
        if (slot.lastReadEvent == seen) {
            slot.readable = false;
            return false;
        }
    }
}

bool IoPort::ProbeWritableLocked(size_t index, std::unique_lock<std::mutex>& lock)
{
    Slot& claimed = m_slots[index];
    ++claimed.probes;
    const int fd = claimed.fd;
    lock.unlock();
    // A socket's room is signalled by an edge only after something found it
    // full (a send, or a poll such as this one), so the poll is what makes
    // the edge come that this request may wait for.
    pollfd entry = {fd, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    lock.lock();
    --m_slots[index].probes;
    if (m_receiveWaiters > 0)
        m_receiveEnded.notify_all();
    // A poll that fails tells nothing: the packet comes, and the send that
    // follows reports what is wrong.
    return ready != 0;
}

bool IoPort::ReceiveLocked(size_t index, std::unique_lock<std::mutex>& lock)
{
    if (m_slots[index].readinessOnly) {
        CompleteLocked(m_slots[index], true, 0, 0);
        return true;
    }
    for (;;) {
        Slot& claimed = m_slots[index];
        claimed.receiving = true;
        const int fd = claimed.fd;
        void* const buffer = claimed.buffer;
        const size_t length = claimed.length;
        const uint64_t seen = claimed.lastReadEvent;
        lock.unlock();
        ssize_t received;
        int error = 0;
        do {
            received = recv(fd, buffer, length, MSG_DONTWAIT);
            error = received < 0 ? errno : 0;
        } while (received < 0 && error == EINTR);
        lock.lock();
        // The slot array may have grown meanwhile; the slot itself stayed, as
        // nothing releases a slot that is receiving.
        Slot& slot = m_slots[index];
        slot.receiving = false;
        if (m_receiveWaiters > 0)
            m_receiveEnded.notify_all();
        // An edge served while the receive ran may announce bytes that came
        // after it had looked.
        const bool edgeMeanwhile = slot.lastReadEvent != seen;
        if (received >= 0) {
            const bool full = received > 0 && static_cast<size_t>(received) == length;
            slot.readAgain = full;
            // Fewer bytes than asked for: the socket was empty when the
            // receive ended, and every later arrival brings an edge.
            if (slot.edge && received > 0 && !full && !edgeMeanwhile && !slot.hungUp)
                slot.readable = false;
            CompleteLocked(slot, true, static_cast<uint32_t>(received), 0);
            return true;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) {
            CompleteLocked(slot, false, 0, ReadErrorCode(error));
            return true;
        }
        if (!slot.edge)
            return false;
        if (!edgeMeanwhile) {
            if (!slot.hungUp)
                slot.readable = false;
            return false;
        }
    }
}

void IoPort::CompleteLocked(Slot& slot, bool ok, uint32_t bytes, int error)
{
    IoPortPacket packet;
    packet.ok = ok;
    packet.bytes = bytes;
    packet.key = slot.key;
    packet.overlapped = slot.overlapped;
    packet.error = error;
    packet.eventStamp = m_readEvents;
    ClearReadLocked(slot);
    m_packets.Push(packet);
}

void IoPort::ClearReadLocked(Slot& slot)
{
    slot.pending = false;
    slot.readinessOnly = false;
    slot.buffer = nullptr;
    slot.overlapped = nullptr;
}

bool IoPort::PollOnce(int timeoutMs, std::unique_lock<std::mutex>& lock, int* error)
{
    std::array<epoll_event, kMaxEvents> events;
    m_polledAt = m_handedOut;
    ++m_sleepers;
    lock.unlock();
    int count = epoll_wait(m_epoll, events.data(), kMaxEvents, timeoutMs);
    int waitError = errno;
    lock.lock();
    --m_sleepers;
    if (count < 0) {
        if (waitError == EINTR)
            return true;
        *error = SocketErrorFromErrno(waitError);
        return false;
    }
    for (int i = 0; i < count; ++i)
        m_ready.Push(ReadyEvent{events[i].data.u64, events[i].events});
    // More than this thread serves at once: sleeping waiters help.
    if (count > 1) {
        uint64_t wakes = WakesNeededLocked();
        if (wakes > 0) {
            lock.unlock();
            WakeWaiters(wakes);
            lock.lock();
        }
    }
    return true;
}
