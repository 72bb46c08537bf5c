#pragma once

// Thin wrappers over file descriptors. Linux has no text mode: writers of the
// system's text files write through WriteTextMode (platform/TextFile.h), which
// turns LF into CR LF, and readers accept both line ends.

void CloseFileIfOpen(int fd);
int OpenFileRead(const char* path);
int OpenFileBinaryRead(const char* path);
// Write-only, created with owner read and write permission when missing,
// truncated when `truncate` is set and positioned for appending otherwise.
int OpenFileWrite(const char* path, int truncate);

// Copies source to target (line ends kept as they are) and gives the target
// the source's times and read-only state. A new target gets owner read and
// write permission only, since log backups may hold secrets. A failed read,
// write or close is a failure too. Failures are logged at ERROR through the
// current application. 1 on success, 0 on failure.
int CopyFileKeepTimes(const char* target, const char* source);
