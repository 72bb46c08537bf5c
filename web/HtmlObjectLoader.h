#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/SpinLock.h"

class CHtmlObject;
class IWebApplication;

// Finds the web server's page objects by name and keeps them in a cache.
// Pages come from the archive "QuillarchHtml.zip" in the home directory;
// with pages from disk they come from the directory "../html" beside the home
// directory and are read afresh for every answer, so they can be edited while
// the system runs. Archive objects are shared read-only by all connections and
// live until Shutdown; objects read from disk (pages in disk mode and every
// download) belong to the connection that asked for them and are freed after
// each of its answers. One lock guards the cache and every load, so the one
// archive handle is only used under it.
class CHtmlObjectLoader {
public:
    static constexpr const char* kArchiveName = "QuillarchHtml.zip";
    static constexpr const char* kPageDirectory = "../html";
    // Largest object read, in bytes: a page answered whole must fit the
    // answer's length field with room for what its directives add.
    static constexpr size_t kMaxObjectSize = 4 * 1024 * 1024;
    // Objects the cache keeps at most; an archive object found beyond that is
    // given to the asking connection like a disk object.
    static constexpr int kMaxCachedObjects = 256;

    CHtmlObjectLoader() = default;
    ~CHtmlObjectLoader() { Shutdown(); }
    CHtmlObjectLoader(const CHtmlObjectLoader&) = delete;
    CHtmlObjectLoader& operator=(const CHtmlObjectLoader&) = delete;

    // Remembers both; outside disk mode opens the archive in the home
    // directory. 1, or 0 (logged) when the archive cannot be opened.
    int Init(IWebApplication* application, int pagesFromDisk);

    // The object of that name for the connection of that number, from the
    // cache or freshly loaded; null when it cannot be found or read (logged).
    // Without fullPath only the part of the name after its last "/" counts;
    // with it the name is a file path to be streamed (a download).
    const CHtmlObject* GetObject(uint32_t sessionNumber, const char* name, int fullPath);

    // Frees every cached object that belongs to the connection of that number.
    void ReleaseSessionObjects(uint32_t sessionNumber);

    // Frees every cached object and closes the archive.
    void Shutdown();

    // Logs through the web server's log when there is one.
    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int LogLevel() const;

    // The number of cached objects (tests).
    int CachedCount();

private:
    CHtmlObject* LoadFromArchive(const char* name);
    CHtmlObject* LoadFromDisk(const char* name, const char* directory, int fullPath);
    CHtmlObject* FindCached(uint32_t sessionNumber, const char* name) const;
    void Append(CHtmlObject* object);
    void Unlink(CHtmlObject* object);

    IWebApplication* m_application = nullptr;
    CSpinLock m_lock;
    int m_pagesFromDisk = 0;
    // The minizip handle of the archive, or null.
    void* m_archive = nullptr;
    CHtmlObject* m_first = nullptr;
    CHtmlObject** m_last = &m_first;
    int m_count = 0;
};
