#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// One completed (or failed) operation handed out by an IoPort.
struct IoPortPacket {
    bool ok = false;
    uint32_t bytes = 0;
    uintptr_t key = 0;
    void* overlapped = nullptr;
    int error = 0;
};

// A completion port over epoll: sockets are associated under a key, one read
// at a time is posted per socket, and the thread that waits on the port does
// the receives and hands out one packet per completed read, in the order they
// completed, mixed with the packets posted by other threads. A socket may
// also ask once at a time to be told when it can take more bytes (or when its
// connect finished): a successful packet of 0 bytes carrying the overlapped
// pointer given with that request.
//
// Every buffer access happens under the port's mutex, and CloseSocket takes
// that mutex, so once CloseSocket returns no byte is ever written into the
// buffer of the socket's pending read. Closing a socket that has a read
// pending queues a failed packet (error 64) for that read before it returns.
class IoPort {
public:
    static constexpr int kInfinite = -1;
    // The result of PostRecv: the read completes later through Wait.
    static constexpr int kIoPending = 997;
    // The error of a Wait that timed out.
    static constexpr int kWaitTimeout = 258;
    // The error of a read ended by a reset, an abort or the socket's closing.
    static constexpr int kConnectionClosed = 64;
    // The error of any call on a port whose set-up failed.
    static constexpr int kInvalidHandle = 6;

    // The error a receive that failed with the errno value is reported with:
    // resets and aborts count as the connection's end (kConnectionClosed).
    static int ReadErrorCode(int error);

    IoPort();
    ~IoPort();
    IoPort(const IoPort&) = delete;
    IoPort& operator=(const IoPort&) = delete;

    // False when the epoll or eventfd descriptor could not be created.
    bool IsOpen() const { return m_epoll >= 0 && m_wake >= 0; }

    // Associates the socket under the key; 0, or a socket error number. A
    // socket that is already associated keeps its first key, and the answer
    // is 0 as well.
    int Associate(int socket, uintptr_t key);

    // Posts one read of up to length bytes into the buffer; kIoPending, or a
    // socket error number when nothing was posted (the socket is not
    // associated, a read is already pending on it, or length is 0). The
    // buffer must stay valid until the read's packet is handed out or the
    // socket is closed through CloseSocket.
    int PostRecv(int socket, void* buffer, size_t length, void* overlapped);

    // Posts a read that only waits: one successful packet of 0 bytes with the
    // overlapped pointer once the socket has bytes to read, its stream ended
    // or it failed; nothing is received, the owner receives afterwards. It
    // counts as the socket's pending read (one of the two at a time, failed
    // with error 64 by CloseSocket), so an idle socket needs no buffer.
    // kIoPending, or a socket error number when nothing was posted.
    int PostReadable(int socket, void* overlapped);

    // Asks for one packet when the socket becomes writable (a connect in
    // progress finished, room freed up, or the connection failed, which the
    // next send then reports): a successful packet of 0 bytes with the
    // overlapped pointer. kIoPending (also when already asked), or a socket
    // error number when the socket is not associated.
    int PostWritable(int socket, void* overlapped);

    // Queues a successful packet and wakes the waiter; false when the port is not open.
    bool Post(uint32_t bytes, uintptr_t key, void* overlapped);

    // Ends the socket's association, queues a failed packet (error 64) for its
    // pending read, and closes it; the result of close. Sockets that are not
    // associated are simply closed.
    int CloseSocket(int socket);

    // Takes the next packet, waiting up to timeoutMs (kInfinite: no limit).
    // True when a packet was taken (packet->ok tells whether its operation
    // succeeded); false with packet->error kWaitTimeout when none came in
    // time, or another error when the port cannot be waited on.
    bool Wait(int timeoutMs, IoPortPacket* packet);

private:
    struct Slot {
        int fd = -1;
        uintptr_t key = 0;
        void* buffer = nullptr;
        size_t length = 0;
        void* overlapped = nullptr;
        bool associated = false;
        bool pending = false;
        // The pending read only waits for readability (PostReadable).
        bool readinessOnly = false;
        void* writeOverlapped = nullptr;
        bool writePending = false;
        uint32_t generation = 0;
    };

    // A FIFO of packets over a reused array that only grows, always to a
    // power of two.
    class PacketRing {
    public:
        bool Empty() const { return m_count == 0; }
        void Push(const IoPortPacket& packet);
        IoPortPacket Pop();

    private:
        std::vector<IoPortPacket> m_items;
        size_t m_head = 0;
        size_t m_count = 0;
    };

    // 0 when the port is open and the handle could be a socket, else the error.
    int CheckSocket(int socket) const;
    // The socket's slot when it is associated, else null.
    Slot* AssociatedSlotLocked(int socket);
    // Queues a packet from a thread other than the waiter; true when the
    // waiter sleeps in epoll and must be woken.
    bool QueueAndCheckWakeLocked(const IoPortPacket& packet);
    void WakeWaiter();
    // Drops the slot's association and queues the failure of its pending
    // read; true when the waiter must be woken.
    bool ReleaseSlotLocked(Slot& slot);
    // Arms the slot's one-shot interest in what it waits for (reading,
    // writing or both); 0 or errno.
    int ArmLocked(const Slot& slot);
    // Serves one ready event (receives, reports writability) and queues what
    // came of it.
    void ServeEventLocked(uint64_t data, uint32_t events);
    void ServeReadLocked(Slot& slot);
    void CompleteLocked(Slot& slot, bool ok, uint32_t bytes, int error);
    // One epoll_wait of at most timeoutMs; false with the error on failure.
    bool PollOnce(int timeoutMs, std::unique_lock<std::mutex>& lock, int* error);

    int m_epoll = -1;
    int m_wake = -1;
    std::mutex m_mutex;
    PacketRing m_packets;
    std::vector<Slot> m_slots;  // indexed by descriptor number
    int m_sleepers = 0;         // waiters inside epoll_wait
    bool m_wakePending = false; // the eventfd was written and not yet read
};
