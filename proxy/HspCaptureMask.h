#pragma once
#include <cstddef>

// Copies a whole HSP frame (request or reply) into output (length bytes) with
// the values of "sessionid", "sshusername", "sshpassword", "sshkey" and
// "encryptioncheck" replaced by as many '*', so that a traffic capture never
// holds what lets its reader take over a session or log in to a host. Bytes
// that are not a frame (shorter than its header, or without its magic) are
// all replaced. Returns length.
size_t MaskHspFrame(const unsigned char* frame, size_t length, unsigned char* output);
