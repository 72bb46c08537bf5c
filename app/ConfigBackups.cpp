/*
 * Keeps copies of the configuration file and puts an earlier text back. Both entry points read the
 * present file whole and write through WriteCopy, which gives the copy the file's own permission
 * bits. The log may be null; the result alone then tells of a failure.
 */
#include "app/ConfigBackups.h"

#include <cerrno>
#include <sys/stat.h>

#include "platform/SystemErrorText.h"
#include "platform/TextFile.h"
#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"

namespace {

// The configuration's permission bits; copies get the same.
mode_t FileMode(const char* path)
{
    struct stat status;
    // The mask drops the file type, so 0100640 gives 0640; a file that cannot be examined counts
    // as owner-only.
    return stat(path, &status) == 0 ? status.st_mode & 07777 : kOwnerReadWrite;
}

// Writes the text as the file; 1, or 0 with an ERROR line naming the file.
int WriteCopy(const std::string& path, const char* text, size_t length, mode_t mode, IApplicationLog* log)
{
    int error = ReplaceFileWithText(path.c_str(), text, length, mode);
    if (error == 0)
        return 1;
    if (log) {
        char reason[kSystemErrorTextSize];
        log->Log(LOG_ERROR, "Cannot write configuration file %s. %s (%d)", path.c_str(),
                 SystemErrorText(error, reason, sizeof reason), error);
    }
    return 0;
}

}  // namespace

int KeepPreviousConfigFile(const char* path, IApplicationLog* log)
{
    char* data = nullptr;
    size_t length = 0;
    if (!ReadWholeFile(path, true, &data, &length)) {
        // Saved at once, before later calls can change errno.
        int error = errno;
        if (error == ENOENT)
            return 1;
        if (log) {
            char reason[kSystemErrorTextSize];
            log->Log(LOG_ERROR, "Cannot keep the previous configuration file %s. %s (%d)", path,
                     SystemErrorText(error, reason, sizeof reason), error);
        }
        return 0;
    }
    int kept = WriteCopy(std::string(path) + kPreviousConfigSuffix, data, length, FileMode(path), log);
    // The buffer from ReadWholeFile belongs to the caller.
    delete[] data;
    return kept;
}

int RestoreConfigFile(const char* path, const std::string& lastText, std::string* rejectedPath,
                      IApplicationLog* log)
{
    mode_t mode = FileMode(path);
    rejectedPath->clear();
    char* data = nullptr;
    size_t length = 0;
    // Keeping the present text is a best effort: if it cannot be read or copied, rejectedPath
    // stays empty and the old text is written back all the same.
    if (ReadWholeFile(path, true, &data, &length)) {
        std::string rejected = std::string(path) + kRejectedConfigSuffix;
        if (WriteCopy(rejected, data, length, mode, log))
            *rejectedPath = rejected;
        delete[] data;
    }
    return WriteCopy(path, lastText.data(), lastText.size(), mode, log);
}
