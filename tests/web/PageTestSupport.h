#pragma once
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <map>
#include <minizip/zip.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/TestSupport.h"
#include "tests/web/WebServerTestSupport.h"
#include "web/HtmlObjectLoader.h"
#include "web/TemplateHost.h"

namespace page_test {

// The web server's view of the application: a home directory "home" under a
// temporary folder, with the page directory "html" beside it.
using FakeWebApplication = web_test::ServerApplication;

// One piece of rendered output.
struct Piece {
    // Holds one byte more than the requested length, the terminating zero.
    std::string bytes;
    int textFlag;
};

// A connection as the template engine sees it: variables and conditions from
// tables, every exec recorded (and answered with a marker piece), the pieces
// kept in order.
class FakeConnection : public ITemplateHost {
public:
    // The loader is kept as a plain pointer and not deleted here, so it must outlive the
    // connection if the engine uses it.
    explicit FakeConnection(CHtmlObjectLoader* loader = nullptr, uint32_t sessionNumber = 1)
        : m_loader(loader), m_sessionNumber(sessionNumber)
    {
    }

    const char* GetVariable(const char* name) override
    {
        auto found = variables.find(name);
        if (found != variables.end())
            return found->second.c_str();
        // The message lives in a member so that the returned pointer outlasts the call. The next
        // unknown name overwrites it.
        m_unknown = std::string("Unknown variable: ") + name;
        return m_unknown.c_str();
    }
    int IsTrue(const char* name) override
    {
        // The question is recorded before the lookup, so names that turn out false and repeated
        // names appear too, in the order asked.
        askedConditions.push_back(name);
        return trueConditions.count(name) ? 1 : 0;
    }
    void Exec(const char* name) override
    {
        execs.push_back(name);
        // Exec("menu") leaves the piece "[menu]" in the output, which shows where in the page the
        // call took place.
        std::string marker = "[" + std::string(name) + "]";
        char* piece = AppendOutput(marker.size(), 1);
        memcpy(piece, marker.data(), marker.size());
    }
    // Returns zeroed space for the caller to fill: a length of 5 gives 6 bytes. The pointer is
    // good until the next call, because a growing vector moves its pieces and the characters of a
    // short string move along.
    char* AppendOutput(size_t length, int textFlag) override
    {
        pieces.push_back({std::string(length + 1, '\0'), textFlag});
        return pieces.back().bytes.data();
    }
    CHtmlObjectLoader* GetObjectLoader() override { return m_loader; }
    uint32_t GetSessionNumber() const override { return m_sessionNumber; }

    // The bytes of every piece, each without its terminating zero.
    std::string Output() const
    {
        std::string all;
        // The last byte is dropped by position, not by searching for a zero, so zero bytes within
        // a piece stay in the result.
        for (const Piece& piece : pieces)
            all.append(piece.bytes.data(), piece.bytes.size() - 1);
        return all;
    }

    std::map<std::string, std::string> variables;
    std::set<std::string> trueConditions;
    std::vector<std::string> askedConditions;
    std::vector<std::string> execs;
    std::vector<Piece> pieces;

private:
    CHtmlObjectLoader* m_loader;
    uint32_t m_sessionNumber;
    std::string m_unknown;
};

struct ZipEntry {
    std::string name;
    std::string contents;
    // Local time of the entry; a zero year takes 2020-06-15 12:34:56.
    struct tm date = {};
};

// Writes a zip archive with minizip's writer; false on any failure.
inline bool WriteZip(const std::string& path, const std::vector<ZipEntry>& entries)
{
    zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip)
        return false;
    bool ok = true;
    for (const ZipEntry& entry : entries) {
        zip_fileinfo info = {};
        struct tm date = entry.date;
        // The year is given in full here, not counted from 1900 as struct tm usually has it, and
        // is copied as it stands. Months still count from 0, so 5 is June.
        if (date.tm_year == 0) {
            date.tm_year = 2020;
            date.tm_mon = 5;
            date.tm_mday = 15;
            date.tm_hour = 12;
            date.tm_min = 34;
            date.tm_sec = 56;
        }
        info.tmz_date.tm_year = static_cast<uInt>(date.tm_year);
        info.tmz_date.tm_mon = static_cast<uInt>(date.tm_mon);
        info.tmz_date.tm_mday = static_cast<uInt>(date.tm_mday);
        info.tmz_date.tm_hour = static_cast<uInt>(date.tm_hour);
        info.tmz_date.tm_min = static_cast<uInt>(date.tm_min);
        info.tmz_date.tm_sec = static_cast<uInt>(date.tm_sec);
        // After the first failure ok stays false and short-circuits the remaining zip calls.
        ok = ok && zipOpenNewFileInZip(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                       Z_DEFAULT_COMPRESSION) == ZIP_OK;
        ok = ok && zipWriteInFileInZip(zip, entry.contents.data(), static_cast<unsigned>(entry.contents.size())) ==
                       ZIP_OK;
        ok = ok && zipCloseFileInZip(zip) == ZIP_OK;
    }
    // zipClose stands first so that it runs even after a failure and releases the archive.
    return zipClose(zip, nullptr) == ZIP_OK && ok;
}

inline bool WriteFile(const std::string& path, const std::string& contents)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool ok = fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    // fclose comes first for the same reason, and its result counts because buffered bytes may be
    // written only then.
    return fclose(file) == 0 && ok;
}

inline std::string ReadFile(const std::string& path)
{
    std::string contents;
    FILE* file = fopen(path.c_str(), "rb");
    // A file that cannot be opened reads as an empty string, just like an empty file.
    if (!file)
        return contents;
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, file)) > 0)
        contents.append(buffer, count);
    fclose(file);
    return contents;
}

// The names in a folder in sorted order, "." and ".." left out.
inline std::vector<std::string> FolderNames(const std::string& path)
{
    std::vector<std::string> names;
    DIR* folder = opendir(path.c_str());
    if (!folder)
        return names;
    // At most 1000 entries are read, "." and ".." among them.
    for (int i = 0; i < 1000; ++i) {
        const dirent* entry = readdir(folder);
        if (!entry)
            break;
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(folder);
    // readdir promises no order, so sorting makes the result comparable with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

inline int FileMode(const std::string& path)
{
    struct stat status;
    // The mask drops the file type and keeps the permission bits with set-id and sticky: 0100644
    // becomes 0644. -1 means that stat failed.
    return stat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

}  // namespace page_test
