/*
 * Moves configuration text between a file, the parser and a property store. Loading and validating
 * a file share ParseFile, which passes the text from ReadConfigFile to ParseConfig and reports the
 * error list when either fails. Validating text goes straight to ParseConfig and leaves the list
 * to the caller. Storing does not parse, so a caller that wants the text checked must do so first.
 */
#include "config/ConfigFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "config/ConfigKeys.h"
#include "config/ConfigParser.h"
#include "config/ErrorList.h"
#include "platform/SystemErrorText.h"
#include "platform/TextFile.h"
#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"
#include "runtime/PropertyStore.h"

using namespace config_keys;

namespace {

// Longest home directory or file name read from the store.
constexpr unsigned kPathSize = 1024;

// Owns the descriptor and closes it on every return path. A negative one, from a failed open, is
// kept for the caller to test and never closed. Copying is off because two owners would close the
// same number twice.
class FileHandle {
public:
    explicit FileHandle(int fd) : m_fd(fd) {}
    ~FileHandle()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

void Log(IApplicationLog* log, int level, const char* format, const char* path)
{
    if (log)
        log->Log(level, format, path);
}

// Reads until the end of the file or until the buffer is full; -1 on an error.
ssize_t ReadAll(int fd, char* buffer, size_t size)
{
    size_t used = 0;
    while (used < size) {
        ssize_t n = read(fd, buffer + used, size - used);
        // A signal can interrupt read before any byte arrives; that is no file error, so the same
        // read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(used);
}

int ParseFile(const char* path, CPropertyStore& store, bool validating, IApplicationLog* log, CErrorList& errors,
              std::vector<HostServiceSettings>* hostSettings = nullptr)
{
    ConfigText text;
    // Stays 0 when the file cannot be read, so an unreadable file takes the same reporting path as
    // a parse error.
    int valid = 0;
    if (ReadConfigFile(path, &text, validating, log))
        valid = ParseConfig(text.data.get(), text.length, store, errors, log, hostSettings);
    if (!valid)
        errors.Report(log, LOG_ERROR);
    return valid;
}

}  // namespace

std::string CurrentConfigFilePath(CPropertyStore& store)
{
    char name[kPathSize];
    if (store.GetString(kConfigFile, name, sizeof name) <= 0)
        snprintf(name, sizeof name, "%s", kDefaultConfigFileName);
    if (name[0] == '/')
        return name;
    char home[kPathSize];
    // Without a home directory the name stays relative, and opening it depends on the working
    // directory of the process.
    if (store.GetString(kHomeDirectory, home, sizeof home) <= 0)
        return name;
    std::string path = home;
    if (path.back() != '/')
        path += '/';
    return path + name;
}

int ReadConfigFile(const char* path, ConfigText* text, bool validating, IApplicationLog* log)
{
    // Emptied before anything can fail, and filled only after the read has succeeded, so no
    // failure leaves a previous text behind.
    text->data.reset();
    text->length = 0;
    Log(log, LOG_INFO, validating ? "Validating configuration file %s" : "Loading configuration file %s", path);
    FileHandle file(OpenFileReadOnly(path));
    if (file.Get() < 0) {
        Log(log, LOG_ERROR, "Configuration file %s not found", path);
        printf("Configuration file %s not found\n", path);
        return 0;
    }
    struct stat status;
    if (fstat(file.Get(), &status) != 0 || status.st_size < 0) {
        Log(log, LOG_ERROR, "Configuration file %s size cannot be determined", path);
        return 0;
    }
    // Room for the file, its NUL and at least 511 bytes of growth while it is read.
    size_t size = (static_cast<size_t>(status.st_size) + 1023) / 512 * 512;
    // A 1000-byte file gives 2023 / 512 = 3 blocks, 1536 bytes; an empty one gets 512. With
    // nothrow a failed allocation is a null to log, not an exception.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
    if (!buffer) {
        Log(log, LOG_ERROR, "Configuration file %s insufficient memory", path);
        return 0;
    }
    // The last byte is held back for the NUL, even if the file has grown to fill the buffer.
    ssize_t length = ReadAll(file.Get(), buffer.get(), size - 1);
    if (length < 0) {
        Log(log, LOG_ERROR, "Configuration file %s unable to read", path);
        return 0;
    }
    // The conversion works in place and can shorten the text, so the NUL goes at the length it
    // returns, not at the length read.
    text->length = CrLfToLf(buffer.get(), static_cast<size_t>(length));
    buffer[text->length] = '\0';
    text->data = std::move(buffer);
    return 1;
}

int LoadConfigFile(const char* path, CPropertyStore& store, IApplicationLog* log,
                   std::vector<HostServiceSettings>* hostSettings)
{
    CErrorList errors;
    return ParseFile(path, store, false, log, errors, hostSettings);
}

int ValidateConfigFile(const char* path, IApplicationLog* log)
{
    CPropertyStore scratch;
    CErrorList errors;
    return ValidateConfigFile(path, log, scratch, errors);
}

int ValidateConfigFile(const char* path, IApplicationLog* log, CPropertyStore& scratch, CErrorList& errors)
{
    // ParseFile adds to the list without clearing it, so errors from an earlier check would
    // otherwise be reported again.
    errors.Clear();
    return ParseFile(path, scratch, true, log, errors);
}

int ValidateConfigText(const char* text, CErrorList& errors, IApplicationLog* log)
{
    CPropertyStore scratch;
    return ValidateConfigText(text, errors, log, scratch);
}

int ValidateConfigText(const char* text, CErrorList& errors, IApplicationLog* log, CPropertyStore& scratch)
{
    errors.Clear();
    return ParseConfig(text, scratch, errors, log);
}

int ReadCurrentConfigFile(const char* path, ConfigText* text, IApplicationLog* log)
{
    return ReadConfigFile(path, text, false, log);
}

int StoreConfigFile(const char* path, const char* text, IApplicationLog* log)
{
    Log(log, LOG_CRITICAL, "Storing new configuration file: %s", path);
    mode_t mode = kOwnerReadWrite;
    struct stat status;
    // The mask drops the file type bits: a regular file's 0100640 becomes 0640. If stat fails, the
    // owner-only mode stands.
    if (stat(path, &status) == 0)
        mode = status.st_mode & 07777;
    int error = ReplaceFileWithText(path, text, strlen(text), mode);
    if (error == 0)
        return 1;
    // The system's reason is looked up only when there is a log to take it; the return value is 0
    // either way.
    if (log) {
        char reason[kSystemErrorTextSize];
        log->Log(LOG_ERROR, "Cannot overwrite configuration file %s. %s (%d)", path,
                 SystemErrorText(error, reason, sizeof reason), error);
    }
    return 0;
}
