/*
 * Runs CHtmlObjectLoader against real zip archives and files in a temporary directory and checks
 * what it returns, caches and logs. A test usually writes its files first, then calls Init, whose
 * second argument selects the archive (0) or the page directory on disk (1), and then calls
 * GetObject with a connection number and a name. Archive objects are shared under owner 0 while
 * the cache has room; disk pages, downloads and archive objects beyond that room belong to the
 * asking connection and leave the cache through ReleaseSessionObjects. The fake application's log
 * serves as further evidence of where an object came from.
 */
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/web/PageTestSupport.h"
#include "web/HtmlObject.h"
#include "web/HtmlObjectLoader.h"

using page_test::FakeWebApplication;
using page_test::ReadFile;
using page_test::WriteFile;
using page_test::WriteZip;
using page_test::ZipEntry;

namespace {

// A home directory with an archive, and the page directory "../html" beside it.
class LoaderTest : public ::testing::Test {
protected:
    // The verbose level is needed by the tests that look for "loaded from" lines, which do not
    // appear at LOG_DEBUG.
    void SetUp() override
    {
        ASSERT_TRUE(m_temp.Made());
        m_application = std::make_unique<FakeWebApplication>(m_temp.Root(), LOG_VERBOSE2);
        ASSERT_EQ(mkdir(m_temp.Path("html").c_str(), 0700), 0);
    }

    std::string ArchivePath() const { return m_temp.Path("home/QuillarchHtml.zip"); }
    std::string PagePath(const std::string& name) const { return m_temp.Path("html/" + name); }

    // A failed ASSERT returns only from this helper. The test is marked as failed but carries on,
    // so later failures may merely follow from a missing archive.
    void MakeArchive(const std::vector<ZipEntry>& entries) { ASSERT_TRUE(WriteZip(ArchivePath(), entries)); }

    FakeWebApplication& App() { return *m_application; }
    test_support::RecordingLog& Log() { return m_application->Log(); }

    // Counts lines equal to the whole text, so a line with anything before or after it does not
    // count.
    int CountLog(const std::string& text) const
    {
        int count = 0;
        for (const std::string& line : m_application->Log().Texts())
            count += line == text;
        return count;
    }

