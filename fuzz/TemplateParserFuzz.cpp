// libFuzzer target: page texts through the template parser and renderer. The
// segments must match a plain reference reading of the directive rules, lie
// inside the page text and end with zero bytes; rendering must never read
// outside them, and a row template must never run a command.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

#include "FuzzCheck.h"
#include "web/HtmlObject.h"
#include "web/TemplateHost.h"

namespace {

using Segment = std::pair<int, std::string>;

// The directive rules read plainly: keywords with their blank in any case,
// the directive up to its first "-->", the argument between the first quote
// (or after the first entity's ";") and the next quote (or "&") before it.
std::vector<Segment> ReferenceParse(const std::string& text)
{
    static const std::pair<std::string, int> keywords[] = {
        {"<!--#echo ", 1}, {"<!--#exec ", 2}, {"<!--#include ", 3}, {"<!--#if ", 4}, {"<!--#endif ", 5}};
    std::vector<Segment> segments;
    size_t literal = 0;
    size_t search = 0;
    while (true) {
        size_t at = text.find("<!--#", search);
        if (at == std::string::npos)
            break;
        int type = -1;
        for (const auto& [keyword, keywordType] : keywords)
            if (type < 0 && text.size() - at >= keyword.size() && strncasecmp(text.data() + at, keyword.data(), keyword.size()) == 0)
                type = keywordType;
        if (type < 0) {
            search = at + 1;
            continue;
        }
        if (literal < at)
            segments.push_back({0, text.substr(literal, at - literal)});
        size_t close = text.find("-->", at + 1);
        size_t end = close == std::string::npos ? text.size() : close + 3;
        bool hasArgument = false;
        std::string argument;
        if (close != std::string::npos && type != 5) {
            std::string body = text.substr(at + 1, close - at - 1);
            size_t open = body.find_first_of("\"&");
            if (open != std::string::npos) {
                size_t start = open + 1;
                char closing = '"';
                if (body[open] == '&') {
                    size_t semicolon = body.find(';', open + 1);
                    start = semicolon == std::string::npos ? std::string::npos : semicolon + 1;
                    closing = '&';
                }
                size_t stop = start == std::string::npos ? std::string::npos : body.find(closing, start);
                if (stop != std::string::npos) {
                    hasArgument = true;
                    argument = body.substr(start, stop - start);
                }
            }
        }
        if (hasArgument || type == 5)
            segments.push_back({type, argument});
        literal = search = end;
    }
    if (literal < text.size())
        segments.push_back({0, text.substr(literal)});
    return segments;
}

// A connection that answers every variable with markup to escape, holds
// conditions by the name's length, and counts commands.
class FuzzConnection : public ITemplateHost {
public:
    const char* GetVariable(const char* name) override { return strlen(name) % 2 ? "<&\">" : ""; }
    int IsTrue(const char* name) override { return strlen(name) % 3 == 0; }
    void Exec(const char*) override { ++commands; }
    char* AppendOutput(size_t length, int) override
    {
        bytes += length;
        pieces.emplace_back(new char[length + 1]());
        return pieces.back().get();
    }
    CHtmlObjectLoader* GetObjectLoader() override { return nullptr; }
    uint32_t GetSessionNumber() const override { return 1; }

    int commands = 0;
    size_t bytes = 0;
    std::vector<std::unique_ptr<char[]>> pieces;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<char[]> text(new char[size + 1]);
    memcpy(text.get(), data, size);
    text[size] = '\0';
    CHtmlObject page;
    FUZZ_CHECK(page.Parse("fuzz.html", std::move(text), size, 0, "fuzz.html", 0) == 1);
    const char* begin = page.GetText();
    const char* end = begin + size;

    std::vector<Segment> segments;
    const char* previousEnd = begin;
    for (const HtmlSegment* segment = page.FirstSegment(); segment; segment = segment->next) {
        FUZZ_CHECK(segment->owner == &page);
        FUZZ_CHECK(segment->type >= HtmlSegment::kText && segment->type <= HtmlSegment::kEndif);
        if (segment->text) {
            FUZZ_CHECK(segment->text >= previousEnd && segment->text + segment->length <= end);
            FUZZ_CHECK(segment->text[segment->length] == '\0');
            previousEnd = segment->text + segment->length;
            segments.push_back({segment->type, std::string(segment->text, segment->length)});
        } else {
            FUZZ_CHECK(segment->type == HtmlSegment::kEndif);
            segments.push_back({segment->type, std::string()});
        }
        if (segment->type == HtmlSegment::kText)
            FUZZ_CHECK(segment->length > 0);
    }
    FUZZ_CHECK(segments == ReferenceParse(input));

    FuzzConnection connection;
    page.Render(connection);
    FuzzConnection row;
    page.RenderRowTemplate(row);
    FUZZ_CHECK(row.commands == 0);
    FUZZ_CHECK(row.bytes == connection.bytes);
    // Escaping at most sextuples a value of four characters per echo; text is copied once.
    FUZZ_CHECK(connection.bytes <= size + 24 * segments.size());
    return 0;
}
