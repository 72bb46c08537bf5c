/*
 * Gives the session's in-memory streams a socket-like interface: send appends to a stream's buffer
 * under its lock, and recv takes bytes off the front under the same lock. A blocked recv or select
 * takes a mark from the session's wake object, looks at its streams, and then waits from that mark
 * with a growing poll interval. Send announces its bytes through that wake object. Failing calls
 * return -1 and leave a Winsock-style code in the session variables. Select reports its result
 * through marks on the records, which the isset call compares with the address of the set.
 */
#include "ssh/transport/SshSock.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/SocketErrors.h"
#include "platform/SystemThread.h"
#include "ssh/SshAlloc.h"
#include "ssh/SshLog.h"
#include "ssh/SshSessionHost.h"
#include "ssh/SshUtil.h"
#include "ssh/SshVars.h"

namespace {

constexpr int kWsaShutdown = 10058;
constexpr int kStdinPromptPollMs = 20;

// Head of this thread's chain of held guards, linked from the innermost outwards through m_outer.
thread_local const SshStreamGuard* t_innermostGuard = nullptr;

bool IsValid(SSHSOCK handle)
{
    // Null and the -1 handle are ruled out before the magic is read, since neither points to a
    // record. A closed handle fails on the magic, which close sets to 0.
    return handle != nullptr && handle != SSHSOCK_none() && handle->magic == kSshSockMagic;
}

unsigned HandleWord(const void* handle)
{
    // Keeps the low 32 bits for the %08X log fields, so on a 64-bit platform two handles can print
    // alike. Use it for logging only.
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle));
}

int Fail(SSHVars* vars, int code)
{
    // Success does not reset the code, so it has a meaning only right after a call that returned
    // -1.
    vars->sock_errno = code;
    return -1;
}

bool SessionOver(const SSHVars* vars)
{
    // The comparison relies on the order of the state values: every state from
    // SSH_STATE_DISCONNECTED upwards counts as over.
    return vars->state >= SSH_STATE_DISCONNECTED || vars->stop_requested != 0;
}

// Waits grow longer the longer nothing comes: about 2 s of 20 ms polls,
// 3 s of 100 ms polls, then four polls a second.
int BackOffMilliseconds(int round)
{
    if (round < 100)
        return 20;
    if (round < 130)
        return 100;
    return 250;
}

bool IsStdin(const SSHVars* vars, SSHSOCK handle)
{
    // Close replaces the slot with the none handle, so a closed stdin record no longer matches.
    return handle == vars->socks[SSH_STREAM_STDIN];
}

// Keystrokes belong to a prompt while one is shown; the stream waits.
void WaitWhilePrompting(SSHVars* vars)
{
    for (;;) {
        // The mark comes before the look at the prompt state, so an answer announced between the
        // two ends the wait at once.
        uint64_t mark = vars->wake.Mark();
        if (vars->ui_state == UI_STATE_NONE || SessionOver(vars))
            return;
        vars->wake.WaitSince(mark, kStdinPromptPollMs);
    }
}

uint32_t StreamLength(SSHSOCK handle)
{
    // The lock covers only the reading of the length. The value is a snapshot, and recv measures
    // the buffer again under its own guard.
    SshStreamGuard guard(*handle->lock);
    return buffer_len(handle->buffer);
}

// Indexed by the 0, 1 and 2 that select passes to CheckSet for its three sets.
const char* const kSetNames[] = {"read", "write", "error"};

// The check of step 2 of select: every handle valid, all marks cleared.
bool CheckSet(SSHVars* vars, SSHSOCK_SET* set, int which)
{
    if (set == nullptr)
        return true;
    for (uint32_t i = 0; i < set->count && i < kSshSockSetSize; ++i) {
        SSHSOCK handle = set->handles[i];
        if (!IsValid(handle)) {
            debug3(vars, "SSHSOCK_select() invalid %s socket 0x%08X (%s)", kSetNames[which], HandleWord(handle),
                   "<invalid>");
            return false;
        }
        // Marks of an earlier select would make isset report stale results. All three sets are
        // checked before the first pass sets a mark, so a handle that stands in two sets loses
        // nothing here.
        handle->read_mark = nullptr;
        handle->write_mark = nullptr;
        handle->exception_mark = nullptr;
        debug3(vars, "SSHSOCK_select() %s socket 0x%08X (%s)", kSetNames[which], HandleWord(handle), handle->name);
    }
    return true;
}

uint32_t SetCount(const SSHSOCK_SET* set)
{
    if (set == nullptr)
        return 0;
    return set->count < kSshSockSetSize ? set->count : kSshSockSetSize;
}