    // Declared before the application so that it is destroyed after it. Loaders are locals of the
    // tests and are gone before either.
    test_support::TempDir m_temp;
    std::unique_ptr<FakeWebApplication> m_application;
};

// A null object, one without text and one with empty text all give an empty string, so tests that
// must tell these apart check the pointer first. The explicit length keeps zero bytes in images.
std::string ObjectText(const CHtmlObject* object)
{
    return object && object->GetText() ? std::string(object->GetText(), object->GetLength()) : std::string();
}

TEST_F(LoaderTest, MissingArchiveStopsTheLoaderWithItsPath)
{
    CHtmlObjectLoader loader;
    EXPECT_EQ(loader.Init(&App(), 0), 0);
    EXPECT_TRUE(Log().Contains("Unable to open HTML archive '" + ArchivePath() + "'. HTTP Service suspended."));
    // After a failed Init the loader can still be called and answers null.
    EXPECT_EQ(loader.GetObject(1, "main.html", 0), nullptr);
}

// The fixture writes no archive, so success here shows that disk mode does not look for one.
TEST_F(LoaderTest, DiskModeNeedsNoArchive)
{
    CHtmlObjectLoader loader;
    EXPECT_EQ(loader.Init(&App(), 1), 1);
}

TEST_F(LoaderTest, ArchiveLookUpIgnoresCaseAndKeepsOneSharedObject)
{
    MakeArchive({{"main.html", "<p>main</p>"}, {"Style.CSS", "p{}"}});
    CHtmlObjectLoader loader;
    ASSERT_EQ(loader.Init(&App(), 0), 1);

    const CHtmlObject* first = loader.GetObject(7, "MAIN.HTML", 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ObjectText(first), "<p>main</p>");
    EXPECT_EQ(first->GetOwner(), 0u) << "archive objects are shared";
    EXPECT_EQ(loader.GetObject(8, "main.html", 0), first);
    EXPECT_EQ(loader.GetObject(9, "/a/b/Main.Html", 0), first) << "only the last path segment names a page";

    const CHtmlObject* style = loader.GetObject(7, "/css/style.css", 0);
    ASSERT_NE(style, nullptr);
    EXPECT_EQ(style->GetContentType(), CHtmlObject::kTypeCss);
    // Four look-ups in different spellings have left two objects, one for each archive entry.
    EXPECT_EQ(loader.CachedCount(), 2);

    // The trace quotes the name as it was requested, not as the archive stores it.
    EXPECT_TRUE(Log().Contains("HTML object 'MAIN.HTML' loaded from archive"));
    EXPECT_TRUE(Log().Contains("HTML object 'main.html' loaded from cache"));

    // Releasing a connection's objects leaves the shared ones alone.
    loader.ReleaseSessionObjects(7);
    EXPECT_EQ(loader.CachedCount(), 2);
    EXPECT_EQ(loader.GetObject(7, "main.html", 0), first);
}

TEST_F(LoaderTest, LoadTraceOnlyAtVerbose)
{
    MakeArchive({{"main.html", "x"}});
    // A second application on the same directory but with a lower log level. It has its own log,
    // which is the one examined below.
    FakeWebApplication quiet(m_temp.Root(), LOG_DEBUG);
    CHtmlObjectLoader loader;
    ASSERT_EQ(loader.Init(&quiet, 0), 1);
    ASSERT_NE(loader.GetObject(1, "main.html", 0), nullptr);
    EXPECT_TRUE(quiet.Log().LinesStartingWith("HTML object").empty());
}

TEST_F(LoaderTest, MissingPageIsLoggedEachTimeAndNeverCached)
{
    MakeArchive({{"main.html", "x"}});
    CHtmlObjectLoader loader;
    ASSERT_EQ(loader.Init(&App(), 0), 1);
    EXPECT_EQ(loader.GetObject(1, "/x/missing.html", 0), nullptr);
    EXPECT_EQ(loader.GetObject(1, "missing.html", 0), nullptr);
    // The message names only the last path segment, so the request for /x/missing.html logs the
    // same line as the plain one. Two lines also show that the first miss was not remembered.
    EXPECT_EQ(CountLog("'missing.html' not found in HTML archive. -100"), 2);
    EXPECT_EQ(loader.CachedCount(), 0);
}

TEST_F(LoaderTest, PathTricksReachNothingOutsideTheArchive)
{
    WriteFile(m_temp.Path("home/secret.txt"), "secret");
    WriteFile(m_temp.Path("secret.txt"), "secret");
    MakeArchive({{"main.html", "main"}, {"sub/inner.html", "inner"}, {"../escape.html", "escape"}});
    CHtmlObjectLoader loader;
    ASSERT_EQ(loader.Init(&App(), 0), 1);

    struct Case {
        const char* name;
        const char* served;  // the text answered, or null for none
    };
    // Requests are cut to their last segment while entries are matched by their full stored name.
    // So "sub/inner.html" is looked up as "inner.html", which does not match the entry
    // "sub/inner.html", whereas "/../../main.html" becomes "main.html" and is served. The last row
    // shows that "%00" does not shorten a name to "main.html".
    const Case cases[] = {
        {"../secret.txt", nullptr},
        {"..%2fsecret.txt", nullptr},
        {"%2e%2e%2fsecret.txt", nullptr},
        {"..\\secret.txt", nullptr},
        {"/etc/passwd", nullptr},
        {"secret.txt", nullptr},
        {"inner.html", nullptr},
        {"sub/inner.html", nullptr},
        {"escape.html", nullptr},
        {"../escape.html", nullptr},
        {"", nullptr},
        {"/", nullptr},
        {"/../../main.html", "main"},
        {"main.html%00.gif", nullptr},
    };
    for (const Case& c : cases) {
        const CHtmlObject* object = loader.GetObject(1, c.name, 0);
        if (c.served)
            EXPECT_EQ(ObjectText(object), c.served) << c.name;
        else
            EXPECT_EQ(object, nullptr) << c.name;
    }
}

TEST_F(LoaderTest, ClassifiesObjectsByTheEndOfTheirName)
{
    // The length of 9 counts six letters and three raw bytes. Without it the string would end at
    // the zero byte and the test would not notice an image being cut there.
    const std::string gif("GIF89a\0\x01\x02", 9);
    MakeArchive({{"a.html", "<!--#echo \"x\" -->"},
                 {"b.css", "p{}"},
                 {"c.gif", gif},
                 {"D.ICO", std::string("\0\0\1\0", 4)},
                 {"e.txt", "plain"}});
    CHtmlObjectLoader loader;
    ASSERT_EQ(loader.Init(&App(), 0), 1);
    struct Case {
        const char* name;
        int type;
        int firstSegment;
    };
    // The type follows the suffix in any case, as D.ICO shows. An unknown suffix such as .txt
    // falls back to the HTML type, so its contents are parsed as a template.
    const Case cases[] = {
        {"a.html", CHtmlObject::kTypeHtml, HtmlSegment::kEcho},
        {"b.css", CHtmlObject::kTypeCss, HtmlSegment::kText},
        {"c.gif", CHtmlObject::kTypeGif, HtmlSegment::kBinary},
        {"d.ico", CHtmlObject::kTypeIco, HtmlSegment::kBinary},
        {"e.txt", CHtmlObject::kTypeHtml, HtmlSegment::kText},
    };
    for (const Case& c : cases) {
        const CHtmlObject* object = loader.GetObject(1, c.name, 0);
        ASSERT_NE(object, nullptr) << c.name;
        EXPECT_EQ(object->GetContentType(), c.type) << c.name;
        ASSERT_NE(object->FirstSegment(), nullptr) << c.name;
        EXPECT_EQ(object->FirstSegment()->type, c.firstSegment) << c.name;
    }
    const CHtmlObject* image = loader.GetObject(1, "c.gif", 0);
    EXPECT_EQ(image->FirstSegment()->length, gif.size());
    EXPECT_EQ(std::string(image->FirstSegment()->text, image->FirstSegment()->length), gif);
}

TEST_F(LoaderTest, ArchiveEntryTimeIsItsLocalTime)
{
    ZipEntry entry{"main.html", "x"};
    // Zip dates here take the full year, while struct tm below counts from 1900, so 2019 becomes
    // 119. Both count months from 0. The seconds are even because zip stores them in steps of two,
    // and an odd value would not survive.
    entry.date.tm_year = 2019;
    entry.date.tm_mon = 0;
    entry.date.tm_mday = 2;
    entry.date.tm_hour = 3;
    entry.date.tm_min = 4;
    entry.date.tm_sec = 6;
    MakeArchive({entry});
    CHtmlObjectLoader loader;
    ASSERT_EQ(loader.Init(&App(), 0), 1);
    const CHtmlObject* object = loader.GetObject(1, "main.html", 0);
    ASSERT_NE(object, nullptr);
    struct tm local = {};
    local.tm_year = 119;
    local.tm_mon = 0;
    local.tm_mday = 2;
    local.tm_hour = 3;
    local.tm_min = 4;
    local.tm_sec = 6;
    // A value of -1 lets mktime work out whether daylight saving time applies on that date.
    local.tm_isdst = -1;
    EXPECT_EQ(object->GetModTime(), static_cast<int64_t>(mktime(&local)));
    EXPECT_EQ(std::string(object->GetPath()), "main.html");
}

TEST_F(LoaderTest, OversizedObjectsAreRefused)
{
    // The limit itself is allowed: an object of exactly kMaxObjectSize bytes loads and one byte
    // more is refused.
    MakeArchive({{"big.html", std::string(CHtmlObjectLoader::kMaxObjectSize + 1, 'a')},
                 {"fits.html", std::string(CHtmlObjectLoader::kMaxObjectSize, 'a')}});
    CHtmlObjectLoader loader;
    ASSERT_EQ(loader.Init(&App(), 0), 1);
    EXPECT_EQ(loader.GetObject(1, "big.html", 0), nullptr);
    EXPECT_FALSE(Log().LinesStartingWith("'big.html' in HTML archive is larger than").empty());
    const CHtmlObject* fits = loader.GetObject(1, "fits.html", 0);
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(fits->GetLength(), CHtmlObjectLoader::kMaxObjectSize);

    CHtmlObjectLoader disk;
    ASSERT_EQ(disk.Init(&App(), 1), 1);
    int fd = open(PagePath("huge.html").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Extending the file with ftruncate gives it the size without writing the contents.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(CHtmlObjectLoader::kMaxObjectSize) + 1), 0);
    close(fd);
    EXPECT_EQ(disk.GetObject(1, "huge.html", 0), nullptr);
}

