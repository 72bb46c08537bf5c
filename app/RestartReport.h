#pragma once
#include <cstddef>
#include <string>

// What the last restart asked for from the web made of its new
// configuration, kept for the life of the process (a restart replaces the
// application object, not this): empty after a restart that started the new
// configuration, else why it could not and what was done instead. The status
// page shows it.
void SetRestartFailure(const std::string& text);
void ClearRestartFailure();
// 1 with the text copied (cut to the size) when the last web restart failed.
int GetRestartFailure(char* output, size_t size);
