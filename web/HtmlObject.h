#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "web/HtmlSegment.h"

class ITemplateHost;

// One object the web server answers with: a page or style sheet holding
// template directives, an image, or a file download. The object is read
// whole and cut into segments once, when it is filled (Parse); rendering
// walks the segments for one connection and changes nothing, so a shared
// object is rendered by several connections at once.
class CHtmlObject {
public:
    static constexpr size_t kNameSize = 1024;

    // Content types; the HTTP answer maps them to header lines.
    static constexpr int kTypeHtml = 1;
    static constexpr int kTypeDownload = 2;
    static constexpr int kTypeCss = 3;
    static constexpr int kTypeGif = 4;
    static constexpr int kTypeIco = 5;

    // Includes nest at most this deep below the page being answered, so an
    // object that includes itself, directly or through others, ends.
    static constexpr int kMaxIncludeDepth = 8;
    // The empty piece that a download's chunks are read into.
    static constexpr size_t kStreamPieceSize = 8196;
    // Condition names are cut at this length.
    static constexpr size_t kMaxConditionName = 255;

    CHtmlObject() = default;
    ~CHtmlObject() { Release(); }
    CHtmlObject(const CHtmlObject&) = delete;
    CHtmlObject& operator=(const CHtmlObject&) = delete;

    // Frees the text and every segment and clears the owner.
    void Release();

    // Fills the object: copies the name and the path (each cut at 1023
    // characters), takes the text (length bytes and a zero byte after them;
    // null for a download, whose length is then the file's size), classifies
    // the object by the end of its name and cuts a page or style sheet into
    // segments. 1, or 0 when memory for a segment ran out.
    int Parse(const char* name, std::unique_ptr<char[]> text, size_t length, int64_t modificationTime,
              const char* path, int fullPath);

    // Reads the directive whose text starts at `text` (the "!" after the
    // "<"), of which `available` bytes may be read: gives its length up to and
    // including its "-->" (the whole rest when there is none) and sets the
    // argument (cut in place with a zero byte) and its length, or null.
    static size_t ParseDirective(char* text, size_t available, int type, char** argument,
                                 size_t* argumentLength);

    // Appends the object's output to the connection's response list.
    void Render(ITemplateHost& connection) const;
    // The same for a row template, which is rendered while the proxy engine
    // walks its services or sessions: its exec directives are refused.
    void RenderRowTemplate(ITemplateHost& connection) const;
    // The truth of an if segment's condition for the connection.
    static int EvalIf(ITemplateHost& connection, const HtmlSegment& segment);

    const char* GetName() const { return m_name; }
    const char* GetPath() const { return m_path; }
    int GetContentType() const { return m_contentType; }
    int64_t GetModTime() const { return m_modificationTime; }
    const char* GetText() const { return m_text.get(); }
    size_t GetLength() const { return m_length; }
    int IsFullPath() const { return m_fullPath; }
    const HtmlSegment* FirstSegment() const { return m_firstSegment; }

    // The number of the connection the object belongs to; 0 when it is shared
    // by all connections.
    uint32_t GetOwner() const { return m_owner; }
    void SetOwner(uint32_t sessionNumber) { m_owner = sessionNumber; }

    // The loader's cache links.
    CHtmlObject* cacheNext = nullptr;
    CHtmlObject** cachePreviousNext = nullptr;

private:
    static int ClassifyName(const char* name, int fullPath);
    int AppendSegment(int type, char* text, size_t length);
    int CutTemplate();
    void RenderSegments(ITemplateHost& connection, bool execAllowed, int depth) const;
    void RenderText(ITemplateHost& connection, const HtmlSegment& segment, int textFlag) const;
    void RenderEcho(ITemplateHost& connection, const HtmlSegment& segment) const;
    void RenderExec(ITemplateHost& connection, const HtmlSegment& segment, bool execAllowed) const;
    void RenderInclude(ITemplateHost& connection, const HtmlSegment& segment, bool execAllowed,
                       int depth) const;
    void RenderStream(ITemplateHost& connection) const;

    uint32_t m_owner = 0;
    char m_name[kNameSize] = {};
    char m_path[kNameSize] = {};
    std::unique_ptr<char[]> m_text;
    size_t m_length = 0;
    int m_fullPath = 0;
    int m_contentType = 0;
    int64_t m_modificationTime = 0;
    HtmlSegment* m_firstSegment = nullptr;
    HtmlSegment** m_lastSegment = &m_firstSegment;
};