TEST_F(LoaderTest, FullCacheGivesFurtherArchiveObjectsToTheConnection)
{
    std::vector<ZipEntry> entries;
    // The loop runs up to and including the limit, which makes one page more than the cache may
    // hold.
    for (int i = 0; i <= CHtmlObjectLoader::kMaxCachedObjects; ++i)
        entries.push_back({"p" + std::to_string(i) + ".html", "page " + std::to_string(i)});
    MakeArchive(entries);
    CHtmlObjectLoader loader;
    ASSERT_EQ(loader.Init(&App(), 0), 1);
    for (int i = 0; i < CHtmlObjectLoader::kMaxCachedObjects; ++i)
        ASSERT_NE(loader.GetObject(1, ("p" + std::to_string(i) + ".html").c_str(), 0), nullptr);
    const std::string lastNumber = std::to_string(CHtmlObjectLoader::kMaxCachedObjects);
    const CHtmlObject* last = loader.GetObject(5, ("p" + lastNumber + ".html").c_str(), 0);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(ObjectText(last), "page " + lastNumber);
    // With the cache full, the object carries the number of the connection that asked instead of
    // the shared owner 0, so releasing connection 5 removes it and leaves the full set of shared
    // ones.
    EXPECT_EQ(last->GetOwner(), 5u);
    loader.ReleaseSessionObjects(5);
    EXPECT_EQ(loader.CachedCount(), CHtmlObjectLoader::kMaxCachedObjects);
}

