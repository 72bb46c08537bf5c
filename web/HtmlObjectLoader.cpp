/*
 * Finds a web object by name in a linked list and, when it is not there, loads it from the archive
 * or the disk and appends it. GetObject does the search, the load and the append under one lock.
 * An owner number decides who sees an object: 0 means every connection, any other number just that
 * one. Init must come first, since it chooses between archive and disk. ReleaseSessionObjects ends
 * the life of owned objects, and Shutdown that of all objects, so pointers from GetObject must not
 * be kept beyond these calls.
 */
#include "web/HtmlObjectLoader.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <minizip/unzip.h>
#include <new>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/TextFile.h"
#include "runtime/LogLevel.h"
#include "runtime/TextUtil.h"
#include "web/HtmlObject.h"
#include "web/WebApplication.h"
#include "web/WebLog.h"

namespace {

constexpr size_t kPathSize = CHtmlObject::kNameSize;
// minizip's name buffer for the entry's information.
constexpr size_t kEntryNameSize = 512;
// Case-insensitive look-up in the archive, so MAIN.HTML finds main.html.
constexpr int kCaseInsensitive = 2;

// Names that could leave the page directory: a backslash, a colon or "..".
bool IsUnsafePageName(const char* name)
{
    // A forward slash is not tested, because GetObject has already cut a page name after its last
    // one.
    return strchr(name, '\\') || strchr(name, ':') || strstr(name, "..");
}

// These contents must keep their exact bytes, so LoadFromDisk does not convert their line ends.
bool IsBinaryName(const char* name)
{
    return EndsWith(name, ".gif", 4, 0) || EndsWith(name, ".ico", 4, 0);
}

// The archive entry's date and time as local time.
int64_t EntryTime(const tm_unz& date)
{
    struct tm broken = {};
    broken.tm_sec = static_cast<int>(date.tm_sec);
    broken.tm_min = static_cast<int>(date.tm_min);
    broken.tm_hour = static_cast<int>(date.tm_hour);
    broken.tm_mday = static_cast<int>(date.tm_mday);
    broken.tm_mon = static_cast<int>(date.tm_mon);
    // struct tm counts years from 1900, so 2024 becomes 124; a year of 1900 or less is taken as
    // already counted that way.
    int year = static_cast<int>(date.tm_year);
    broken.tm_year = year > 1900 ? year - 1900 : year;
    // -1 lets mktime work out whether summer time applied on that date.
    broken.tm_isdst = -1;
    time_t seconds = mktime(&broken);
    return seconds == static_cast<time_t>(-1) ? 0 : static_cast<int64_t>(seconds);
}

// Reads up to `capacity` bytes; the count read, or -1 on a read error.
ssize_t ReadUpTo(int fd, char* buffer, size_t capacity)
{
    // One read may return fewer bytes than asked for, so reading goes on until the buffer is full
    // or the file ends. An interrupted read is repeated.
    size_t total = 0;
    while (total < capacity) {
        ssize_t count = read(fd, buffer + total, capacity - total);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (count == 0)
            break;
        total += static_cast<size_t>(count);
    }
    return static_cast<ssize_t>(total);
}

// Closes the descriptor on every way out of LoadFromDisk. It cannot be copied, as two copies would
// close the same descriptor twice.
class FileCloser {
public:
    explicit FileCloser(int fd) : m_fd(fd) {}
    ~FileCloser() { close(m_fd); }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    int m_fd;
};

}  // namespace

int CHtmlObjectLoader::Init(IWebApplication* application, int pagesFromDisk)
{
    m_application = application;
    m_pagesFromDisk = pagesFromDisk;
    // In disk mode m_archive stays null, and GetObject does not turn to the archive.
    if (pagesFromDisk)
        return 1;
    char path[kPathSize];
    m_application->MakeHomePath(path, sizeof path, kArchiveName);
    CSpinGuard guard(m_lock);
    m_archive = unzOpen(path);
    if (!m_archive) {
        Log(LOG_ERROR, "Unable to open HTML archive '%s'. HTTP Service suspended.", path);
        return 0;
    }
    return 1;
}

const CHtmlObject* CHtmlObjectLoader::GetObject(uint32_t sessionNumber, const char* name, int fullPath)
{
    if (!name)
        return nullptr;
    // A page name keeps only its last part: "/images/logo.gif" becomes "logo.gif". A download
    // keeps its whole path.
    if (!fullPath) {
        const char* slash = strrchr(name, '/');
        if (slash)
            name = slash + 1;
    }
    const char* source = "cache";
    CHtmlObject* object;
    {
        // Held from the search to the append, so two connections asking for the same page cannot
        // both load it, and their steps on the one archive handle cannot mix.
        CSpinGuard guard(m_lock);
        object = FindCached(sessionNumber, name);
        if (!object) {
            bool fromDisk = m_pagesFromDisk || fullPath;
            if (fullPath)
                object = LoadFromDisk(name, "", 1);
            else if (m_pagesFromDisk)
                object = LoadFromDisk(name, kPageDirectory, 0);
            else
                object = LoadFromArchive(name);
            source = fromDisk ? "disk" : "archive";
            if (object) {
                // A full cache gives further archive objects to the connection
                // alone, so the shared part of the cache stays bounded.
                if (fromDisk || m_count >= kMaxCachedObjects)
                    object->SetOwner(sessionNumber);
                // The owner is set before this point and under the same lock, so no other
                // connection can find a private object while it still looks shared.
                Append(object);
            }
        }
    }
    if (object && LogLevel() >= LOG_VERBOSE)
        Log(LOG_DEBUG, "HTML object '%s' loaded from %s", name, source);
    return object;
}