// One pass over the three sets; the number of ready entries, or -1.
int SelectPass(SSHVars* vars, SSHSOCK_SET* readSet, SSHSOCK_SET* writeSet, SSHSOCK_SET* exceptionSet)
{
    // Counts entries, not handles: one that is ready in both the read and the write set adds 2.
    int ready = 0;
    for (uint32_t i = 0; i < SetCount(readSet); ++i) {
        SSHSOCK handle = readSet->handles[i];
        if (!IsValid(handle)) {
            debug3(vars, "SSHSOCK_select() invalid error socket 0x%08X (read test)", HandleWord(handle));
            return Fail(vars, kWsaNotSocket);
        }
        // A stream shut for receiving counts as ready, so the caller goes on to recv and gets the
        // shutdown error instead of waiting for bytes it may not read.
        if (!handle->can_receive) {
            debug3(vars, "SSHSOCK_select() socket \"%s\" read error", handle->name);
            handle->read_mark = readSet;
            ++ready;
            continue;
        }
        // Typed bytes stay hidden while a prompt is shown, because they belong to the prompt and
        // not to the reader of stdin.
        bool readable = StreamLength(handle) > 0 && !(IsStdin(vars, handle) && vars->ui_state != UI_STATE_NONE);
        if (readable) {
            debug3(vars, "SSHSOCK_select() socket \"%s\" can read", handle->name);
            handle->read_mark = readSet;
            ++ready;
        } else {
            handle->read_mark = nullptr;
        }
    }
    for (uint32_t i = 0; i < SetCount(writeSet); ++i) {
        SSHSOCK handle = writeSet->handles[i];
        if (!IsValid(handle)) {
            debug3(vars, "SSHSOCK_select() invalid error socket 0x%08X (write test)", HandleWord(handle));
            return Fail(vars, kWsaNotSocket);
        }
        // Writability depends on the send flag alone; the amount of data already in the buffer
        // plays no part.
        if (handle->can_send) {
            debug3(vars, "SSHSOCK_select() socket \"%s\" can write", handle->name);
            handle->write_mark = writeSet;
            ++ready;
        } else {
            handle->write_mark = nullptr;
        }
    }
    // Entries here are validated but never become ready, so a select on this set alone ends by
    // time-out, by the end of the session or by an invalid handle.
    for (uint32_t i = 0; i < SetCount(exceptionSet); ++i) {
        SSHSOCK handle = exceptionSet->handles[i];
        if (!IsValid(handle)) {
            debug3(vars, "SSHSOCK_select() invalid error socket 0x%08X (exception test)", HandleWord(handle));
            return Fail(vars, kWsaNotSocket);
        }
        handle->exception_mark = nullptr;
    }
    return ready;
}

}  // namespace

SshStreamGuard::SshStreamGuard(CSpinLock& lock) : m_lock(lock), m_outer(t_innermostGuard)
{
    // The guard joins the chain only once it has the lock. HeldByCaller therefore never reports a
    // lock that the thread is still waiting for.
    m_lock.Lock();
    t_innermostGuard = this;
}

SshStreamGuard::~SshStreamGuard()
{
    // Restoring the outer guard relies on guards of one thread ending in reverse order, which
    // scoped objects do.
    t_innermostGuard = m_outer;
    m_lock.Unlock();
}

bool SshStreamGuard::HeldByCaller(const CSpinLock& lock)
{
    // Locks are compared by address, and only those taken through a guard on this thread are
    // found. A lock held by another thread gives false.
    for (const SshStreamGuard* guard = t_innermostGuard; guard != nullptr; guard = guard->m_outer) {
        if (&guard->m_lock == &lock)
            return true;
    }
    return false;
}

void SSHSOCK_zero(SSHSOCK_SET* set)
{
    // Old handles stay in the array, but nothing reads beyond the count.
    set->count = 0;
}

void SSHSOCK_add(SSHSOCK handle, SSHSOCK_SET* set)
{
    // A set holds 64 handles; adding to a full one leaves it unchanged.
    if (set->count < kSshSockSetSize)
        set->handles[set->count++] = handle;
}

SSHSOCK SSHSOCK_create(SSHVars* vars, const char* name, SshBuffer* buffer, CSpinLock* lock, bool isTerminal,
                       int32_t* byteCount)
{
    // The record borrows the buffer, the lock and the optional byte counter, so these must outlive
    // its use. The caller has to store the handle in the session's socket table itself.
    SSHSOCK record = static_cast<SSHSOCK>(xmalloc(vars, sizeof(SshSockRecord)));
    memset(record, 0, sizeof *record);
    record->magic = kSshSockMagic;
    ssh_copy_text(record->name, sizeof record->name, name != nullptr ? name : "<unknown>");
    record->buffer = buffer;
    record->lock = lock;
    record->blocking = 1;
    record->can_send = 1;
    record->can_receive = 1;
    record->is_terminal = isTerminal ? 1 : 0;
    record->byte_count = byteCount;
    return record;
}

