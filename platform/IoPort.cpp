#include "platform/IoPort.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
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
constexpr size_t kLargestRead = INT_MAX;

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

void IoPort::PacketRing::Push(const IoPortPacket& packet)
{
    if (m_count == m_items.size()) {
        std::vector<IoPortPacket> grown(std::max(kInitialRing, m_items.size() * 2));
        for (size_t i = 0; i < m_count; ++i)
            grown[i] = m_items[(m_head + i) & (m_items.size() - 1)];
        m_items.swap(grown);
        m_head = 0;
    }
    m_items[(m_head + m_count) & (m_items.size() - 1)] = packet;
    ++m_count;
}

IoPortPacket IoPort::PacketRing::Pop()
{
    IoPortPacket packet = m_items[m_head];
    m_head = (m_head + 1) & (m_items.size() - 1);
    --m_count;
    return packet;
}

IoPort::IoPort()
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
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

int IoPort::Associate(int socket, uintptr_t key)
{
    if (!IsOpen())
        return kInvalidHandle;
    if (socket < 0)
        return kWsaNotSocket;
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (static_cast<size_t>(socket) >= m_slots.size())
            m_slots.resize(static_cast<size_t>(socket) + 1);
        Slot& slot = m_slots[socket];
        const uint32_t generation = slot.generation + 1;
        // Registered without read interest; one-shot so that a hang-up seen
        // before the first read is reported once, not on every wait.
        epoll_event event = {};
        event.events = EPOLLONESHOT;
        event.data.u64 = SlotData(socket, generation);
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, socket, &event) != 0) {
            int error = errno;
            if (error == EEXIST && slot.associated)
                return 0;
            return SocketErrorFromErrno(error);
        }
        // The kernel took a new registration although the slot is in use: the
        // earlier socket of this number was closed without CloseSocket.
        if (slot.associated)
            wake = ReleaseSlotLocked(slot);
        slot = Slot{};
        slot.fd = socket;
        slot.key = key;
        slot.associated = true;
        slot.generation = generation;
    }
    if (wake)
        WakeWaiter();
    return 0;
}

int IoPort::PostRecv(int socket, void* buffer, size_t length, void* overlapped)
{
    if (int refused = CheckSocket(socket))
        return refused;
    if (buffer == nullptr || length == 0)
        return kWsaInvalidArgument;
    std::lock_guard<std::mutex> guard(m_mutex);
    Slot* found = AssociatedSlotLocked(socket);
    if (!found)
        return kWsaInvalidArgument;
    Slot& slot = *found;
    if (slot.pending)
        return kWsaAlreadyInProgress;
    slot.buffer = buffer;
    slot.length = std::min(length, kLargestRead);
    slot.overlapped = overlapped;
    slot.pending = true;
    int error = ArmLocked(slot);
    if (error != 0) {
        slot.pending = false;
        slot.buffer = nullptr;
        slot.overlapped = nullptr;
        return SocketErrorFromErrno(error);
    }
    return kIoPending;
}

int IoPort::PostReadable(int socket, void* overlapped)
{
    if (int refused = CheckSocket(socket))
        return refused;
    std::lock_guard<std::mutex> guard(m_mutex);
    Slot* found = AssociatedSlotLocked(socket);
    if (!found)
        return kWsaInvalidArgument;
    Slot& slot = *found;
    if (slot.pending)
        return kWsaAlreadyInProgress;
    slot.overlapped = overlapped;
    slot.pending = true;
    slot.readinessOnly = true;
    int error = ArmLocked(slot);
    if (error != 0) {
        slot.pending = false;
        slot.readinessOnly = false;
        slot.overlapped = nullptr;
        return SocketErrorFromErrno(error);
    }
    return kIoPending;
}

int IoPort::PostWritable(int socket, void* overlapped)
{
    if (int refused = CheckSocket(socket))
        return refused;
    std::lock_guard<std::mutex> guard(m_mutex);
    Slot* found = AssociatedSlotLocked(socket);
    if (!found)
        return kWsaInvalidArgument;
    Slot& slot = *found;
    if (slot.writePending)
        return kIoPending;
    slot.writePending = true;
    slot.writeOverlapped = overlapped;
    int error = ArmLocked(slot);
    if (error != 0) {
        slot.writePending = false;
        slot.writeOverlapped = nullptr;
        return SocketErrorFromErrno(error);
    }
    return kIoPending;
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
    bool wake;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        wake = QueueAndCheckWakeLocked(packet);
    }
    if (wake)
        WakeWaiter();
    return true;
}

int IoPort::CloseSocket(int socket)
{
    if (socket < 0) {
        errno = EBADF;
        return -1;
    }
    bool wake = false;
    if (IsOpen()) {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (static_cast<size_t>(socket) < m_slots.size() && m_slots[socket].associated) {
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, socket, nullptr);
            wake = ReleaseSlotLocked(m_slots[socket]);
        }
    }
    if (wake)
        WakeWaiter();
    // Outside the mutex: a lingering close may block. The descriptor number
    // cannot be reused before this close, and the slot is already released.
    return close(socket);
}