TEST_F(LoaderTest, DiskPagesBelongToTheirConnectionAndAreReadAfresh)
{
    ASSERT_TRUE(WriteFile(PagePath("main.html"), "line one\r\nline two\r\n"));
    CHtmlObjectLoader loader;
    ASSERT_EQ(loader.Init(&App(), 1), 1);

    const CHtmlObject* one = loader.GetObject(1, "main.html", 0);
    const CHtmlObject* two = loader.GetObject(2, "main.html", 0);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_NE(one, two) << "each connection reads its own copy";
    EXPECT_EQ(one->GetOwner(), 1u);
    EXPECT_EQ(two->GetOwner(), 2u);
    EXPECT_EQ(ObjectText(one), "line one\nline two\n") << "pages are read in text mode";
    EXPECT_EQ(std::string(one->GetPath()), "../html/main.html");
    EXPECT_EQ(loader.GetObject(1, "main.html", 0), one) << "within one answer the copy is reused";
    EXPECT_TRUE(Log().Contains("HTML object 'main.html' loaded from disk"));
    EXPECT_EQ(loader.GetObject(1, "MAIN.HTML", 0), one) << "the cache ignores case";
    // Connection 1 found its cached copy without regard to case. Connection 3 has no copy, so the
    // name goes to the file system, where MAIN.HTML does not exist.
    EXPECT_EQ(loader.GetObject(3, "MAIN.HTML", 0), nullptr) << "file names on disk keep their case";

    // The first connection's copy is given up here, so its pointer is not used again. The count of
    // 1 is the second connection's copy, which keeps the old text even after the file is
    // overwritten.
    loader.ReleaseSessionObjects(1);
    EXPECT_EQ(loader.CachedCount(), 1);
    ASSERT_TRUE(WriteFile(PagePath("main.html"), "edited"));
    EXPECT_EQ(ObjectText(loader.GetObject(1, "main.html", 0)), "edited");
    EXPECT_EQ(ObjectText(two), "line one\nline two\n");
    loader.ReleaseSessionObjects(2);
    loader.ReleaseSessionObjects(1);
    EXPECT_EQ(loader.CachedCount(), 0);
}

TEST_F(LoaderTest, DiskImagesKeepTheirBytes)
{
    // The 11 bytes include two CR LF pairs and a zero byte. Reading in text mode would drop the
    // CRs, so this shows that the image suffix, here in capitals, selects a binary read.
    const std::string bytes("GIF89a\r\n\0\r\n", 11);
    ASSERT_TRUE(WriteFile(PagePath("logo.GIF"), bytes));
    CHtmlObjectLoader loader;
    ASSERT_EQ(loader.Init(&App(), 1), 1);
    EXPECT_EQ(ObjectText(loader.GetObject(1, "logo.GIF", 0)), bytes);
}

