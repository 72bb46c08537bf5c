/*
 * Checks how page text is cut into a linked list of typed segments, and what those segments become
 * when a page is rendered to a connection. The parse tests flatten the list into strings and
 * compare it whole, while the render tests give a fake connection its variables and true
 * conditions and compare the bytes it collected. Pages without includes are built straight from a
 * string. Includes need a loader, so those tests write a zip archive first, start the loader on it
 * and render through a connection that knows the loader.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/web/PageTestSupport.h"
#include "web/HtmlObject.h"
#include "web/HtmlObjectLoader.h"

using page_test::FakeConnection;
using page_test::FakeWebApplication;
using page_test::WriteZip;
using page_test::ZipEntry;

namespace {

// Parses the text as a page whose name also serves as its path. The parse result is checked with
// EXPECT, so a page that fails to parse is still returned and the calling test goes on.
std::unique_ptr<CHtmlObject> MakePage(const std::string& text, const char* name = "page.html", int fullPath = 0)
{
    auto object = std::make_unique<CHtmlObject>();
    // The buffer has one byte more than the text for a closing zero, but the length given to Parse
    // leaves that byte out. Parse takes the buffer over by move.
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    // Copying by length matters because the image tests pass text with zero bytes inside, where a
    // string copy would stop early.
    memcpy(copy.get(), text.data(), text.size());
    copy[text.size()] = '\0';
    EXPECT_EQ(object->Parse(name, std::move(copy), text.size(), 0, name, fullPath), 1);
    return object;
}

// The segments as "type:text" (endif and stream without text).
std::vector<std::string> Segments(const CHtmlObject& object)
{
    std::vector<std::string> out;
    for (const HtmlSegment* segment = object.FirstSegment(); segment; segment = segment->next) {
        // The text is taken by length, so zero bytes survive. A segment with a null text pointer
        // gives an empty string, which is why an endif reads "5:".
        std::string text = segment->text ? std::string(segment->text, segment->length) : std::string();
        out.push_back(std::to_string(segment->type) + ":" + text);
    }
    return out;
}

// One page text and the complete list expected from it; a missing, extra or reordered segment
// fails the case.
struct ParseCase {
    const char* what;
    std::string text;
    std::vector<std::string> segments;
};

TEST(TemplateParse, CutsPagesIntoSegments)
{
    // In the expected strings 0 is plain text, 1 echo, 2 exec, 3 include, 4 if and 5 endif. A
    // dropped directive leaves no segment but still separates the text around it, so "a<!--#echo x
    // -->b" gives "0:a" and "0:b", not one "0:ab".
    const ParseCase cases[] = {
        {"page without directives", "<html><body>Hi</body></html>\n", {"0:<html><body>Hi</body></html>\n"}},
        {"echo with quotes", "a<!--#echo \"hostname\" -->b", {"0:a", "1:hostname", "0:b"}},
        {"echo with entities", "<!--#echo &quot;hostname&quot; -->", {"1:hostname"}},
        {"keyword in capitals", "<!--#ECHO \"x\" -->", {"1:x"}},
        {"exec, include, if, endif",
         "<!--#exec \"run\" --><!--#include \"part.html\" --><!--#if \"${c}\" -->t<!--#endif -->",
         {"2:run", "3:part.html", "4:${c}", "0:t", "5:"}},
        {"endif without blank is text", "<!--#if \"${c}\" -->x<!--#endif-->", {"4:${c}", "0:x<!--#endif-->"}},
        {"other comments stay text", "<!-- plain --><!--#config x -->y", {"0:<!-- plain --><!--#config x -->y"}},
        {"directive without argument is dropped", "a<!--#echo x -->b", {"0:a", "0:b"}},
        {"quotes after the end do not count", "<!--#echo --> \"x\"", {"0: \"x\""}},
        {"endif without end runs to the end", "a<!--#endif \"x\"", {"0:a", "5:"}},
        {"echo without end is dropped", "a<!--#echo \"x\"", {"0:a"}},
        {"unterminated quote has no argument", "<!--#echo \"x -->tail", {"0:tail"}},
        {"empty argument", "<!--#echo \"\" -->", {"1:"}},
        {"entity without semicolon", "<!--#echo &quot x& -->z", {"0:z"}},
        {"directive start at the very end", "text<!--#", {"0:text<!--#"}},
        {"directive keyword cut at the end", "text<!--#ech", {"0:text<!--#ech"}},
        {"two directives back to back", "<!--#echo \"a\" --><!--#echo \"b\" -->", {"1:a", "1:b"}},
        {"directive ends at its first end", "<!--#echo \"a\" -->-->", {"1:a", "0:-->"}},
    };
    for (const ParseCase& c : cases) {
        auto page = MakePage(c.text);
        EXPECT_EQ(Segments(*page), c.segments) << c.what;
        EXPECT_EQ(page->GetContentType(), CHtmlObject::kTypeHtml) << c.what;
    }
}

TEST(TemplateParse, ArgumentsEndWithAZeroByteInThePageText)
{
    auto page = MakePage("x<!--#include \"a.html\" -->y");
    // The first segment is the text "x", so the include is the second one.
    const HtmlSegment* include = page->FirstSegment()->next;
    ASSERT_NE(include, nullptr);
    // This comparison reads up to a zero byte, so it passes only if the closing quote no longer
    // follows the name. The bounds below show that the argument points into the page's own text
    // and is no separate copy.
    EXPECT_STREQ(include->text, "a.html");
    EXPECT_EQ(include->owner, page.get());
    EXPECT_GE(include->text, page->GetText());
    EXPECT_LE(include->text + include->length, page->GetText() + page->GetLength());
}

TEST(TemplateParse, ImagesAndDownloadsAreOneSegment)
{
    // The length is given because the bytes hold a zero: 17 characters of directive plus the two
    // bytes after it make 19. Without it the string would end at the zero.
    const std::string bytes("<!--#echo \"x\" -->\0\1", 19);
    auto gif = MakePage(bytes, "logo.GIF");
    EXPECT_EQ(gif->GetContentType(), CHtmlObject::kTypeGif);
    // An image keeps its bytes whole, even where they look like a directive, whereas the style
    // sheet below is still cut at its echo. The capital extension shows that case does not matter
    // when the type is chosen.
    EXPECT_EQ(Segments(*gif), std::vector<std::string>{"6:" + bytes});

    auto css = MakePage("p { color: red }<!--#echo \"c\" -->", "style.css");
    EXPECT_EQ(css->GetContentType(), CHtmlObject::kTypeCss);
    EXPECT_EQ(Segments(*css), (std::vector<std::string>{"0:p { color: red }", "1:c"}));

    CHtmlObject download;
    // A download is parsed with no text at all, just a length of 20000 and a modification time of
    // 5. Its single stream segment carries that length.
    EXPECT_EQ(download.Parse("/var/log/q.log", nullptr, 20000, 5, "/var/log/q.log", 1), 1);
    EXPECT_EQ(download.GetContentType(), CHtmlObject::kTypeDownload);
    ASSERT_NE(download.FirstSegment(), nullptr);
    EXPECT_EQ(download.FirstSegment()->type, HtmlSegment::kStream);
    EXPECT_EQ(download.FirstSegment()->length, 20000u);
    EXPECT_EQ(download.GetModTime(), 5);
}

TEST(TemplateParse, ReleaseFreesEverything)
{
    auto page = MakePage("a<!--#echo \"b\" -->c");
    // The owner is set to a nonzero value first, so the zero read after Release proves a reset and
    // not merely the initial state.
    page->SetOwner(4);
    page->Release();
    EXPECT_EQ(page->FirstSegment(), nullptr);
    EXPECT_EQ(page->GetText(), nullptr);
    EXPECT_EQ(page->GetOwner(), 0u);
}

// A page text and the whole output expected once it is rendered with the variables and conditions
// set up in the loop.
struct RenderCase {
    const char* what;
    std::string page;
    std::string output;
};

TEST(TemplateRender, VariablesConditionsAndCommands)
{
    // A false condition skips to the first endif, whatever lies between. In "blocks do not nest"
    // the inner if is skipped along with "a" and "b", the first endif ends the skip, "c" is shown,
    // the second endif does nothing and "d" follows, giving "cd".
    const RenderCase cases[] = {
        {"echo", "Host: <!--#echo \"hostname\" -->.", "Host: box."},
        {"echo is escaped", "<!--#echo \"markup\" -->", "a&lt;b&gt;&quot;c&quot;&amp;d"},
        {"empty value adds nothing", "[<!--#echo \"empty\" -->]", "[]"},
        {"unknown variable shows the connection's text", "<!--#echo \"nope\" -->", "Unknown variable: nope"},
        {"true condition", "<!--#if \"${yes}\" -->shown<!--#endif -->after", "shownafter"},
        {"false condition", "<!--#if \"${no}\" -->hidden<!--#endif -->after", "after"},
        {"negated false", "<!--#if \"!${no}\" -->shown<!--#endif -->", "shown"},
        {"negated true", "<!--#if \"!${yes}\" -->hidden<!--#endif -->x", "x"},
        {"condition without ${ is false even negated", "<!--#if \"!yes\" -->hidden<!--#endif -->x", "x"},
        {"condition without } is false", "<!--#if \"${yes\" -->hidden<!--#endif -->x", "x"},
        {"blocks do not nest", "<!--#if \"${no}\" -->a<!--#if \"${yes}\" -->b<!--#endif -->c<!--#endif -->d",
         "cd"},
        {"false if without endif ends the page", "a<!--#if \"${no}\" -->b", "a"},
        {"stray endif renders nothing", "a<!--#endif -->b", "ab"},
        {"exec output lands in place", "a<!--#exec \"cmd\" -->b", "a[cmd]b"},
        {"skipped exec does not run", "<!--#if \"${no}\" --><!--#exec \"cmd\" --><!--#endif -->", ""},
    };
    for (const RenderCase& c : cases) {
        // Each case gets a connection of its own, so no output carries over. Just "yes" is listed
        // as true; "no" is false because it is not listed.
        FakeConnection connection;
        connection.variables = {{"hostname", "box"}, {"markup", "a<b>\"c\"&d"}, {"empty", ""}};
        connection.trueConditions = {"yes"};
        auto page = MakePage(c.page);
        page->Render(connection);
        EXPECT_EQ(connection.Output(), c.output) << c.what;
    }
}

TEST(TemplateRender, ConditionNamesAreCutAt255Characters)
{
    FakeConnection connection;
    // The name is 300 characters long, so the connection must be asked about its first
    // kMaxConditionName characters, and asked once.
    std::string name(300, 'n');
    auto page = MakePage("<!--#if \"${" + name + "}\" -->x<!--#endif -->");
    page->Render(connection);
    ASSERT_EQ(connection.askedConditions.size(), 1u);
    EXPECT_EQ(connection.askedConditions[0], std::string(CHtmlObject::kMaxConditionName, 'n'));
}

TEST(TemplateRender, PiecesCarryTextFlagsAndZeroBytes)
{
    FakeConnection connection;
    const std::string bytes("GIF\0\1", 5);
    // These two pages are destroyed at the end of their statements, so the checks below read what
    // the connection kept. The image goes out with text flag 0, the others with 1, and each
    // recorded piece has one zero byte after its content.
    MakePage(bytes, "a.gif")->Render(connection);
    MakePage("text", "b.html")->Render(connection);
    CHtmlObject download;
    ASSERT_EQ(download.Parse("/tmp/x.txt", nullptr, 3, 0, "/tmp/x.txt", 1), 1);
    download.Render(connection);
    ASSERT_EQ(connection.pieces.size(), 3u);
    EXPECT_EQ(connection.pieces[0].textFlag, 0);
    EXPECT_EQ(connection.pieces[0].bytes, bytes + '\0');
    EXPECT_EQ(connection.pieces[1].textFlag, 1);
    EXPECT_EQ(connection.pieces[1].bytes, std::string("text") + '\0');
    EXPECT_EQ(connection.pieces[2].textFlag, 1);
    // The streamed piece has the size of the full stream buffer plus the zero byte, although the
    // download was parsed with a length of 3.
    EXPECT_EQ(connection.pieces[2].bytes.size(), CHtmlObject::kStreamPieceSize + 1);
}

TEST(TemplateRender, RenderingLeavesTheObjectUnchanged)
{
    auto page = MakePage("a<!--#echo \"v\" --><!--#if \"${no}\" -->b<!--#endif -->c");
    std::vector<std::string> before = Segments(*page);
    // One page is rendered three times to fresh connections. Escaping "<" and skipping "b" must
    // not write into the page's segments, or a later round or the final comparison would differ.
    for (int i = 0; i < 3; ++i) {
        FakeConnection connection;
        connection.variables = {{"v", "<"}};
        page->Render(connection);
        EXPECT_EQ(connection.Output(), "a&lt;c");
    }
    EXPECT_EQ(Segments(*page), before);
}

// Pages in an archive, rendered through a connection whose loader finds them.
class TemplateIncludeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_temp.Made());
        m_application = std::make_unique<FakeWebApplication>(m_temp.Root());
    }

    // Writes the archive before the loader is started on it. A failed ASSERT here leaves just this
    // helper, and the test then carries on to Render.
    void Load(const std::vector<ZipEntry>& entries)
    {
        ASSERT_TRUE(WriteZip(m_temp.Path("home/QuillarchHtml.zip"), entries));
        ASSERT_EQ(m_loader.Init(m_application.get(), 0), 1);
    }

    // Looks the page up in the loader and renders it on a new connection. After a successful
    // lookup m_execs holds the commands of this render alone; a page that is not found returns
    // early and leaves the former list in place.
    std::string Render(const char* name, bool rowTemplate = false)
    {
        FakeConnection connection(&m_loader, 1);
        const CHtmlObject* page = m_loader.GetObject(1, name, 0);
        EXPECT_NE(page, nullptr) << name;
        if (!page)
            return std::string();
        if (rowTemplate)
            page->RenderRowTemplate(connection);
        else
            page->Render(connection);
        m_execs = connection.execs;
        return connection.Output();
    }

    // Members are destroyed in reverse order, so the loader goes before the application it was
    // given, and the directory goes last.
    test_support::TempDir m_temp;
    std::unique_ptr<FakeWebApplication> m_application;
    CHtmlObjectLoader m_loader;
    std::vector<std::string> m_execs;
};

TEST_F(TemplateIncludeTest, IncludesRenderInPlace)
{
    Load({{"main.html", "<h1><!--#include \"title.html\" --></h1><!--#include \"/x/missing.html\" -->end"},
          {"title.html", "T<!--#include \"sub.html\" -->"},
          {"sub.html", "<!--#exec \"cmd\" -->"}});
    // The title brings in a third page, so the command's output lands two includes deep. The
    // missing page adds nothing and "end" still renders; the log names it without its "/x/"
    // directory.
    EXPECT_EQ(Render("main.html"), "<h1>T[cmd]</h1>end");
    EXPECT_TRUE(m_application->Log().Contains("'missing.html' not found in HTML archive. -100"));
}

TEST_F(TemplateIncludeTest, SelfInclusionStopsAtTheDepthBound)
{
    Load({{"loop.html", "x<!--#include \"LOOP.html\" -->"},
          {"ping.html", "p<!--#include \"pong.html\" -->"},
          {"pong.html", "q<!--#include \"ping.html\" -->"}});
    // The page itself prints one "x" and each permitted include one more, so a bound of 8 gives
    // nine. LOOP.html finds loop.html, so names match regardless of case.
    EXPECT_EQ(Render("loop.html"), std::string(CHtmlObject::kMaxIncludeDepth + 1, 'x'));
    EXPECT_EQ(m_application->Log()
                  .LinesStartingWith("HTML include of 'LOOP.html' in 'loop.html' nests deeper than 8 levels")
                  .size(),
              1u);

    std::string pingPong = Render("ping.html");
    // The bound counts nesting, not repeats of one name, so two pages that include each other stop
    // at the same total length.
    EXPECT_EQ(pingPong.size(), static_cast<size_t>(CHtmlObject::kMaxIncludeDepth + 1));
    EXPECT_EQ(pingPong.substr(0, 4), "pqpq");
}

TEST_F(TemplateIncludeTest, RowTemplatesCannotRunCommands)
{
    Load({{"row.shtml", "<tr><!--#exec \"service-restart\" --><td><!--#include \"cell.html\" --></td></tr>"},
          {"cell.html", "c<!--#exec \"delete-sessions\" -->"}});
    // The ban follows the includes: cell.html may not run its command either when a row template
    // brings it in. The markup around both commands still renders.
    EXPECT_EQ(Render("row.shtml", true), "<tr><td>c</td></tr>");
    EXPECT_TRUE(m_execs.empty());
    EXPECT_TRUE(m_application->Log().Contains(
        "HTML row template 'row.shtml' may not run EXEC 'service-restart'; ignored"));
    EXPECT_TRUE(m_application->Log().Contains(
        "HTML row template 'cell.html' may not run EXEC 'delete-sessions'; ignored"));

    // The same template rendered as a page runs both.
    EXPECT_EQ(Render("row.shtml"), "<tr>[service-restart]<td>c[delete-sessions]</td></tr>");
    EXPECT_EQ(m_execs, (std::vector<std::string>{"service-restart", "delete-sessions"}));
}

}  // namespace
