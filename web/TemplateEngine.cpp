// The template engine: the parsing of a page object into segments and their
// rendering for one connection (the template part of CHtmlObject).
#include <cstring>

#include "runtime/LogLevel.h"
#include "web/HtmlObject.h"
#include "web/HtmlObjectLoader.h"
#include "web/HttpText.h"
#include "web/TemplateHost.h"

namespace {

// The length leaves out the terminating zero, and type is the segment type that a match gives.
struct DirectiveKeyword {
    const char* text;
    size_t length;
    int type;
};

// Each keyword includes its trailing blank: "<!--#endif-->" is no directive.
constexpr DirectiveKeyword kKeywords[] = {
    {"<!--#echo ", 10, HtmlSegment::kEcho},   {"<!--#exec ", 10, HtmlSegment::kExec},
    {"<!--#include ", 13, HtmlSegment::kInclude}, {"<!--#if ", 8, HtmlSegment::kIf},
    {"<!--#endif ", 11, HtmlSegment::kEndif},
};

constexpr char kDirectiveStart[] = "<!--#";
constexpr size_t kDirectiveStartLength = sizeof kDirectiveStart - 1;

// The segment type of the keyword at text (case does not matter), or -1.
int MatchKeyword(const char* text, size_t available)
{
    // The available length is compared first, so that a keyword cut off by the end of the page is
    // not read beyond it.
    for (const DirectiveKeyword& keyword : kKeywords)
        if (available >= keyword.length && strncasecmp(text, keyword.text, keyword.length) == 0)
            return keyword.type;
    return -1;
}

// The search goes by length and does not stop at zero bytes. An empty range must return early,
// because end - from would turn into a huge size if from lay behind end.
char* FindBytes(char* from, const char* end, const char* bytes, size_t count)
{
    if (from >= end)
        return nullptr;
    return static_cast<char*>(memmem(from, static_cast<size_t>(end - from), bytes, count));
}

char* FindByte(char* from, const char* end, char byte)
{
    if (from >= end)
        return nullptr;
    return static_cast<char*>(memchr(from, byte, static_cast<size_t>(end - from)));
}

}  // namespace

// Cuts the text in place into segments in page order: Hi <!--#echo "x"-->! gives the text "Hi ",
// an echo of x and the text "!". Returns 0 as soon as a segment cannot be appended; an object
// without text counts as success.
int CHtmlObject::CutTemplate()
{
    char* text = m_text.get();
    if (!text)
        return 1;
    char* const end = text + m_length;
    char* literal = text;
    char* search = text;
    for (;;) {
        char* directive = FindBytes(search, end, kDirectiveStart, kDirectiveStartLength);
        if (!directive)
            break;
        int type = MatchKeyword(directive, static_cast<size_t>(end - directive));
        // Only search moves on; literal stays where it was, so the comment goes out with the text
        // around it.
        if (type < 0) {
            // Comments of other kinds stay part of the literal text.
            search = directive + 1;
            continue;
        }
        // Nothing is appended between two adjacent directives. The zero written next over the "<"
        // ends this literal.
        if (literal < directive && !AppendSegment(HtmlSegment::kText, literal, static_cast<size_t>(directive - literal)))
            return 0;
        *directive = '\0';
        char* argument = nullptr;
        size_t argumentLength = 0;
        size_t length = ParseDirective(directive + 1, static_cast<size_t>(end - directive - 1), type, &argument,
                                       &argumentLength);
        // A directive without an argument leaves no segment and vanishes from the page; for an if
        // this means that its block is always rendered. An endif needs no argument.
        if ((argument || type == HtmlSegment::kEndif) && !AppendSegment(type, argument, argumentLength))
            return 0;
        // The length counts from the character after the "<", hence the 1. After an unclosed
        // directive this is the end of the text, so the rest of the page is dropped.
        literal = search = directive + 1 + length;
    }
    if (literal < end && !AppendSegment(HtmlSegment::kText, literal, static_cast<size_t>(end - literal)))
        return 0;
    return 1;
}

// Returns how many characters the directive takes from text on, and gives the argument only when
// both its delimiters stand before the first "-->". For !--#echo "x"--> that is 15, with the
// argument x of length 1.
size_t CHtmlObject::ParseDirective(char* text, size_t available, int type, char** argument, size_t* argumentLength)
{
    *argument = nullptr;
    *argumentLength = 0;
    const char* const end = text + available;
    char* close = FindBytes(text, end, "-->", 3);
    if (!close)
        return available;
    size_t length = static_cast<size_t>(close + 3 - text);
    if (type == HtmlSegment::kEndif)
        return length;
    // The first quote or ampersand decides the form, and anything after the argument is ignored.
    // With &quot;name&quot; the argument starts behind the semicolon and stops at the second
    // ampersand, which leaves name.
    for (char* position = text; position < close; ++position) {
        char* start;
        char closing;
        if (*position == '"') {
            start = position + 1;
            closing = '"';
        } else if (*position == '&') {
            // An entity such as "&quot;" opens the argument; the next "&" ends it.
            char* semicolon = FindByte(position + 1, close, ';');
            if (!semicolon)
                return length;
            start = semicolon + 1;
            closing = '&';
        } else {
            continue;
        }
        char* stop = FindByte(start, close, closing);
        if (!stop)
            return length;
        *stop = '\0';
        *argument = start;
        *argumentLength = static_cast<size_t>(stop - start);
        return length;
    }
    return length;
}