bool IoPort::Wait(int timeoutMs, IoPortPacket* packet)
{
    *packet = IoPortPacket{};
    if (!IsOpen()) {
        packet->error = kInvalidHandle;
        return false;
    }
    const int64_t deadline = timeoutMs < 0 ? -1 : MonotonicMilliseconds() + timeoutMs;
    bool polled = false;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (!m_packets.Empty()) {
            *packet = m_packets.Pop();
            return true;
        }
        int remaining = kInfinite;
        if (deadline >= 0) {
            int64_t left = std::max<int64_t>(deadline - MonotonicMilliseconds(), 0);
            if (left == 0 && polled) {
                packet->error = kWaitTimeout;
                return false;
            }
            remaining = static_cast<int>(std::min<int64_t>(left, INT_MAX));
        }
        int error = 0;
        if (!PollOnce(remaining, lock, &error)) {
            packet->error = error;
            return false;
        }
        polled = true;
    }
}

bool IoPort::QueueAndCheckWakeLocked(const IoPortPacket& packet)
{
    m_packets.Push(packet);
    if (m_sleepers == 0 || m_wakePending)
        return false;
    m_wakePending = true;
    return true;
}

void IoPort::WakeWaiter()
{
    uint64_t one = 1;
    ssize_t written = write(m_wake, &one, sizeof one);
    (void)written;  // a full counter already wakes every waiter
}

bool IoPort::ReleaseSlotLocked(Slot& slot)
{
    bool wake = false;
    if (slot.pending) {
        IoPortPacket packet;
        packet.key = slot.key;
        packet.overlapped = slot.overlapped;
        packet.error = kConnectionClosed;
        wake = QueueAndCheckWakeLocked(packet);
    }
    // A write-readiness request of a closed socket ends without a packet:
    // nobody is left to write.
    slot.associated = false;
    slot.pending = false;
    slot.readinessOnly = false;
    slot.buffer = nullptr;
    slot.overlapped = nullptr;
    slot.writePending = false;
    slot.writeOverlapped = nullptr;
    ++slot.generation;
    return wake;
}

int IoPort::ArmLocked(const Slot& slot)
{
    epoll_event event = {};
    event.events = EPOLLONESHOT;
    if (slot.pending)
        event.events |= EPOLLIN | EPOLLRDHUP;
    if (slot.writePending)
        event.events |= EPOLLOUT;
    event.data.u64 = SlotData(slot.fd, slot.generation);
    return epoll_ctl(m_epoll, EPOLL_CTL_MOD, slot.fd, &event) == 0 ? 0 : errno;
}

void IoPort::ServeEventLocked(uint64_t data, uint32_t events)
{
    if (data == kWakeData) {
        uint64_t count;
        ssize_t got = read(m_wake, &count, sizeof count);
        (void)got;  // an empty counter needs no reset
        m_wakePending = false;
        return;
    }
    const size_t index = static_cast<uint32_t>(data);
    const uint32_t generation = static_cast<uint32_t>(data >> 32);
    if (index >= m_slots.size())
        return;
    Slot& slot = m_slots[index];
    // An event of a closed socket, or of an earlier socket with this number,
    // carries an older generation and is dropped.
    if (!slot.associated || slot.generation != generation)
        return;
    // An error or hang-up ends both waits: the read and the send that follow
    // report it.
    const uint32_t failed = EPOLLERR | EPOLLHUP;
    if (slot.writePending && (events & (EPOLLOUT | failed))) {
        IoPortPacket packet;
        packet.ok = true;
        packet.key = slot.key;
        packet.overlapped = slot.writeOverlapped;
        slot.writePending = false;
        slot.writeOverlapped = nullptr;
        m_packets.Push(packet);
    }
    if (slot.pending && (events & (EPOLLIN | EPOLLRDHUP | failed)))
        ServeReadLocked(slot);
    // One-shot interest: whatever is still awaited is armed again.
    if (slot.pending || slot.writePending) {
        int error = ArmLocked(slot);
        if (error != 0 && slot.pending)
            CompleteLocked(slot, false, 0, ReadErrorCode(error));
    }
}

void IoPort::ServeReadLocked(Slot& slot)
{
    if (slot.readinessOnly) {
        CompleteLocked(slot, true, 0, 0);
        return;
    }
    for (;;) {
        ssize_t received = recv(slot.fd, slot.buffer, slot.length, MSG_DONTWAIT);
        if (received >= 0) {
            CompleteLocked(slot, true, static_cast<uint32_t>(received), 0);
            return;
        }
        int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return;
        CompleteLocked(slot, false, 0, ReadErrorCode(error));
        return;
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
    slot.pending = false;
    slot.readinessOnly = false;
    slot.buffer = nullptr;
    slot.overlapped = nullptr;
    // Only the waiter completes reads, and it is awake.
    m_packets.Push(packet);
}

bool IoPort::PollOnce(int timeoutMs, std::unique_lock<std::mutex>& lock, int* error)
{
    std::array<epoll_event, kMaxEvents> events;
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
        ServeEventLocked(events[i].data.u64, events[i].events);
    return true;
}
