#include "runtime/LogFiles.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/TextFile.h"
#include "runtime/FileUtil.h"

int CLogFiles::Open(const char* path, bool truncate)
{
    return OpenTextFileWrite(path, truncate);
}

void CLogFiles::Close(int fd)
{
    if (fd >= 0)
        close(fd);
}

size_t CLogFiles::Write(int fd, const char* data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        if (n == 0) {
            errno = EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

bool CLogFiles::CutTail(int fd, size_t bytes)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return false;
    if (static_cast<uint64_t>(status.st_size) < bytes) {
        errno = EINVAL;
        return false;
    }
    off_t size = status.st_size - static_cast<off_t>(bytes);
    // A file opened without O_APPEND would otherwise go on writing past the cut, leaving a hole.
    return ftruncate(fd, size) == 0 && lseek(fd, size, SEEK_SET) == size;
}

int64_t CLogFiles::Size(const char* path)
{
    struct stat status;
    if (stat(path, &status) != 0)
        return -1;
    return static_cast<int64_t>(status.st_size);
}

bool CLogFiles::Rename(const char* from, const char* to)
{
    return rename(from, to) == 0;
}

bool CLogFiles::Remove(const char* path)
{
    return unlink(path) == 0;
}

bool CLogFiles::Copy(const char* target, const char* source)
{
    // The copy reports its failure through the application log, which may
    // change errno; the error of the failed step is kept when it can be.
    errno = 0;
    if (CopyFileKeepTimes(target, source))
        return true;
    if (errno == 0)
        errno = EIO;
    return false;
}

CLogFiles& CLogFiles::System()
{
    static CLogFiles files;
    return files;
}
