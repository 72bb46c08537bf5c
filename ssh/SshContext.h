#pragma once
#include <cstdint>

#include "ssh/SshVars.h"

// Fills a fresh context for one SSH session: the host interface, the owner,
// the session's name, the client's credentials and terminal values (null or
// 0 for "not given"), the five streams with their pseudo-sockets and the
// options. A bad user key records error 102 and leaves the session ended.
// Memory exhaustion is fatal 104, so the caller runs it at a boundary
// (ssh_run_guarded) and treats an abandoned call as a failed session.
void ssh_context_init(SSHVars* vars, ISshSessionHost* host, SSHControl* control, const char* sessionName,
                      const char* userName, const char* password, const uint8_t* keyBytes, uint32_t keyLength,
                      const char* terminalType, int32_t rows, int32_t columns);

// Releases everything the context still holds and zeroes it. The packet
// layer (compression streams included) is closed before, by its teardown.
void ssh_context_free(SSHVars* vars);