// The caller holds m_lock. Names are compared without regard to case, as in the archive look-up,
// so MAIN.HTML finds a cached main.html instead of loading it twice. The first match in load order
// wins.
CHtmlObject* CHtmlObjectLoader::FindCached(uint32_t sessionNumber, const char* name) const
{
    for (CHtmlObject* object = m_first; object; object = object->cacheNext) {
        if (object->GetOwner() != 0 && object->GetOwner() != sessionNumber)
            continue;
        if (strcasecmp(object->GetName(), name) == 0)
            return object;
    }
    return nullptr;
}

// m_last is the address of the link to fill next: m_first in an empty list, otherwise the
// cacheNext of the last object. An empty list therefore needs no case of its own.
void CHtmlObjectLoader::Append(CHtmlObject* object)
{
    object->cacheNext = nullptr;
    object->cachePreviousNext = m_last;
    *m_last = object;
    m_last = &object->cacheNext;
    ++m_count;
}

// cachePreviousNext is the address of the link that points to this object, so the first object is
// removed like any other. When the last one goes, m_last must move back: taking B out of A, B
// leaves it at the cacheNext of A. The object itself is not freed here.
void CHtmlObjectLoader::Unlink(CHtmlObject* object)
{
    *object->cachePreviousNext = object->cacheNext;
    if (object->cacheNext)
        object->cacheNext->cachePreviousNext = object->cachePreviousNext;
    else
        m_last = object->cachePreviousNext;
    --m_count;
    object->cacheNext = nullptr;
    object->cachePreviousNext = nullptr;
}

// The minizip handle has one current entry, which unzLocateFile selects and the later calls work
// on, so their order matters and the caller must hold m_lock. The new object keeps owner 0 and is
// shared unless GetObject gives it an owner.
CHtmlObject* CHtmlObjectLoader::LoadFromArchive(const char* name)
{
    unzFile archive = m_archive;
    if (!archive)
        return nullptr;
    int status = unzLocateFile(archive, name, kCaseInsensitive);
    if (status != UNZ_OK) {
        Log(LOG_ERROR, "'%s' not found in HTML archive. %d", name, status);
        return nullptr;
    }
    unz_file_info info;
    char entryName[kEntryNameSize];
    status = unzGetCurrentFileInfo(archive, &info, entryName, sizeof entryName - 1, nullptr, 0, nullptr, 0);
    if (status != UNZ_OK) {
        Log(LOG_ERROR, "'%s' entry not found in HTML archive. %d", name, status);
        return nullptr;
    }
    // Checked before memory is taken. The limit of 4 MiB also makes the size fit the unsigned and
    // int casts below.
    if (info.uncompressed_size > kMaxObjectSize) {
        Log(LOG_ERROR, "'%s' in HTML archive is larger than %zu bytes", name, kMaxObjectSize);
        return nullptr;
    }
    status = unzOpenCurrentFile(archive);
    if (status != UNZ_OK) {
        Log(LOG_ERROR, "'%s' open failed in HTML archive. %d", name, status);
        return nullptr;
    }
    size_t size = info.uncompressed_size;
    // One byte more than the entry, for the zero byte that Parse expects after the text.
    std::unique_ptr<char[]> text(new (std::nothrow) char[size + 1]);
    if (!text) {
        unzCloseCurrentFile(archive);
        Log(LOG_ERROR, "Insufficient memory to load '%s' from archive", name);
        return nullptr;
    }
    int count = size ? unzReadCurrentFile(archive, text.get(), static_cast<unsigned>(size)) : 0;
    // A damaged entry fails its check when it is closed.
    int closeStatus = unzCloseCurrentFile(archive);
    // A short read or a failed close discards the whole entry, so a partly read page never enters
    // the cache. An empty entry passes with 0 equal to 0.
    if (count != static_cast<int>(size) || closeStatus != UNZ_OK) {
        Log(LOG_ERROR, "Bad status while loading '%s' from archive: %d/%d", name, count, static_cast<int>(size));
        return nullptr;
    }
    text[size] = '\0';
    CHtmlObject* object = new (std::nothrow) CHtmlObject;
    if (!object)
        return nullptr;
    // The text has been moved into Parse, so deleting the object is all the clean-up a failure
    // needs.
    if (!object->Parse(name, std::move(text), size, EntryTime(info.tmu_date), name, 0)) {
        delete object;
        return nullptr;
    }
    return object;
}

