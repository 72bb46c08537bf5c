// The page archive that the build packs from html/.
#include <cstring>
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <strings.h>
#include <string>
#include <vector>

#include "runtime/TextUtil.h"
#include "tests/web/PageTestSupport.h"
#include "web/HtmlObject.h"
#include "web/HtmlObjectLoader.h"

using page_test::FakeConnection;
using page_test::FakeWebApplication;
using page_test::ReadFile;
using page_test::WriteFile;

namespace {

bool EndsWithName(const std::string& name, const char* suffix)
{
    return EndsWith(name.c_str(), suffix, static_cast<int>(strlen(suffix)), 0) != 0;
}

// Lists the entry names in stored order. An archive that cannot be opened gives an empty list
// rather than an error, so a test that loops over the names needs its own check that there are
// some.
std::vector<std::string> EntryNames(const std::string& archivePath)
{
    std::vector<std::string> names;
    unzFile archive = unzOpen(archivePath.c_str());
    if (!archive)
        return names;
    // The walk ends at the first status other than UNZ_OK, which includes the normal end of the
    // list, or once 1000 names are collected.
    for (int status = unzGoToFirstFile(archive); status == UNZ_OK && names.size() < 1000;
         status = unzGoToNextFile(archive)) {
        char name[512];
        unz_file_info info;
        if (unzGetCurrentFileInfo(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0) == UNZ_OK)
            names.push_back(name);
    }
    unzClose(archive);
    return names;
}

// The attribute is the matched keyword as spelled in the search list, not as the page wrote it, so
// a comparison with "src" also covers SRC in a page.
struct Reference {
    std::string attribute;
    std::string target;
};

// The values of src, href and action attributes in double quotes, and the
// targets of style-sheet url(...) forms: everything a page makes a browser fetch.
std::vector<Reference> References(const std::string& text)
{
    std::vector<Reference> found;
    // Tries each keyword at each offset instead of parsing tags. For href="a.css" the match is at
    // 0, the equals sign at 4 and the opening quote at 5, so the target runs from 6 up to the
    // closing quote at 11.
    for (size_t at = 0; at < text.size(); ++at) {
        for (const char* attribute : {"src", "href", "action", "url("}) {
            size_t length = strlen(attribute);
            // Comparing near the end of the text stays within bounds, because strncasecmp stops at
            // the terminator that c_str() supplies.
            if (strncasecmp(text.c_str() + at, attribute, length) != 0)
                continue;
            size_t position = at + length;
            // Only the url( form ends in a parenthesis. It needs no equals sign, while the
            // attribute names count only when one follows, so plain words such as "action" in
            // running text are passed over.
            bool url = attribute[length - 1] == '(';
            if (!url) {
                while (position < text.size() && text[position] == ' ')
                    ++position;
                if (position >= text.size() || text[position] != '=')
                    continue;
                ++position;
                while (position < text.size() && text[position] == ' ')
                    ++position;
            }
            if (position < text.size() && (text[position] == '"' || text[position] == '\''))
                ++position;
            // A url(...) target may be bare or quoted, so it ends at whichever quote or
            // parenthesis comes first. With no end mark in the rest of the text, nothing is
            // recorded.
            size_t end = text.find_first_of(url ? "\"')" : "\"", position);
            if (end != std::string::npos)
                found.push_back({attribute, text.substr(position, end - position)});
        }
    }
    return found;
}

// The home directory of a fresh installation: the shipped archive alone.
class ShippedArchiveTest : public ::testing::Test {
protected:
    // The order matters: the archive must be in the home directory before Init, which fails in
    // archive mode (second argument 0) when there is none.
    void SetUp() override
    {
        ASSERT_TRUE(m_temp.Made());
        m_application = std::make_unique<FakeWebApplication>(m_temp.Root());
        std::string archive = ReadFile(QUILLARCH_HTML_ARCHIVE);
        ASSERT_FALSE(archive.empty()) << QUILLARCH_HTML_ARCHIVE;
        std::string path = m_application->Home() + "/" + CHtmlObjectLoader::kArchiveName;
        ASSERT_TRUE(WriteFile(path, archive));
        ASSERT_EQ(m_loader.Init(m_application.get(), 0), 1);
        m_names = EntryNames(path);
    }

    // Renders one page as connection 1 and returns the output. The checks are EXPECT because
    // gtest's fatal assertions cannot be used in a function that returns a value; a missing page
    // therefore fails the test but still returns whatever the connection holds.
    std::string Render(const char* name)
    {
        FakeConnection connection(&m_loader, 1);
        const CHtmlObject* page = m_loader.GetObject(1, name, 0);
        EXPECT_NE(page, nullptr) << name;
        if (page)
            page->Render(connection);
        EXPECT_TRUE(connection.execs.empty()) << name;
        return connection.Output();
    }

