#include "proxy/channels/RandomSeed.h"

#include <cerrno>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileDescriptor.h"
#include "platform/TextFile.h"
#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"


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
    FileDescriptor file(open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kOwnerReadWrite));
    struct stat status {};
    bool written = file.Get() >= 0 && fstat(file.Get(), &status) == 0 && S_ISREG(status.st_mode) &&
                   fchmod(file.Get(), kOwnerReadWrite) == 0 && ftruncate(file.Get(), 0) == 0 &&
                   WriteAllBytes(file.Get(), seed, sizeof seed);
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