// filePath is the name that is opened, and objectPath is the one a page object records, still
// relative to the home directory. A download uses its name for both.
CHtmlObject* CHtmlObjectLoader::LoadFromDisk(const char* name, const char* directory, int fullPath)
{
    char objectPath[kPathSize];
    char filePath[kPathSize];
    if (fullPath) {
        snprintf(objectPath, sizeof objectPath, "%s", name);
        snprintf(filePath, sizeof filePath, "%s", name);
    } else {
        snprintf(objectPath, sizeof objectPath, "%s/%s", directory, name);
        if (m_application)
            m_application->MakeHomePath(filePath, sizeof filePath, objectPath);
        else
            snprintf(filePath, sizeof filePath, "%s", objectPath);
        // Tested after filePath is built, because the message shows it. A refused name is logged
        // just like a missing file.
        if (!*name || IsUnsafePageName(name)) {
            Log(LOG_ERROR, "HTML object %s not found on disk", filePath);
            return nullptr;
        }
    }
    // Non-blocking, so that a FIFO put where a page belongs cannot hold the worker.
    int fd = open(filePath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        Log(LOG_ERROR, "HTML object %s not found on disk", filePath);
        return nullptr;
    }
    FileCloser closer(fd);
    struct stat status;
    // fstat looks at the opened descriptor, so the type and size belong to the very file that is
    // read. Directories, FIFOs and devices are refused here.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        Log(LOG_ERROR, "HTML object %s size not on disk", name);
        return nullptr;
    }
    size_t size = static_cast<size_t>(status.st_size);
    std::unique_ptr<char[]> text;
    size_t length = size;
    // A download skips this block: its text stays null, its length is the file size and the size
    // limit does not apply, since its content is streamed later.
    if (!fullPath) {
        if (size > kMaxObjectSize) {
            Log(LOG_ERROR, "HTML object %s is larger than %zu bytes", name, kMaxObjectSize);
            return nullptr;
        }
        // Room for a file that grew since fstat, up to the next half kilobyte and more.
        size_t capacity = ((size + 1023) / 512) * 512;
        // The rounding leaves 512 to 1023 spare bytes: a size of 1000 gives 2023 / 512 = 3 blocks,
        // or 1536 bytes, and a size of 0 gives 512. The extra byte is for the closing zero.
        text.reset(new (std::nothrow) char[capacity + 1]);
        if (!text) {
            Log(LOG_ERROR, "HTML object %s insufficient space", name);
            return nullptr;
        }
        ssize_t count = ReadUpTo(fd, text.get(), capacity);
        if (count < 0) {
            Log(LOG_ERROR, "HTML object %s read error: (%d)", name, errno);
            return nullptr;
        }
        // The count read replaces the size from fstat, as the file may have grown or shrunk since.
        // Growth beyond the capacity is cut off.
        length = static_cast<size_t>(count);
        if (!IsBinaryName(name))
            length = CrLfToLf(text.get(), length);
        // Set after the line ends are converted, because that can shorten the text.
        text[length] = '\0';
    }
    CHtmlObject* object = new (std::nothrow) CHtmlObject;
    if (!object)
        return nullptr;
    if (!object->Parse(name, std::move(text), length, static_cast<int64_t>(status.st_mtime),
                       fullPath ? filePath : objectPath, fullPath)) {
        delete object;
        return nullptr;
    }
    return object;
}

void CHtmlObjectLoader::ReleaseSessionObjects(uint32_t sessionNumber)
{
    CSpinGuard guard(m_lock);
    CHtmlObject* object = m_first;
    while (object) {
        // Read before the object may be deleted, since the link lies inside it.
        CHtmlObject* next = object->cacheNext;
        // Number 0 marks shared objects, so a call with 0 must free nothing.
        if (object->GetOwner() == sessionNumber && sessionNumber != 0) {
            Unlink(object);
            delete object;
        }
        object = next;
    }
}

void CHtmlObjectLoader::Shutdown()
{
    CSpinGuard guard(m_lock);
    // Objects are taken off the head without Unlink, as the whole list goes; the tail link and the
    // count are put right afterwards.
    while (m_first) {
        CHtmlObject* object = m_first;
        m_first = object->cacheNext;
        delete object;
    }
    // Back to the empty state, so that the destructor's call after an explicit Shutdown finds
    // nothing left to free.
    m_last = &m_first;
    m_count = 0;
    if (m_archive) {
        unzClose(m_archive);
        m_archive = nullptr;
    }
}

int CHtmlObjectLoader::CachedCount()
{
    CSpinGuard guard(m_lock);
    return m_count;
}

int CHtmlObjectLoader::LogLevel() const
{
    return WebLogLevel(m_application);
}

// Both load methods, and Init when the archive cannot be opened, call this while m_lock is held.
void CHtmlObjectLoader::Log(int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    WebLogV(m_application, level, format, arguments);
    va_end(arguments);
}
