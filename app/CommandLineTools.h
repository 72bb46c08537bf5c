#pragma once
#include <cstddef>

// Pieces of the command line that both programs share; texts follow the
// build kind set with SetBuildKind.

// Every option value buffer holds at most 1023 characters.
constexpr size_t kOptionValueSize = 1024;

// The banner and the hint at the -h option, to standard error.
void WriteBanner();

// The usage text of the current build, line by line to standard error.
void WriteUsageText();

// Copies an option value into its buffer of kOptionValueSize bytes. A value
// that does not fit is refused with a message rather than cut, since a cut
// path or password would silently mean something else.
bool CopyOptionValue(char* buffer, const char* value, char option);

// Overwrites an argument in the process's own argument vector: a secret
// there is visible to other local users through /proc/PID/cmdline.
void WipeArgument(char* value);
