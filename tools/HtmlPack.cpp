// Packs the web pages into the archive the web server reads them from:
//   htmlpack ARCHIVE FILE...
// Each file becomes one entry named by its file name alone (the server looks
// pages up by their last path segment, ignoring case), with the file's
// modification time as the entry's local date, so answers carry a true
// Last-modified time. Entries are written in name order; the archive is
// written beside its final name and renamed into place, so a failed run
// leaves no half archive behind.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <minizip/zip.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Page {
    std::string path;
    std::string name;
};

bool ReadWhole(const std::string& path, std::string& contents)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return false;
    char buffer[65536];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, file)) > 0)
        contents.append(buffer, count);
    bool ok = !ferror(file);
    fclose(file);
    return ok;
}

bool AddPage(zipFile zip, const Page& page)
{
    struct stat status;
    std::string contents;
    if (stat(page.path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || !ReadWhole(page.path, contents)) {
        fprintf(stderr, "htmlpack: cannot read %s\n", page.path.c_str());
        return false;
    }
    struct tm local = {};
    localtime_r(&status.st_mtime, &local);
    zip_fileinfo info = {};
    info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    if (zipOpenNewFileInZip(zip, page.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                            Z_BEST_COMPRESSION) != ZIP_OK ||
        zipWriteInFileInZip(zip, contents.data(), static_cast<unsigned>(contents.size())) != ZIP_OK ||
        zipCloseFileInZip(zip) != ZIP_OK) {
        fprintf(stderr, "htmlpack: cannot add %s\n", page.path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: htmlpack ARCHIVE FILE...\n");
        return 2;
    }
    std::vector<Page> pages;
    for (int i = 2; i < argc; ++i) {
        std::string path = argv[i];
        size_t slash = path.rfind('/');
        pages.push_back({path, slash == std::string::npos ? path : path.substr(slash + 1)});
    }
    std::sort(pages.begin(), pages.end(), [](const Page& a, const Page& b) { return a.name < b.name; });
    for (size_t i = 0; i < pages.size(); ++i) {
        if (pages[i].name.empty() || (i > 0 && strcasecmp(pages[i].name.c_str(), pages[i - 1].name.c_str()) == 0)) {
            fprintf(stderr, "htmlpack: %s: empty name, or a name that differs from another only in case\n",
                    pages[i].path.c_str());
            return 1;
        }
    }

    std::string archive = argv[1];
    std::string temporary = archive + ".tmp";
    zipFile zip = zipOpen(temporary.c_str(), APPEND_STATUS_CREATE);
    if (!zip) {
        fprintf(stderr, "htmlpack: cannot create %s\n", temporary.c_str());
        return 1;
    }
    bool ok = true;
    for (const Page& page : pages)
        ok = ok && AddPage(zip, page);
    ok = zipClose(zip, nullptr) == ZIP_OK && ok;
    if (!ok || rename(temporary.c_str(), archive.c_str()) != 0) {
        fprintf(stderr, "htmlpack: cannot write %s\n", archive.c_str());
        unlink(temporary.c_str());
        return 1;
    }
    return 0;
}
