#pragma once
#include <cstdint>

struct SSHVars;
struct ChannelEntry;
struct SshBuffer;

// Runs the client's keystrokes through the escape sequences: the escape
// character right after a line end starts a command ("." ends the session,
// "?" lists the commands, "B" sends a break, "R" asks for new keys; typed
// twice it is sent once). Keystrokes for the host go to input, the loop's
// answers to messages. The result is the number of bytes added to input, or
// -1 after the terminate command (the rest of data is dropped).
int client_handle_escapes(SSHVars* ctx, const uint8_t* data, SshBuffer* input, SshBuffer* messages, int length);

// The session channel's input filter: escapes into the channel's input
// buffer, the answers into its extended buffer (the client's stderr).
int client_escape_filter(SSHVars* ctx, ChannelEntry* c, const uint8_t* data, int length);

// True when the session's escape character starts commands (0 and
// SSH_ESCAPE_NONE mean no escape processing).
bool client_escapes_enabled(const SSHVars* ctx);
