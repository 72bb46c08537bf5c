#pragma once
#include <cstdint>

#include "ssh/transport/SshBuffer.h"

struct SSHVars;
struct SSHSOCK_SET;

// An escape character of this value (or 0) means no escape processing.
constexpr int SSH_ESCAPE_NONE = -2;
// Pending host output past which protocol 1 stops reading the host.
constexpr uint32_t SSH_LOOP_BUFFER_HIGH = 0x10000;

// Starts a key re-exchange: clears the exchange's done flag and sends the
// client's KEXINIT. The state is the key exchange's own record.
using client_kex_start_fn = void (*)(SSHVars* ctx, void* kexState);

// The interactive loop of a session. All zero until client_session_loop_setup.
struct SshClientLoopState {
    int32_t quit;
    int32_t escape_pending;
    int32_t last_was_cr;
    int32_t escape_char;  // a byte value; 0 and SSH_ESCAPE_NONE mean none
    int32_t exit_status;  // -1 until the host reports one
    int32_t stdin_eof;    // protocol 1: the client's input has ended
    uint32_t buffer_high;
    SshBuffer stdin_buffer;   // protocol 1: keystrokes not yet sent
    SshBuffer stdout_buffer;  // protocol 1: host output not yet written
    SshBuffer stderr_buffer;  // the loop's own messages for the client
    double start_time;
    int32_t session_ident;  // the session channel's number (protocol 2)
    int32_t session_closed;
    int32_t rekey_requested;
    int32_t ready;          // set up: the buffers exist
    // The key exchange that re-keys the session: its record, handed to the
    // message handlers, and how to start an exchange. Left null, the loop
    // still follows an exchange the host starts through its handlers.
    void* kex_state;
    client_kex_start_fn kex_start;
};

// Hands the loop the key exchange of the session (kept across re-keyings).
void client_set_kex(SSHVars* ctx, void* kexState, client_kex_start_fn start);

// Prepares the loop; protocol 2 passes the session channel's number.
void client_session_loop_setup(SSHVars* ctx, int sessionIdent);

// One pass: 1 when nothing more was ready, 0 when the session has ended
// (the end steps have run) or was not connected.
int client_session_loop(SSHVars* ctx);

// Installs the message handlers of the session's protocol.
void client_dispatch_setup(SSHVars* ctx);

// The session channel's cleanup callback: the session has closed.
void client_on_channel_closed(SSHVars* ctx, int id, void* arg);

// Handlers of the host's connection-level requests (protocol 2).
void client_input_channel_open(SSHVars* ctx, int type, uint32_t seq, void* arg);
void client_input_channel_req(SSHVars* ctx, int type, uint32_t seq, void* arg);
void client_input_global_request(SSHVars* ctx, int type, uint32_t seq, void* arg);
void client_reply_global_request(SSHVars* ctx, int type, uint32_t seq, void* arg);

// Adds a line for the client's screen to the loop's stderr buffer.
[[gnu::format(printf, 2, 3)]] void client_loop_message(SSHVars* ctx, const char* format, ...);

// Protocol 1: the host's output and exit status (handlers), the handler
// table of protocol 1.3 or 1.5, and the loop's own moves of bytes: the
// select sets, the client's keystrokes into the stdin buffer and from there
// into STDIN_DATA packets, and the host's output to the client's streams.
void client_msg_stdout_data(SSHVars* ctx, int type, uint32_t seq, void* arg);
void client_msg_stderr_data(SSHVars* ctx, int type, uint32_t seq, void* arg);
void client_msg_exit_status(SSHVars* ctx, int type, uint32_t seq, void* arg);
void client_dispatch_setup1(SSHVars* ctx);
void client_fill_sets1(SSHVars* ctx, SSHSOCK_SET* readSet, SSHSOCK_SET* writeSet);
void client_pack_stdin(SSHVars* ctx);
void client_read_stdin(SSHVars* ctx, SSHSOCK_SET* readSet);
void client_write_streams(SSHVars* ctx, SSHSOCK_SET* writeSet);