int SSHSOCK_recv(SSHVars* vars, SSHSOCK handle, void* destination, int max)
{
    if (!IsValid(handle)) {
        debug3(vars, "SSHSOCK_recv(0x%08X) invalid socket", HandleWord(handle));
        return Fail(vars, kWsaNotSocket);
    }
    if (!handle->can_receive) {
        debug3(vars, "SSHSOCK_recv(%s) bCanReceive is FALSE", handle->name);
        return Fail(vars, kWsaShutdown);
    }
    if (max <= 0)
        return 0;
    // Bytes are looked for before the end of the session is tested, so what is still buffered is
    // delivered first; a blocking reader gets 0 only when the buffer is empty. With 10 bytes
    // buffered and a max of 4, three calls return 4, 4 and 2.
    for (int round = 0;;) {
        // Taken before the look at the buffer: an append after the look ends the wait.
        uint64_t mark = vars->wake.Mark();
        uint32_t taken = 0;
        {
            SshStreamGuard guard(*handle->lock);
            uint32_t available = buffer_len(handle->buffer);
            taken = available < static_cast<uint32_t>(max) ? available : static_cast<uint32_t>(max);
            if (taken != 0) {
                memcpy(destination, buffer_data(handle->buffer), taken);
                // Moving the offset consumes the bytes, so it must happen under the same lock as
                // the copy; otherwise two readers could take the same data.
                handle->buffer->offset += taken;
            }
            if (handle->byte_count != nullptr)
                *handle->byte_count += static_cast<int32_t>(taken);
        }
        if (taken != 0) {
            debug3(vars, "SSHSOCK_recv(%s) return %d Byte(s)", handle->name, static_cast<int>(taken));
            return static_cast<int>(taken);
        }
        if (!handle->blocking)
            return Fail(vars, kWsaWouldBlock);
        if (SessionOver(vars))
            return 0;
        // Counted before the wait, so the first wait uses round 1 (20 ms) and the hundredth is the
        // first of 100 ms.
        ++round;
        vars->wake.WaitSince(mark, BackOffMilliseconds(round));
        // A prompt may have opened during the wait. Stdin stays off the buffer until it is
        // answered or the session ends.
        if (IsStdin(vars, handle))
            WaitWhilePrompting(vars);
    }
}

int SSHSOCK_send(SSHVars* vars, SSHSOCK handle, const void* source, int n)
{
    if (!IsValid(handle)) {
        debug3(vars, "SSHSOCK_send(0x%08X) invalid socket", HandleWord(handle));
        return Fail(vars, kWsaNotSocket);
    }
    if (!handle->can_send) {
        debug3(vars, "SSHSOCK_send(%s) bCanSend is FALSE", handle->name);
        return Fail(vars, kWsaShutdown);
    }
    // A negative length becomes 0; a plain cast would turn -1 into 4294967295.
    uint32_t count = n > 0 ? static_cast<uint32_t>(n) : 0;
    {
        // The guard's scope ends before the notification, so a woken reader does not run into a
        // lock still held here.
        SshStreamGuard guard(*handle->lock);
        buffer_add(vars, handle->buffer, source, count);
        if (handle->byte_count != nullptr)
            *handle->byte_count += static_cast<int32_t>(count);
    }
    debug3(vars, "SSHSOCK_send(%s) sent %d Byte(s)", handle->name, static_cast<int>(count));
    vars->wake.Notify();
    // What the connection thread writes (for the host or the client's
    // screen) waits for no read of either peer: the session steps to send it.
    if (vars->host != nullptr && vars->thread_running != 0 && vars->thread_id == CurrentThreadId())
        vars->host->QueueSessionStep();
    return static_cast<int>(count);
}