    // Members are destroyed in reverse order, so the loader goes before the application whose
    // pointer it was given, and the temporary directory goes last.
    test_support::TempDir m_temp;
    std::unique_ptr<FakeWebApplication> m_application;
    CHtmlObjectLoader m_loader;
    std::vector<std::string> m_names;
};

TEST_F(ShippedArchiveTest, HoldsThePagesTheServerAsksFor)
{
    for (const char* name : {"main.html", "unauth.html", "favicon.ico"})
        EXPECT_NE(m_loader.GetObject(1, name, 0), nullptr) << name;
    bool styleSheet = false;
    for (const std::string& name : m_names)
        styleSheet = styleSheet || EndsWithName(name, ".css");
    EXPECT_TRUE(styleSheet);
}

TEST_F(ShippedArchiveTest, EntriesArePagesStyleSheetsOrImagesByName)
{
    ASSERT_FALSE(m_names.empty());
    for (const std::string& name : m_names) {
        // The loader looks up only the last path segment, so an entry stored under a folder could
        // not be reached by its name.
        EXPECT_EQ(name.find_first_of("/\\:"), std::string::npos) << name;
        bool page = EndsWithName(name, ".html") || EndsWithName(name, ".shtml") || EndsWithName(name, ".css");
        bool image = EndsWithName(name, ".gif") || EndsWithName(name, ".ico");
        EXPECT_TRUE(page || image) << name << ": every other name would be served as a template";
        const CHtmlObject* object = m_loader.GetObject(1, name.c_str(), 0);
        ASSERT_NE(object, nullptr) << name;
        std::string bytes(object->GetText(), object->GetLength());
        if (EndsWithName(name, ".ico")) {
            // The explicit length is needed because the literal starts with a zero byte, which
            // would otherwise end the string at once.
            EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\1\0", 4)) << name;
        }
        if (EndsWithName(name, ".gif")) {
            EXPECT_EQ(bytes.substr(0, 4), "GIF8") << name;
        }
        if (page) {
            EXPECT_EQ(bytes.find('\r'), std::string::npos) << name;
        }
    }
}

TEST_F(ShippedArchiveTest, PagesUseNothingFromOutside)
{
    int references = 0;
    for (const std::string& name : m_names) {
        if (!EndsWithName(name, ".html") && !EndsWithName(name, ".shtml") && !EndsWithName(name, ".css"))
            continue;
        const CHtmlObject* object = m_loader.GetObject(1, name.c_str(), 0);
        ASSERT_NE(object, nullptr);
        for (const Reference& reference : References(std::string(object->GetText(), object->GetLength()))) {
            ++references;
            // Banning the colon rules out every URL with a scheme, such as http: or data:. A
            // target starting with two slashes has no colon yet still names another host, hence
            // the separate check below.
            EXPECT_EQ(reference.target.find(':'), std::string::npos) << name << ": " << reference.target;
            EXPECT_NE(reference.target.substr(0, 2), "//") << name << ": " << reference.target;
            if (reference.attribute == "src") {
                EXPECT_TRUE(EndsWithName(reference.target, ".gif") || EndsWithName(reference.target, ".ico"))
                    << name << ": " << reference.target;
            }
        }
    }
    // Guards against an empty pass: if the scan matched nothing, the loops above would have
    // checked nothing and succeeded.
    EXPECT_GT(references, 0) << "the pages link to each other and to their style sheet";
}

// The console pages, which need a connection's variables and commands, are
// rendered whole by the web console's tests (WebConsoleTest).
TEST_F(ShippedArchiveTest, TheSignInPageRendersWithoutUnknownNames)
{
    std::string unauth = Render("unauth.html");
    EXPECT_NE(unauth.find("Sign-in required"), std::string::npos);
    EXPECT_NE(unauth.find("quillarch.css"), std::string::npos);
    EXPECT_EQ(unauth.find("<!--#"), std::string::npos) << "every directive is understood";
    EXPECT_EQ(unauth.find("Unknown variable"), std::string::npos);
    EXPECT_TRUE(m_application->Log().TextsAt(LOG_ERROR).empty()) << "every include is found";
}

// Walks each page's parsed segments and looks up every include target through the same loader, so
// a broken include is found even in pages that are not rendered here.
TEST_F(ShippedArchiveTest, EveryPageIncludesOnlyPagesOfTheArchive)
{
    for (const std::string& name : m_names) {
        if (!EndsWithName(name, ".html") && !EndsWithName(name, ".shtml"))
            continue;
        const CHtmlObject* object = m_loader.GetObject(1, name.c_str(), 0);
        ASSERT_NE(object, nullptr) << name;
        for (const HtmlSegment* segment = object->FirstSegment(); segment; segment = segment->next)
            if (segment->type == HtmlSegment::kInclude) {
                EXPECT_NE(m_loader.GetObject(1, segment->text, 0), nullptr) << name << " includes " << segment->text;
            }
    }
    EXPECT_TRUE(m_application->Log().TextsAt(LOG_ERROR).empty());
}

}  // namespace
