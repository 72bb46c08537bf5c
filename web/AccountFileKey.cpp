/*
 * Turns the key file in the home directory into the key text that callers get. LoadAccountFileKey
 * builds the path and calls ReadKeyFile; when that reports a missing file and creation is allowed,
 * CreateKeyFile makes one, and if another process was quicker the file is read again. Both helpers
 * answer 1, 0 or -1, and only 1 means that the key bytes may be used. The raw bytes are hashed
 * into the text and then wiped from the stack.
 */
#include "web/AccountFileKey.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/SystemErrorText.h"
#include "platform/TextFile.h"
#include "runtime/LogLevel.h"
#include "runtime/MD5.h"
#include "runtime/TextUtil.h"
#include "web/WebApplication.h"
#include "web/WebLog.h"

namespace {

constexpr size_t kPathSize = 1024;
constexpr size_t kKeyDigits = 2 * kAccountKeyBytes;
// More than a key file ever holds: the digits, a line end and some blanks.
constexpr size_t kMaxKeyFileSize = 128;

// The error number is a parameter because a caller may have to close a descriptor first, which can
// change errno.
void LogFileError(IWebApplication* application, const char* what, const char* path, int error)
{
    char text[kSystemErrorTextSize];
    WebLog(application, LOG_ERROR, "HTTP service account key file '%s' %s. %s (%d)", path, what,
           SystemErrorText(error, text, sizeof text), error);
}

// The key bytes of a key file's text: 40 hexadecimal digits, blanks and line
// ends around them allowed. False for anything else.
bool DecodeKey(const char* text, size_t length, unsigned char* key)
{
    size_t start = 0;
    while (start < length && strchr(" \t\r\n", text[start]))
        ++start;
    while (length > start && strchr(" \t\r\n", text[length - 1]))
        --length;
    // The length is checked before any digit is read, so the loop below stays within the text. A
    // file of 40 digits and a line end has length 41, trimmed to 40.
    if (length - start != kKeyDigits)
        return false;
    // Each pair of digits gives one byte: "3f" becomes 3 * 16 + 15 = 63. A bad digit further on
    // leaves the earlier bytes written, so key has no meaning after false.
    for (size_t i = 0; i < kAccountKeyBytes; ++i) {
        char high = text[start + 2 * i];
        char low = text[start + 2 * i + 1];
        if (!isxdigit(static_cast<unsigned char>(high)) || !isxdigit(static_cast<unsigned char>(low)))
            return false;
        key[i] = static_cast<unsigned char>(HexDigitValue(high) * 16 + HexDigitValue(low));
    }
    return true;
}

// 1 read, 0 missing, -1 failed (logged).
int ReadKeyFile(IWebApplication* application, const char* path, unsigned char* key)
{
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Only a missing file gives 0, which lets the caller make a new key. An existing file that
        // cannot be opened gives -1 and is left alone.
        if (errno == ENOENT)
            return 0;
        LogFileError(application, "cannot be read", path, errno);
        return -1;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        int error = errno;
        close(fd);
        LogFileError(application, "cannot be read", path, error);
        return -1;
    }
    char text[kMaxKeyFileSize + 1];
    ssize_t count = 0;
    // Anything but a regular file, or a file over 128 bytes, is not read. The count then stays 0,
    // DecodeKey refuses the empty text and the file is reported as damaged.
    if (S_ISREG(status.st_mode) && status.st_size <= static_cast<off_t>(kMaxKeyFileSize)) {
        do
            count = read(fd, text, kMaxKeyFileSize);
        while (count < 0 && errno == EINTR);
    }
    // Saved before close, which may overwrite errno.
    int error = errno;
    close(fd);
    if (count < 0) {
        LogFileError(application, "cannot be read", path, error);
        return -1;
    }
    bool decoded = DecodeKey(text, static_cast<size_t>(count), key);
    OPENSSL_cleanse(text, sizeof text);
    if (!decoded) {
        WebLog(application, LOG_ERROR, "HTTP service account key file '%s' is damaged", path);
        return -1;
    }
    // Wider permissions only cause a warning; the key is still used.
    if (status.st_mode & (S_IRWXG | S_IRWXO))
        WebLog(application, LOG_WARNING,
               "HTTP service account key file '%s' is open to other users; it should be mode 0600", path);
    return 1;
}

