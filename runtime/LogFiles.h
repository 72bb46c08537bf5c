#pragma once
#include <cstddef>
#include <cstdint>

// The few file operations of the logger, behind an interface so that tests can
// make writes, renames, opens and copies fail. Failures leave errno set.
class ILogFiles {
public:
    virtual ~ILogFiles() = default;

    // Opens for writing, created with owner read and write permission when
    // missing, truncated or positioned for appending; -1 on failure.
    virtual int Open(const char* path, bool truncate) = 0;
    virtual void Close(int fd) = 0;
    // Writes the bytes as they are; returns how many reached the file, fewer
    // than length when a write failed.
    virtual size_t Write(int fd, const char* data, size_t length) = 0;
    // Cuts the last bytes off the open file.
    virtual bool CutTail(int fd, size_t bytes) = 0;
    // The size of the file at path, -1 when it is missing or cannot be read.
    virtual int64_t Size(const char* path) = 0;
    virtual bool Rename(const char* from, const char* to) = 0;
    virtual bool Remove(const char* path) = 0;
    // Copies source to target with the source's times kept.
    virtual bool Copy(const char* target, const char* source) = 0;
};

// The operations on the real file system.
class CLogFiles : public ILogFiles {
public:
    int Open(const char* path, bool truncate) override;
    void Close(int fd) override;
    size_t Write(int fd, const char* data, size_t length) override;
    bool CutTail(int fd, size_t bytes) override;
    int64_t Size(const char* path) override;
    bool Rename(const char* from, const char* to) override;
    bool Remove(const char* path) override;
    bool Copy(const char* target, const char* source) override;

    // The shared instance that loggers use unless they are given another.
    static CLogFiles& System();
};
