#include "proxy/channels/RandomSeed.h"

#include <cerrno>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/TextFile.h"
#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"

namespace {

class CSeedFile {
public:
    explicit CSeedFile(int fd) : m_fd(fd) {}
    ~CSeedFile()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CSeedFile(const CSeedFile&) = delete;
    CSeedFile& operator=(const CSeedFile&) = delete;

    int Get() const { return m_fd; }
    // Closes now, so that a failed close counts as a failed write.
    bool Close()
    {
        int fd = m_fd;
        m_fd = -1;
        return close(fd) == 0;
    }

private:
    int m_fd;
};

bool WriteAll(int fd, const unsigned char* data, size_t length)
{
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

int LoadRandomSeed(const char* path)
{
    int loaded = path ? RAND_load_file(path, kRandomSeedBytes) : -1;
    // A missing file leaves an error in the thread's queue; it must not be
    // taken for the failure of a later TLS call on this thread.
    ERR_clear_error();
    return loaded;
}

bool SaveRandomSeed(const char* path)
{
    if (!path)
        return false;
    unsigned char seed[kRandomSeedBytes];
    if (RAND_priv_bytes(seed, sizeof seed) != 1) {
        ERR_clear_error();
        return false;
    }
    // O_NONBLOCK keeps a FIFO at the path from holding the open.
    CSeedFile file(open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kOwnerReadWrite));
    struct stat status {};
    bool written = file.Get() >= 0 && fstat(file.Get(), &status) == 0 && S_ISREG(status.st_mode) &&
                   fchmod(file.Get(), kOwnerReadWrite) == 0 && ftruncate(file.Get(), 0) == 0 &&
                   WriteAll(file.Get(), seed, sizeof seed);
    OPENSSL_cleanse(seed, sizeof seed);
    if (file.Get() < 0)
        return false;
    return file.Close() && written;
}

bool SeedRandomPool(IApplicationLog* log)
{
    for (int tries = 0; RAND_status() != 1 && tries < kRandomPollTries; ++tries)
        RAND_poll();
    ERR_clear_error();
    if (RAND_status() == 1)
        return true;
    if (log)
        log->Log(LOG_ERROR, "Randomizer initialization failed");
    return false;
}
