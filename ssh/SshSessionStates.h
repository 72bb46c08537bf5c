#pragma once

// The SSH session's state and prompt state, as SSHControl::GetState and
// GetUIState answer them.

// Session states; from SSH_ERR_NONE (99) up `state` holds an error code.
enum SshSessionState {
    SSH_STATE_VERSION = 0,
    SSH_STATE_VERSION_DONE = 1,
    SSH_STATE_CONNECTING = 2,
    SSH_STATE_CONNECTED = 3,
    SSH_STATE_DISCONNECTED = 4,
};

// Prompt states.
enum SshUiState {
    UI_STATE_NONE = 0,
    UI_STATE_USERNAME = 1,
    UI_STATE_PASSWORD = 2,
    UI_STATE_ERROR_SHOWN = 3,
    UI_STATE_DONE = 4,
};
