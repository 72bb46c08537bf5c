#pragma once

struct SSHVars;

// Opening of the terminal session of a protocol 2 connection, after
// authentication: the "session" channel over the client's streams, then,
// once the host confirms it, the terminal and shell requests. Protocol 1
// opens its session without a channel.

// Creates the session channel, sends its open and registers the confirm
// callback; the channel's number.
int ssh_session2_open(SSHVars* ctx);

// Opens the session channel and prepares the interactive loop for it.
void ssh2_open_session(SSHVars* ctx);

// The session channel's confirm callback: terminal and shell requests, and
// the packet layer in interactive mode.
void ssh_session2_confirm(SSHVars* ctx, int id, void* arg);

// Protocol 1: the pty request (terminal type, rows, columns, the line
// speeds as modes) and its answer, the shell request, and the interactive
// loop. A refused terminal leaves the session running without interactive mode.
void ssh1_open_session(SSHVars* ctx);

// Sends the pty request (the client's terminal type, columns and rows, the
// line speeds as modes) and the shell request on the channel.
void client_session2_setup(SSHVars* ctx, int id);
