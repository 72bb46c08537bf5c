#pragma once
#include <cstdint>

struct SSHVars;

// The prompts on the client's screen. The connection thread writes the
// prompt to the stderr stream, drops what the client typed before, sets
// `ui_state` (UI_STATE_USERNAME or UI_STATE_PASSWORD) and polls it; the
// proxy thread routes the client's keystrokes into the field through
// prompt_edit_input and sets `ui_state` back to UI_STATE_NONE at the end of
// the line. The stdin stream is held back meanwhile (SshSock).
//
// The password field holds only the password that the client's request
// preset: a typed answer is taken out of the field and the field wiped as
// soon as the connection thread has it, so it never answers a later prompt.

constexpr int kSshPromptFieldLimit = 127;  // characters of the user name and password fields
constexpr int kSshPromptPollMs = 50;

// The user name: the preset one, else asked with "login as: ". A stop or an
// ended session during the prompt abandons the connection thread.
const char* ask_client_username(SSHVars* ctx);
// The same operation.
const char* get_client_username(SSHVars* ctx);

// A tracked copy (the caller wipes and frees it) of the preset password, or
// of the line the client types at the prompt when none is preset.
char* ask_client_password(SSHVars* ctx, const char* prompt);

// Always asks, even when a password is preset (the pass phrase of a key that
// the preset password did not open); the preset password is gone afterwards.
char* prompt_client_secret(SSHVars* ctx, const char* prompt);

// Wipes the password field (the preset password, or a line half typed).
void prompt_wipe_password(SSHVars* ctx);

// Drops what the client typed and nothing has taken yet.
void drop_client_input(SSHVars* ctx);

// Proxy thread, while `ui_state` is UI_STATE_USERNAME or UI_STATE_PASSWORD:
// edits the open field with the client's keystrokes and answers how many
// bytes it used; the rest belongs to the host. CR or LF ends the line (an
// empty line rings the bell), backspace (BS or DEL) erases, other control
// bytes are dropped, and characters past the field's limit are dropped
// (never passed on). The user name echoes itself, a password "*". Only when
// keystrokes remain after a line does it wait, at most 10 s, for the
// connection thread's next step (a packet for the host, the next prompt, or
// the end), so that type-ahead edits a prompt that opens at once; with no
// keystrokes left it returns at once. Input that stops mid-line asks the
// session to deliver the echo (kSshQueueHostUiPending). Never throws.
uint32_t prompt_edit_input(SSHVars* ctx, const uint8_t* bytes, uint32_t n);
