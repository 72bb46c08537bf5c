/*
 * Reads and writes files through raw descriptors, with LF in memory and CR LF on disk for text.
 * Text output is expanded in a stack buffer and passed to a loop that completes partial writes;
 * input is gathered in a growing heap buffer and converted in place. Replacing a file builds on
 * the text writer, then flushes, renames and syncs the folder, in that order.
 */
#include "platform/TextFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

int OpenTextFileWrite(const char* path, bool truncate)
{
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
    return open(path, flags, kOwnerReadWrite);
}

int OpenFileReadOnly(const char* path)
{
    return open(path, O_RDONLY | O_CLOEXEC);
}

bool WriteAllBytes(int fd, const void* bytes, size_t length)
{
    const char* data = static_cast<const char*>(bytes);
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, since retrying without progress could loop forever.
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

size_t WriteTextMode(int fd, const char* data, size_t length)
{
    char out[8192];
    size_t used = 0;
    size_t consumed = 0;      // input bytes already handed to write()
    size_t pendingInput = 0;  // input bytes whose output sits in `out`
    for (size_t i = 0; i < length; ++i) {
        // One input byte may need two output bytes, so flush while a CR LF pair still fits.
        if (used + 2 > sizeof out) {
            // On failure the count covers only buffers written in full, though part of this one
            // may have reached the file.
            if (!WriteAllBytes(fd, out, used))
                return consumed;
            consumed += pendingInput;
            used = 0;
            pendingInput = 0;
        }
        if (data[i] == '\n')
            out[used++] = '\r';
        out[used++] = data[i];
        ++pendingInput;
    }
    if (used > 0 && !WriteAllBytes(fd, out, used))
        return consumed;
    // Counts input, not output: "a\nb" writes four bytes and returns 3.
    return consumed + pendingInput;
}

size_t CrLfToLf(char* data, size_t length)
{
    size_t out = 0;
    for (size_t i = 0; i < length; ++i) {
        // Drops only a CR directly before an LF, so "\r\r\n" becomes "\r\n"; the bounds check
        // keeps a CR at the very end.
        if (data[i] == '\r' && i + 1 < length && data[i + 1] == '\n')
            continue;
        data[out++] = data[i];
    }
    return out;
}

bool ReadWholeFile(const char* path, bool text, char** data, size_t* length)
{
    *data = nullptr;
    *length = 0;
    int fd = OpenFileReadOnly(path);
    if (fd < 0)
        return false;
    size_t capacity = 4096;
    struct stat st;
    // The size is only a first guess: the file may grow meanwhile, and /proc files report 0. The
    // loop therefore reads until end of file.
    if (fstat(fd, &st) == 0 && st.st_size > 0)
        capacity = static_cast<size_t>(st.st_size) + 256;
    // The extra byte, not counted in capacity, holds the final NUL.
    char* buffer = new (std::nothrow) char[capacity + 1];
    size_t used = 0;
    bool ok = buffer != nullptr;
    while (ok) {
        // Grow before reading, because a read of zero bytes would look like end of file.
        if (used == capacity) {
            char* bigger = new (std::nothrow) char[capacity * 2 + 1];
            if (!bigger) {
                ok = false;
                break;
            }
            memcpy(bigger, buffer, used);
            delete[] buffer;
            buffer = bigger;
            capacity *= 2;
        }
        ssize_t n = read(fd, buffer + used, capacity - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        used += static_cast<size_t>(n);
    }
    // Cleanup may change errno, so the read's error is kept for the caller.
    int saved = errno;
    close(fd);
    if (!ok) {
        delete[] buffer;
        errno = saved;
        return false;
    }
    if (text)
        used = CrLfToLf(buffer, used);
    buffer[used] = '\0';
    *data = buffer;
    *length = used;
    return true;
}

// Makes a finished rename durable; a failure here does not undo the save.
static void SyncFolderOf(const char* path)
{
    char folder[4096];
    snprintf(folder, sizeof folder, "%s", path);
    char* slash = strrchr(folder, '/');
    // "name" gives ".", "/name" gives "/" and "/a/name" gives "/a".
    if (!slash)
        snprintf(folder, sizeof folder, ".");
    else if (slash == folder)
        folder[1] = '\0';
    else
        *slash = '\0';
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Writes the text with CR LF line ends into a new mode 0600 file beside the
// path, flushes it and renames it over the path, so that a failed save leaves
// the old file whole. 0 on success, else the error number of the failed step.
int ReplaceFileWithText(const char* path, const char* text, size_t length, mode_t mode)
{
    char temporary[4096];
    // Staying in the target's folder keeps the rename within one file system, where it replaces
    // the path atomically.
    if (snprintf(temporary, sizeof temporary, "%s.XXXXXX", path) >= static_cast<int>(sizeof temporary))
        return ENAMETOOLONG;
    int fd = mkostemp(temporary, O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = 0;
    if (fchmod(fd, mode) != 0) {
        error = errno;
    } else {
        // Cleared so that a short write that sets no errno gives EIO, not a stale number.
        errno = 0;
        if (WriteTextMode(fd, text, length) != length)
            error = errno != 0 ? errno : EIO;
        else if (fsync(fd) != 0)
            error = errno;
    }
    // A close may report a late write error; an earlier error takes precedence.
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(temporary, path) != 0)
        error = errno;
    if (error != 0) {
        unlink(temporary);
        return error;
    }
    SyncFolderOf(path);
    return 0;
}

