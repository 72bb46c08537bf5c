#pragma once
#include <atomic>
#include <condition_variable>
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
    // The packet's place in the order the port handed packets out, from 1.
    uint64_t sequence = 0;
    // The port's count of read events when the packet was queued (0 for
    // packets posted through Post): an owner that receives by itself after
    // taking the packet and finds the socket empty passes it back with its
    // next PostReadable (see there).
    uint64_t eventStamp = 0;
};

// A completion port over epoll: sockets are associated under a key, one read
// at a time is posted per socket, and the threads that wait on the port do
// the receives and hand out one packet per completed read, in the order they
// completed, mixed with the packets posted by other threads. A socket may
// also ask once at a time to be told when it can take more bytes (or when its
// connect finished): a successful packet of 0 bytes carrying the overlapped
// pointer given with that request.
//
// Several threads may wait at once; each packet goes to one of them. A
// socket has at most one read pending, and a read completes only from the
// thread that holds the socket's receive claim, so the reads of one socket
// complete one after the other, in order. A receive
// runs outside the port's mutex, but its socket's slot is claimed for it
// meanwhile, and CloseSocket waits for that claim to end, so once CloseSocket
// returns no byte is ever written into the buffer of the socket's pending
// read. The change of a socket's epoll registration that each posted read
// needs runs outside the mutex too, under the same kind of claim, so that
// the threads waiting on the port do not queue behind a system call.
// Closing a socket that has a read pending queues a failed packet (error 64)
// for that read before it returns.
//
// A read that filled its buffer leaves the socket likely to hold more: the
// next read posted on it receives at once, without touching the epoll
// registration, and only arms it when nothing was waiting.
//
// A socket associated with Trigger::Edge is registered once for every event,
// edge-triggered, and its registration is never changed again: no system
// call per posted read. Instead the port remembers per socket what the edges
// told it: the socket may hold input until the port itself (or the owner,
// through PostReadable's stamp) saw it empty with no event served since, as
// every later arrival brings a new edge. A posted read receives at once
// while the socket may hold input; a write request looks at the socket's
// room once (which also makes the kernel signal the room that frees up
// later). Several reads of such a socket may then complete without a single
// epoll call, so it suits links whose reads are re-posted after each
// completion; a listener that takes one connection per packet keeps the
// one-shot registration.
class IoPort {
public:
    // How an associated socket's epoll registration is kept.
    enum class Trigger {
        // Armed one-shot for what each posted read or write request waits for.
        OneShot,
        // Registered once, edge-triggered, for input and room alike.
        Edge,
    };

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
    // socket that is already associated keeps its first key and trigger, and
    // the answer is 0 as well.
    int Associate(int socket, uintptr_t key, Trigger trigger = Trigger::OneShot);

    // Posts one read of up to length bytes into the buffer; kIoPending, or a
    // socket error number when nothing was posted (the socket is not
    // associated, a read is already pending on it, or length is 0). The
    // buffer must stay valid until the read's packet is handed out or the
    // socket is closed through CloseSocket. After a read that filled its
    // buffer the receive may happen within the call; its packet still comes
    // through Wait.
    int PostRecv(int socket, void* buffer, size_t length, void* overlapped);

