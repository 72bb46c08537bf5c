#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/SpinLock.h"
#include "ssh/proto1/Ssh1Kex.h"
#include "ssh/SshAlloc.h"
#include "ssh/auth/SshAuth2.h"
#include "ssh/transport/SshBuffer.h"
#include "ssh/session/SshChannels.h"
#include "ssh/session/SshClientLoop.h"
#include "ssh/transport/SshCompression.h"
#include "ssh/transport/SshDeattack.h"
#include "ssh/transport/SshDirectionKeys.h"
#include "ssh/transport/SshDispatch.h"
#include "ssh/kex/SshHostKeyCheck.h"
#include "ssh/kex/SshKex.h"
#include "ssh/transport/SshMac.h"
#include "ssh/SshOptions.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/SshSessionStates.h"
#include "ssh/transport/SshSock.h"
#include "ssh/transport/SshWake.h"

class ISshSessionHost;
class SSHControl;
struct KeyRecord;

// The five in-memory streams, in their order.
enum SshStreamIndex {
    SSH_STREAM_CONNECTION_IN = 0,
    SSH_STREAM_CONNECTION_OUT = 1,
    SSH_STREAM_STDOUT = 2,
    SSH_STREAM_STDERR = 3,
    SSH_STREAM_STDIN = 4,
    SSH_STREAM_COUNT = 5,
};

constexpr int kSshErrorTextSize = 500;
constexpr int kSshHostNameSize = 256;
constexpr int kSshUserNameSize = 128;
constexpr int kSshPasswordSize = 128;
constexpr int kSshTerminalTypeSize = 32;
constexpr int kSshVersionSize = 256;
constexpr int kSshRandomPoolWords = 256;

struct SshStream {
    SshBuffer buffer;
    CSpinLock lock;
};

// Everything one SSH session holds. Every member is zero in its empty state,
// so ssh_vars_clear can zero the record by value-initialising it again;
// members must own nothing that their module's release call does not free.
// The words that the connection thread and the proxy threads poll are atomic.
struct SSHVars {
    std::atomic<int32_t> state;
    std::atomic<int32_t> ui_state;
    char error_text[kSshErrorTextSize];
    CSpinLock error_lock;  // orders the recording of the first error
    ISshSessionHost* host;
    SSHControl* control;
    AllocationTable* allocations;
    std::atomic<uint32_t> thread_running;
    std::atomic<uint32_t> stop_requested;
    std::atomic<int32_t> thread_id;
    // Set when the client ended the session by a disconnect of its own.
    std::atomic<uint32_t> ended_locally;
    // Ends the waits of one thread when the other appends to a stream or
    // changes a state word that the waiter polls.
    SshWake wake;

    char host_name[kSshHostNameSize];
    char user_name[kSshUserNameSize];
    char password[kSshPasswordSize];
    char terminal_type[kSshTerminalTypeSize];
    int32_t rows;
    int32_t columns;
    KeyRecord* user_key;
    uint8_t* user_key_text;
    uint32_t user_key_length;

    SshStream streams[SSH_STREAM_COUNT];
    SSHSOCK socks[SSH_STREAM_COUNT];
    int32_t stream_bytes[SSH_STREAM_COUNT];
    int32_t sock_errno;

    uint32_t random_pool[kSshRandomPoolWords];
    int32_t random_count;

    uint32_t proto13_mode;
    uint32_t proto20_mode;
    uint32_t compat_flags;

    SshCompressionState compression;
    SshDispatchTable dispatch;
    SshDeattackState deattack;
    uint8_t mac_result[kSshMacResultSize];  // the last MAC computed
    SshPacketState packet;
    SshNewKeys newkeys;  // derived keys the packet layer has not installed yet

    SSHOptions options;

    char client_version[kSshVersionSize];
    char server_version[kSshVersionSize];
    SshKexSession kex;  // the protocol 2 key exchange and the session ID
    SshKex1State kex1;  // what the protocol 1 exchange leaves for authentication

    SshHostKeyCheckState hostkey_check;
    SshAuth2State auth2;

    SshChannelTable channels;
    SshClientLoopState client_loop;
};

// Zeroes the record: every member back to its empty state.
void ssh_vars_clear(SSHVars* vars);