TEST_F(LoaderTest, DiskModeRefusesNamesThatLeaveThePageDirectory)
{
    ASSERT_TRUE(WriteFile(m_temp.Path("home/secret.html"), "home secret"));
    ASSERT_TRUE(WriteFile(m_temp.Path("secret.html"), "top secret"));
    // This file and the next really exist in the page directory, so their refusal comes from the
    // name and not from a missing file.
    ASSERT_TRUE(WriteFile(PagePath("..x.html"), "dots"));
    ASSERT_TRUE(WriteFile(PagePath("a:b.html"), "colon"));
    ASSERT_EQ(mkdir(PagePath("folder.html").c_str(), 0700), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, so a loader that did not
    // refuse it could hang here.
    ASSERT_EQ(mkfifo(PagePath("fifo.html").c_str(), 0600), 0);
    CHtmlObjectLoader loader;
    ASSERT_EQ(loader.Init(&App(), 1), 1);
    // Names with forward slashes are cut to their last segment, so "../secret.html" becomes
    // "secret.html", which the page directory does not hold. The backslash is no separator, so
    // that name stays whole, as the logged path below shows.
    const char* refused[] = {"..\\secret.html", "..", "..x.html", "a:b.html", "../secret.html",
                             "../../secret.html", "/secret.html", "folder.html", "fifo.html", "", "x/"};
    for (const char* name : refused)
        EXPECT_EQ(loader.GetObject(1, name, 0), nullptr) << name;
    EXPECT_EQ(CountLog("HTML object " + m_temp.Path("home/../html/..\\secret.html") + " not found on disk"), 1);
    EXPECT_EQ(loader.CachedCount(), 0);
}

TEST_F(LoaderTest, DownloadsAreStreamedObjectsOfTheConnection)
{
    const std::string path = m_temp.Path("home/Quillarch.log");
    ASSERT_TRUE(WriteFile(path, std::string(20000, 'x')));
    MakeArchive({{"main.html", "x"}});
    CHtmlObjectLoader loader;
    ASSERT_EQ(loader.Init(&App(), 0), 1);
    // The third argument of 1 asks for a download: the name is used as a full path instead of
    // being cut to its last segment, and the file is read from disk although this loader is in
    // archive mode.
    const CHtmlObject* download = loader.GetObject(3, path.c_str(), 1);
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(download->GetContentType(), CHtmlObject::kTypeDownload);
    EXPECT_EQ(download->GetText(), nullptr) << "the contents are streamed later";
    EXPECT_EQ(download->GetLength(), 20000u);
    EXPECT_EQ(std::string(download->GetPath()), path);
    EXPECT_EQ(download->GetOwner(), 3u);
    ASSERT_NE(download->FirstSegment(), nullptr);
    EXPECT_EQ(download->FirstSegment()->type, HtmlSegment::kStream);
    EXPECT_TRUE(Log().Contains("HTML object '" + path + "' loaded from disk"));

    EXPECT_EQ(loader.GetObject(3, m_temp.Path("home/missing.txt").c_str(), 1), nullptr);
    EXPECT_TRUE(Log().Contains("HTML object " + m_temp.Path("home/missing.txt") + " not found on disk"));
    loader.ReleaseSessionObjects(3);
    EXPECT_EQ(loader.CachedCount(), 0);
}

TEST_F(LoaderTest, ConnectionsLoadingAtOnceShareOneObjectPerName)
{
    std::vector<ZipEntry> entries;
    // Each page repeats its own letter 1000 times, so a mixed-up or partly loaded page shows in
    // the text comparison.
    for (int i = 0; i < 8; ++i)
        entries.push_back({"p" + std::to_string(i) + ".html", std::string(1000, 'a' + i)});
    MakeArchive(entries);
    CHtmlObjectLoader loader;
    ASSERT_EQ(loader.Init(&App(), 0), 1);
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    // One row per thread and one slot per page. Threads write only to their own row, so the rows
    // need no lock, while the shared error counter is atomic.
    std::vector<std::vector<const CHtmlObject*>> seen(kThreads, std::vector<const CHtmlObject*>(8));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // The offset by thread number makes the threads start on different pages: thread 0
                // begins with page 0 and thread 3 with page 3. In 200 rounds each thread asks for
                // each of the 8 pages 25 times.
                int i = (round + t) % 8;
                // Adding 1 keeps connection numbers away from 0, which marks shared objects.
                const CHtmlObject* object = loader.GetObject(static_cast<uint32_t>(t + 1),
                                                             ("P" + std::to_string(i) + ".HTML").c_str(), 0);
                if (!object || ObjectText(object) != std::string(1000, 'a' + i))
                    ++wrong;
                else
                    seen[t][i] = object;
            }
        });
    }
    // All threads must finish before the rows are read, since nothing else orders those reads
    // after the writes.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // Rows hold pointers, so equality means that all threads were given the very same objects and
    // not just equal text.
    for (int t = 1; t < kThreads; ++t)
        EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(loader.CachedCount(), 8);
}

}  // namespace
