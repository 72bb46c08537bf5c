#pragma once
#include <cstddef>
#include <cstdint>

struct SSHVars;

// Proxy thread, once the session has ended while `ui_state` is at most
// UI_STATE_PASSWORD: tells the session that the host side is gone, drops
// what the client typed, and either reports the end (UI_STATE_DONE, when no
// error was recorded) or writes the error screen into out (UI_STATE_ERROR_SHOWN).
// The screen is cut at room bytes; the result is the number written.
uint32_t end_of_session_step(SSHVars* ctx, uint8_t* out, uint32_t room);

// The error screen for an error code and text: the header, the text wrapped
// at 80 columns, the stored-keys explanation for a rejected host key, and
// the closing line; cut at room bytes. The result is the number written.
size_t error_screen_compose(int code, const char* text, char* out, size_t room);
