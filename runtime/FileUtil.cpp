/*
 * Opens and closes descriptors and copies whole files together with their times and read-only
 * state. The copy runs in a fixed order: open the source, create or empty the target, move the
 * bytes, transfer the attributes, then close the target explicitly so that an error reported only
 * at close still counts. The helpers return which step failed, and CopyFileKeepTimes alone does
 * the logging.
 */
#include "runtime/FileUtil.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileDescriptor.h"
#include "platform/TextFile.h"
#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"

namespace {
constexpr size_t kCopyPieceSize = 1000;

constexpr const char* kOpenSourceFailed = "Failed to open source file '%s'";
constexpr const char* kCreateTargetFailed = "Failed to create target file '%s'";
constexpr const char* kReadSourceFailed = "Failed to read source file '%s'";
constexpr const char* kWriteTargetFailed = "Failed to write target file '%s'";
constexpr const char* kSetAttributesFailed = "Failed to set target file attributes '%s'";

// Copies everything; the failed step's message, or null on success.
const char* CopyContent(int source, int target)
{
    char piece[kCopyPieceSize];
    for (;;) {
        ssize_t n = read(source, piece, sizeof piece);
        // An interrupted read has consumed nothing, so it is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return kReadSourceFailed;
        if (n == 0)
            return nullptr;
        if (!WriteAllBytes(target, piece, static_cast<size_t>(n)))
            return kWriteTargetFailed;
    }
}

// Read-only means no write bit at all; the target then loses its write bits.
bool CopyAttributes(const struct stat& source, int target)
{
    // 0222 covers the write bits of owner, group and others: 0444 leaves 0 and counts as
    // read-only, 0644 leaves 0200 and does not.
    if ((source.st_mode & 0222) == 0) {
        struct stat current;
        if (fstat(target, &current) != 0 || fchmod(target, current.st_mode & 07555) != 0)
            return false;
    }
    // The times go on after the content, because each write would move the modification time
    // again.
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    return futimens(target, times) == 0;
}
}

void CloseFileIfOpen(int fd)
{
    if (fd != -1)
        close(fd);
}

int OpenFileRead(const char* path)
{
    return OpenFileReadOnly(path);
}

int OpenFileBinaryRead(const char* path)
{
    return OpenFileReadOnly(path);
}

int OpenFileWrite(const char* path, int truncate)
{
    return OpenTextFileWrite(path, truncate != 0);
}

int CopyFileKeepTimes(const char* target, const char* source)
{
    FileDescriptor in(OpenFileBinaryRead(source));
    if (in.Get() < 0) {
        LogToCurrentApplication(LOG_ERROR, kOpenSourceFailed, source);
        return 0;
    }
    FileDescriptor out(OpenTextFileWrite(target, true));
    if (out.Get() < 0) {
        LogToCurrentApplication(LOG_ERROR, kCreateTargetFailed, target);
        return 0;
    }
    if (const char* failure = CopyContent(in.Get(), out.Get())) {
        // Comparing pointers is enough here, since CopyContent returns the constant itself; it
        // picks the path that the message names.
        LogToCurrentApplication(LOG_ERROR, failure, failure == kReadSourceFailed ? source : target);
        return 0;
    }
    struct stat status;
    if (fstat(in.Get(), &status) == 0 && !CopyAttributes(status, out.Get())) {
        LogToCurrentApplication(LOG_ERROR, kSetAttributesFailed, target);
        return 0;
    }
    if (!out.Close()) {
        LogToCurrentApplication(LOG_ERROR, kWriteTargetFailed, target);
        return 0;
    }
    return 1;
}