// Writes a new random key beside the path and links it into place, so that
// the key file never exists half written and a key file made meanwhile by
// another process is kept. 1 made, 0 another process made it first, -1 failed.
int CreateKeyFile(IWebApplication* application, const char* path, unsigned char* key)
{
    if (RAND_bytes(key, static_cast<int>(kAccountKeyBytes)) != 1) {
        WebLog(application, LOG_ERROR, "HTTP service account key file '%s' cannot be created: no random bytes", path);
        return -1;
    }
    char text[kKeyDigits + 2];
    // Each call writes two digits and a zero byte, which the next call overwrites. The last zero
    // byte lands on text[40], where the line end goes.
    for (size_t i = 0; i < kAccountKeyBytes; ++i)
        snprintf(text + 2 * i, 3, "%02x", key[i]);
    text[kKeyDigits] = '\n';
    text[kKeyDigits + 1] = '\0';

    char temporary[kPathSize + 8];
    // The temporary file is in the same directory because link cannot cross file systems. The
    // suffix takes 7 characters and a zero byte, which the 8 extra bytes hold.
    snprintf(temporary, sizeof temporary, "%s.XXXXXX", path);
    int fd = mkostemp(temporary, O_CLOEXEC);
    if (fd < 0) {
        OPENSSL_cleanse(text, sizeof text);
        LogFileError(application, "cannot be created", path, errno);
        return -1;
    }
    int error = 0;
    // The data is flushed before the link below gives it its final name. The first step that fails
    // skips the others, and EIO is reported if it left errno at 0.
    if (fchmod(fd, kOwnerReadWrite) != 0 || !WriteAllBytes(fd, text, kKeyDigits + 1) || fsync(fd) != 0)
        error = errno != 0 ? errno : EIO;
    OPENSSL_cleanse(text, sizeof text);
    if (close(fd) != 0 && error == 0)
        error = errno;
    int result = 1;
    // Unlike rename, link fails with EEXIST when the path is already there, so an existing key is
    // never replaced.
    if (error == 0 && link(temporary, path) != 0) {
        if (errno == EEXIST)
            result = 0;
        else
            error = errno;
    }
    // After a successful link the file has two names and only the temporary one goes; after a
    // failure this removes the unused file.
    unlink(temporary);
    if (error != 0) {
        LogFileError(application, "cannot be created", path, error);
        return -1;
    }
    if (result == 1)
        WebLog(application, LOG_INFO, "HTTP service created account key file '%s'", path);
    // With 0, key still holds the random bytes that lost, so the caller must read the file again.
    return result;
}

}  // namespace

int LoadAccountFileKey(IWebApplication* application, char* keyText, int create)
{
    // Emptied first, so that every failure leaves an empty string.
    keyText[0] = '\0';
    char path[kPathSize];
    application->MakeHomePath(path, sizeof path, kAccountKeyFileName);
    unsigned char key[kAccountKeyBytes];
    int found = ReadKeyFile(application, path, key);
    if (found == 0 && create) {
        found = CreateKeyFile(application, path, key);
        // Another process made the key first: use its key.
        if (found == 0)
            found = ReadKeyFile(application, path, key);
    }
    // Reached when creation was not asked for, or when the file vanished before the second read.
    // Failures with -1 have been logged already.
    if (found == 0)
        WebLog(application, LOG_ERROR, "HTTP service account key file '%s' does not exist", path);
    if (found != 1) {
        OPENSSL_cleanse(key, sizeof key);
        return 0;
    }
    // The digest covers the 20 decoded bytes, not the digits in the file, so blanks or upper-case
    // digits there do not change the key text.
    MD5 digest;
    digest.update(key, sizeof key);
    digest.finalize();
    digest.hex_digest(keyText);
    OPENSSL_cleanse(key, sizeof key);
    return 1;
}
