#pragma once
#include <cstddef>
#include <sys/types.h>

// The system's text files keep CR LF line ends on disk: writers turn each
// line feed into CR LF, readers accept both CR LF and a bare LF.

// Permission bits of files that may hold secrets or keys.
constexpr mode_t kOwnerReadWrite = 0600;

// Opens for writing, creating the file with kOwnerReadWrite when missing;
// truncates it or positions for appending. Returns -1 on failure (errno set).
int OpenTextFileWrite(const char* path, bool truncate);
int OpenFileReadOnly(const char* path);

// Writes every byte, retrying after interruptions; false when a write fails.
bool WriteAllBytes(int fd, const void* data, size_t length);

// Writes the bytes with every LF written as CR LF. Returns the number of input
// bytes written; fewer than length means the write failed part way (errno set).
size_t WriteTextMode(int fd, const char* data, size_t length);

// Turns every CR LF pair into a single LF in place (a lone CR stays) and
// returns the new length.
size_t CrLfToLf(char* data, size_t length);

// Reads a whole file into a NUL-terminated heap buffer (free with delete[]),
// line ends converted by CrLfToLf when text is set. Returns false on failure.
bool ReadWholeFile(const char* path, bool text, char** data, size_t* length);

// Writes the text with CR LF line ends into a new file beside the path (with
// the given permission bits), flushes it and renames it over the path, so that
// a failed write leaves the old file whole. 0 on success, else the error
// number of the failed step; the temporary file is removed on failure.
int ReplaceFileWithText(const char* path, const char* text, size_t length, mode_t mode = kOwnerReadWrite);