void CHtmlObject::Render(ITemplateHost& connection) const
{
    RenderSegments(connection, true, 0);
}

void CHtmlObject::RenderRowTemplate(ITemplateHost& connection) const
{
    RenderSegments(connection, false, 0);
}

// Walks the segments in order, so the pieces reach the response list in page order. Both
// execAllowed and depth go down into includes: an object included by a row template may not run
// commands either.
void CHtmlObject::RenderSegments(ITemplateHost& connection, bool execAllowed, int depth) const
{
    for (const HtmlSegment* segment = m_firstSegment; segment; segment = segment->next) {
        switch (segment->type) {
        case HtmlSegment::kText:
            RenderText(connection, *segment, 1);
            break;
        case HtmlSegment::kEcho:
            RenderEcho(connection, *segment);
            break;
        case HtmlSegment::kExec:
            RenderExec(connection, *segment, execAllowed);
            break;
        case HtmlSegment::kInclude:
            RenderInclude(connection, *segment, execAllowed, depth);
            break;
        case HtmlSegment::kIf:
            // The skip stops on the endif itself and the loop then steps past it. When an if
            // inside a skipped block has its own endif, the text after that endif is rendered
            // again.
            if (!EvalIf(connection, *segment)) {
                // Blocks do not nest: the first endif ends the skipped text.
                while (segment && segment->type != HtmlSegment::kEndif)
                    segment = segment->next;
                // Without an endif the rest of this object is skipped, and the loop must not step
                // on from a null segment. An including object carries on after its include.
                if (!segment)
                    return;
            }
            break;
        case HtmlSegment::kBinary:
            RenderText(connection, *segment, 0);
            break;
        case HtmlSegment::kStream:
            RenderStream(connection);
            break;
        default:
            break;
        }
    }
}

void CHtmlObject::RenderText(ITemplateHost& connection, const HtmlSegment& segment, int textFlag) const
{
    if (!segment.text)
        return;
    // When memory runs out the piece is left out and rendering goes on with the next segment.
    char* piece = connection.AppendOutput(segment.length, textFlag);
    if (piece)
        memcpy(piece, segment.text, segment.length);
}

void CHtmlObject::RenderEcho(ITemplateHost& connection, const HtmlSegment& segment) const
{
    const char* value = connection.GetVariable(segment.text);
    if (!value || !*value)
        return;
    // The size must come from the same value that is escaped next: a<b needs 6 characters, as the
    // "<" becomes four. AppendOutput adds the byte for the end.
    char* piece = connection.AppendOutput(HtmlEscapedLength(value), 1);
    if (piece)
        HtmlEscape(value, piece);
}

void CHtmlObject::RenderExec(ITemplateHost& connection, const HtmlSegment& segment, bool execAllowed) const
{
    if (execAllowed) {
        connection.Exec(segment.text);
        return;
    }
    // Row templates render while the proxy engine holds its locks, and must
    // never change the system from inside a status list.
    if (CHtmlObjectLoader* loader = connection.GetObjectLoader())
        loader->Log(LOG_ERROR, "HTML row template '%s' may not run EXEC '%s'; ignored", m_name, segment.text);
}

void CHtmlObject::RenderInclude(ITemplateHost& connection, const HtmlSegment& segment, bool execAllowed,
                                int depth) const
{
    CHtmlObjectLoader* loader = connection.GetObjectLoader();
    if (!loader)
        return;
    // This stops an object that includes itself, directly or through others. The page itself has
    // depth 0, and the check comes before the loader is asked for the object.
    if (depth >= kMaxIncludeDepth) {
        loader->Log(LOG_ERROR, "HTML include of '%s' in '%s' nests deeper than %d levels; not rendered",
                    segment.text, m_name, kMaxIncludeDepth);
        return;
    }
    // The path of the including object goes along with the name. An object that cannot be had adds
    // nothing to the page.
    const CHtmlObject* included = loader->GetObject(connection.GetSessionNumber(), segment.text, m_fullPath);
    if (included)
        included->RenderSegments(connection, execAllowed, depth + 1);
}

void CHtmlObject::RenderStream(ITemplateHost& connection) const
{
    // Only appends the piece; its bytes stay zero here.
    connection.AppendOutput(kStreamPieceSize, 1);
}

// Finds the first ${name} in the condition and asks the connection for it; other text around it is
// ignored. A condition without that form is false even with a leading "!", since those returns
// come before the negation.
int CHtmlObject::EvalIf(ITemplateHost& connection, const HtmlSegment& segment)
{
    const char* condition = segment.text;
    if (!condition)
        return 0;
    bool negate = false;
    if (*condition == '!') {
        negate = true;
        ++condition;
    }
    const char* open = strstr(condition, "${");
    if (!open)
        return 0;
    const char* close = strchr(open + 2, '}');
    if (!close)
        return 0;
    char name[kMaxConditionName + 1];
    // The 2 stands for the "${": in ${ssl} the brace is 5 characters after the dollar sign, which
    // leaves 3. A longer name than the buffer holds is cut, and the cut name is looked up.
    size_t length = static_cast<size_t>(close - open - 2);
    if (length > kMaxConditionName)
        length = kMaxConditionName;
    memcpy(name, open + 2, length);
    name[length] = '\0';
    int result = connection.IsTrue(name) ? 1 : 0;
    return negate ? !result : result;
}