int SSHSOCK_select(SSHVars* vars, SSHSOCK_SET* readSet, SSHSOCK_SET* writeSet, SSHSOCK_SET* exceptionSet,
                   const SshTimeval* timeout)
{
    // The time-out is elapsed time: a wall-clock step must not stretch or cut it.
    auto deadline = std::chrono::steady_clock::now();
    if (timeout != nullptr) {
        debug3(vars, "SSHSOCK_select(0x%08X, 0x%08X, 0x%08X, {%d,%d}) started", HandleWord(readSet),
               HandleWord(writeSet), HandleWord(exceptionSet), timeout->seconds, timeout->microseconds);
        deadline += std::chrono::seconds(timeout->seconds) + std::chrono::microseconds(timeout->microseconds);
    } else {
        debug3(vars, "SSHSOCK_select(0x%08X, 0x%08X, 0x%08X, NULL) started", HandleWord(readSet),
               HandleWord(writeSet), HandleWord(exceptionSet));
    }
    if (!CheckSet(vars, readSet, 0) || !CheckSet(vars, writeSet, 1) || !CheckSet(vars, exceptionSet, 2))
        return Fail(vars, kWsaNotSocket);
    // A time-out of {0,0} asks for a single pass without a wait.
    bool zeroTimeout = timeout != nullptr && timeout->seconds == 0 && timeout->microseconds == 0;
    for (int round = 0;;) {
        // Taken before the pass, so bytes that arrive in a stream already examined still end the
        // wait below.
        uint64_t mark = vars->wake.Mark();
        int ready = SelectPass(vars, readSet, writeSet, exceptionSet);
        if (ready < 0)
            return ready;
        // Tested after the pass, so a stream that became ready just at the deadline is still
        // reported.
        bool timedOut = zeroTimeout || (timeout != nullptr && std::chrono::steady_clock::now() >= deadline);
        // The end of the session returns the count too, usually 0, which looks like a time-out to
        // the caller.
        if (ready > 0 || SessionOver(vars) || timedOut) {
            debug3(vars, "SSHSOCK_select() returned %d socket(s)", ready);
            return ready;
        }
        ++round;
        int backOff = BackOffMilliseconds(round);
        // Rounding up turns 0.4 ms left into 1 ms; as 0 it would make the wait return at once and
        // the loop spin. With a time-out of 50 ms and nothing ready, the waits are about 20, 20
        // and 10 ms. A deadline that has passed meanwhile gives 0 or less, and the next pass
        // returns.
        if (timeout != nullptr) {
            // A wake may end the wait early; the deadline never passes unseen.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < backOff)
                backOff = static_cast<int>(left.count());
        }
        vars->wake.WaitSince(mark, backOff);
    }
}

int SSHSOCK_isset(SSHSOCK handle, const SSHSOCK_SET* set)
{
    if (!IsValid(handle) || set == nullptr)
        return 0;
    // Select leaves the entries of a set in place, so membership alone says nothing about
    // readiness. The mark must hold the address of this very set object; a copy of the set gives
    // 0.
    for (uint32_t i = 0; i < SetCount(set); ++i) {
        if (set->handles[i] == handle)
            return handle->read_mark == set || handle->write_mark == set || handle->exception_mark == set;
    }
    return 0;
}

int SSHSOCK_shutdown(SSHVars* vars, SSHSOCK handle, int how)
{
    if (!IsValid(handle)) {
        debug3(vars, "SSHSOCK_shutdown(0x%08X) invalid socket", HandleWord(handle));
        return Fail(vars, kWsaNotSocket);
    }
    // The directions are bits, so 3 shuts both. Bytes already buffered stay there, but a later
    // recv is refused.
    if ((how & SSHSOCK_SHUT_RECEIVE) != 0)
        handle->can_receive = 0;
    if ((how & SSHSOCK_SHUT_SEND) != 0)
        handle->can_send = 0;
    debug3(vars, "SSHSOCK_shutdown(%s)", handle->name);
    return 0;
}

int SSHSOCK_close(SSHVars* vars, SSHSOCK handle)
{
    if (!IsValid(handle))
        return Fail(vars, kWsaNotSocket);
    debug3(vars, "SSHSOCK_close(%s)", handle->name);
    // Every slot that holds the handle is emptied, so the session does not reach the closed record
    // through its table. The buffer and the lock belong to others and are left alone.
    for (SSHSOCK& sock : vars->socks) {
        if (sock == handle)
            sock = SSHSOCK_none();
    }
    // The record stays allocated (tracked) until the context is released, so
    // that a stale copy of the handle reads a cleared magic, never freed memory.
    handle->magic = 0;
    return 0;
}

int SSHSOCK_set_nonblocking(SSHVars* vars, SSHSOCK handle)
{
    if (!IsValid(handle)) {
        debug3(vars, "SSHSOCK_set_nonblocking(0x%08X) invalid socket", HandleWord(handle));
        return Fail(vars, kWsaNotSocket);
    }
    // From now on recv fails with kWsaWouldBlock on an empty buffer instead of waiting.
    handle->blocking = 0;
    debug3(vars, "SSHSOCK_set_noblocking(%s)", handle->name);
    return 0;
}

int SSHSOCK_errno(SSHVars* vars)
{
    return vars->sock_errno;
}

int SSHSOCK_isatty(SSHSOCK handle)
{
    // An invalid handle counts as no terminal, and the stored error code stays as it was.
    return IsValid(handle) ? static_cast<int>(handle->is_terminal) : 0;
}
