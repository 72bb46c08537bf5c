#pragma once
#include <cstdint>

#include "runtime/SpinLock.h"
#include "ssh/transport/SshBuffer.h"

struct SSHVars;
struct SSHSOCK_SET;

constexpr uint32_t kSshSockMagic = 0x31547a22;
constexpr int kSshSockNameSize = 20;
constexpr int kSshSockSetSize = 64;

// Shutdown directions.
constexpr int SSHSOCK_SHUT_RECEIVE = 1;
constexpr int SSHSOCK_SHUT_SEND = 2;

// A pseudo-socket on one of the session's in-memory streams.
struct SshSockRecord {
    uint32_t magic;
    char name[kSshSockNameSize];
    SshBuffer* buffer;
    CSpinLock* lock;
    int32_t blocking;
    int32_t can_send;
    int32_t can_receive;
    const SSHSOCK_SET* read_mark;
    const SSHSOCK_SET* write_mark;
    const SSHSOCK_SET* exception_mark;
    uint32_t is_terminal;
    int32_t* byte_count;
};

// A handle is the record's address; SSHSOCK_none() stands for no stream.
using SSHSOCK = SshSockRecord*;

inline SSHSOCK SSHSOCK_none()
{
    return reinterpret_cast<SSHSOCK>(static_cast<intptr_t>(-1));
}

struct SSHSOCK_SET {
    uint32_t count;
    SSHSOCK handles[kSshSockSetSize];
};

struct SshTimeval {
    int32_t seconds;
    int32_t microseconds;
};

// Holds one stream's lock for a scope. It also remembers, per thread, which
// stream lock the caller holds, so that a log line written meanwhile (by a
// fatal error inside the locked section) never waits for the caller's own lock.
class SshStreamGuard {
public:
    explicit SshStreamGuard(CSpinLock& lock);
    ~SshStreamGuard();
    SshStreamGuard(const SshStreamGuard&) = delete;
    SshStreamGuard& operator=(const SshStreamGuard&) = delete;

    static bool HeldByCaller(const CSpinLock& lock);

private:
    CSpinLock& m_lock;
    const SshStreamGuard* m_outer;
};

// Set helpers of select.
void SSHSOCK_zero(SSHSOCK_SET* set);
void SSHSOCK_add(SSHSOCK handle, SSHSOCK_SET* set);

SSHSOCK SSHSOCK_create(SSHVars* vars, const char* name, SshBuffer* buffer, CSpinLock* lock, bool isTerminal,
                       int32_t* byteCount);
int SSHSOCK_recv(SSHVars* vars, SSHSOCK handle, void* destination, int max);
int SSHSOCK_send(SSHVars* vars, SSHSOCK handle, const void* source, int n);
int SSHSOCK_select(SSHVars* vars, SSHSOCK_SET* readSet, SSHSOCK_SET* writeSet, SSHSOCK_SET* exceptionSet,
                   const SshTimeval* timeout);
int SSHSOCK_isset(SSHSOCK handle, const SSHSOCK_SET* set);
int SSHSOCK_shutdown(SSHVars* vars, SSHSOCK handle, int how);
int SSHSOCK_close(SSHVars* vars, SSHSOCK handle);
int SSHSOCK_set_nonblocking(SSHVars* vars, SSHSOCK handle);
int SSHSOCK_errno(SSHVars* vars);
int SSHSOCK_isatty(SSHSOCK handle);