    // Posts a read that only waits: one successful packet of 0 bytes with the
    // overlapped pointer once the socket has bytes to read, its stream ended
    // or it failed; nothing is received, the owner receives afterwards. It
    // counts as the socket's pending read (one of the two at a time, failed
    // with error 64 by CloseSocket), so an idle socket needs no buffer.
    // kIoPending, or a socket error number when nothing was posted.
    //
    // drainedStamp (edge-triggered sockets only; 0: none) is the eventStamp
    // of a packet of this socket that the owner had taken before its own
    // receive found the socket empty (nothing, or fewer bytes than it asked
    // for): when no read event of the socket was served since that packet
    // was queued, the port takes the socket as empty without looking. Any
    // input after that receive brings an event, which either was served
    // since (the stamp is then too old and the port looks) or will complete
    // this read.
    int PostReadable(int socket, void* overlapped, uint64_t drainedStamp = 0);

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
    // time, or another error when the port cannot be waited on. When
    // handling is given, the packet's sequence is stored in it before any
    // later packet is handed out, so that a thread holding a later packet can
    // tell which earlier ones are still being handled. A thread that waits on
    // the port is taken to come back to Wait: a packet that it queues itself
    // (a read posted by it that completed at once) wakes no other waiter.
    bool Wait(int timeoutMs, IoPortPacket* packet, std::atomic<uint64_t>* handling = nullptr);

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
        // A thread receives into the buffer outside the mutex.
        bool receiving = false;
        // A thread changes the epoll registration outside the mutex; rearm
        // asks it to look again at what the slot waits for once it is done.
        bool arming = false;
        bool rearm = false;
        // The last read filled its buffer: the next one receives at once.
        bool readAgain = false;
        void* writeOverlapped = nullptr;
        bool writePending = false;
        // The events the one-shot registration was last armed with; 0 once
        // an event of it was served.
        uint32_t armed = 0;
        uint32_t generation = 0;
        // Edge-triggered registration (Trigger::Edge); the fields below serve it.
        bool edge = false;
        // The socket may hold input, its stream's end or an error: a read
        // event was served and no receive since found it empty with no event
        // served during that receive.
        bool readable = false;
        // The peer ended its stream or the connection hung up: the socket
        // stays readable (a receive never waits again), whatever it held.
        bool hungUp = false;
        // m_readEvents when the slot's last read event was served, or when
        // it was associated: a receive that starts with this value and finds
        // it changed knows that an edge came while it ran.
        uint64_t lastReadEvent = 0;
        // Threads that look at the socket's room outside the mutex.
        int probes = 0;
    };

    // A FIFO over a reused array that only grows, always to a power of two.
    template <class Item>
    class Ring {
    public:
        bool Empty() const { return m_count == 0; }
        size_t Size() const { return m_count; }
        void Push(const Item& item);
        Item Pop();

    private:
        std::vector<Item> m_items;
        size_t m_head = 0;
        size_t m_count = 0;
    };
    struct ReadyEvent {
        uint64_t data;
        uint32_t events;
    };

    // 0 when the port is open and the handle could be a socket, else the error.
    int CheckSocket(int socket) const;
    // The socket's slot when it is associated, else null.
    Slot* AssociatedSlotLocked(int socket);
    // The socket's slot when it is associated and has no read pending; else
    // null, with the error that refuses the read in *refusal.
    Slot* IdleReadSlotLocked(int socket, int* refusal);
    // The number of sleeping waiters to wake for the packets and ready
    // events queued now, counted as woken; a calling thread that waits on
    // the port takes one of them itself.
    uint64_t WakesNeededLocked();
    void WakeWaiters(uint64_t count);
    // Waits until no thread receives into the slot, changes its
    // registration or looks at its room; the slot may move.
    void AwaitClaimsLocked(size_t index, std::unique_lock<std::mutex>& lock);
    // Drops the slot's association and queues the failure of its pending
    // read. The slot must not be receiving.
    void ReleaseSlotLocked(Slot& slot);
    // The events the slot waits for now: reading unless a receive is under
    // way, writing when asked.
    static uint32_t WantedEvents(const Slot& slot);
    // Arms the slot's one-shot registration for what it waits for unless it
    // is armed for just that already; 0 or errno. The system call runs with
    // the mutex released and the slot claimed, so that the waiters and the
    // threads posting reads on other sockets do not queue behind it; while
    // one thread changes the registration, another that needs a change only
    // asks it to look again, and gets 0.
    int ArmLocked(size_t index, std::unique_lock<std::mutex>& lock);
    // Arms the one-shot registration for the read just posted with the
    // overlapped pointer; 0, or the socket error number when it could not be
    // armed (the read is then withdrawn).
    int ArmReadLocked(size_t index, void* overlapped, std::unique_lock<std::mutex>& lock);
    // Arms what the slot still waits for after an event or a receive; a read
    // that cannot be armed fails.
    void RearmLocked(size_t index, std::unique_lock<std::mutex>& lock);
    // The slot's pending read is the one posted with the overlapped pointer
    // and no receive of it is under way.
    static bool OwnsPendingReadLocked(const Slot& slot, void* overlapped);
    // Serves one ready event (receives, reports writability) and queues what
    // came of it.
    void ServeEventLocked(const ReadyEvent& event, std::unique_lock<std::mutex>& lock);
    // The same for a socket with an edge-triggered registration: notes what
    // the edge announced, for the reads and write requests posted later.
    void ServeEdgeEventLocked(size_t index, uint32_t events, std::unique_lock<std::mutex>& lock);
    // Queues the packet of the slot's write request.
    void CompleteWriteLocked(Slot& slot);
    // Whether the edge-triggered slot's socket holds input now, looked at
    // with a peek of one byte while the mutex is released and the pending
    // read claimed; clears readable when it holds none and no edge came
    // meanwhile.
    bool PeekLocked(size_t index, std::unique_lock<std::mutex>& lock);
    // Whether the socket has room now (or failed), looked at with the mutex
    // released and the slot claimed: a poll that also makes the kernel
    // signal room that frees up later.
    bool ProbeWritableLocked(size_t index, std::unique_lock<std::mutex>& lock);
    // Receives into the pending read's buffer with the mutex released; true
    // when the read completed (a packet was queued), false when nothing was
    // waiting. On an edge-triggered slot a receive that found nothing while
    // an edge came looks again, and one that saw the socket empty with no
    // edge meanwhile clears readable.
    bool ReceiveLocked(size_t index, std::unique_lock<std::mutex>& lock);
    void CompleteLocked(Slot& slot, bool ok, uint32_t bytes, int error);
    // The slot waits for no read any more: no buffer, no readiness request.
    static void ClearReadLocked(Slot& slot);
    // One epoll_wait of at most timeoutMs, its events queued as ready;
    // false with the error on failure.
    bool PollOnce(int timeoutMs, std::unique_lock<std::mutex>& lock, int* error);

    int m_epoll = -1;
    int m_wake = -1;
    // Tells a thread whether it waits on this port (addresses are reused).
    const uint64_t m_id;
    std::mutex m_mutex;
    std::condition_variable m_receiveEnded;
    Ring<IoPortPacket> m_packets;
    // Events taken from epoll and not yet served; any waiter serves them.
    Ring<ReadyEvent> m_ready;
    std::vector<Slot> m_slots;    // indexed by descriptor number
    uint64_t m_handedOut = 0;     // packets handed out so far
    uint64_t m_polledAt = 0;      // m_handedOut when epoll was last asked
    uint64_t m_sleepers = 0;      // waiters inside epoll_wait
    uint64_t m_wakesPending = 0;  // eventfd units written and not yet read
    int m_receiveWaiters = 0;     // threads waiting for a receive to end
    // Read events served on edge-triggered slots, plus one per association
    // of such a slot; only grows, so stamps of it never repeat.
    uint64_t m_readEvents = 0;
};
