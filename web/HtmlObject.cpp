/*
 * Fills an object from loaded content and frees it again. Parse sorts the object by the end of its
 * name: an image or a download becomes a single segment, and the rest goes to CutTemplate. Image
 * segments are given a pointer into the text that the object owns, so Release drops segments and
 * text together.
 */
#include "web/HtmlObject.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/TextUtil.h"

namespace {

int EndsWithNoCase(const char* name, const char* suffix)
{
    return EndsWith(name, suffix, static_cast<int>(strlen(suffix)), 0);
}

}  // namespace

void CHtmlObject::Release()
{
    while (m_firstSegment) {
        HtmlSegment* segment = m_firstSegment;
        m_firstSegment = segment->next;
        delete segment;
    }
    // Back to the list head, or the next append would write through a freed segment.
    m_lastSegment = &m_firstSegment;
    m_text.reset();
    m_length = 0;
    m_owner = 0;
}

int CHtmlObject::ClassifyName(const char* name, int fullPath)
{
    if (EndsWithNoCase(name, ".gif"))
        return kTypeGif;
    if (EndsWithNoCase(name, ".ico"))
        return kTypeIco;
    // Image endings are tested first and so count for full paths too, while a .css file with a
    // full path is a download.
    if (fullPath)
        return kTypeDownload;
    if (EndsWithNoCase(name, ".css"))
        return kTypeCss;
    return kTypeHtml;
}

int CHtmlObject::AppendSegment(int type, char* text, size_t length)
{
    HtmlSegment* segment = new (std::nothrow) HtmlSegment;
    if (!segment)
        return 0;
    segment->Init(this, type, text, length);
    segment->previousNext = m_lastSegment;
    *m_lastSegment = segment;
    m_lastSegment = &segment->next;
    return 1;
}

int CHtmlObject::Parse(const char* name, std::unique_ptr<char[]> text, size_t length, int64_t modificationTime,
                       const char* path, int fullPath)
{
    snprintf(m_name, sizeof m_name, "%s", name ? name : "");
    snprintf(m_path, sizeof m_path, "%s", path ? path : "");
    m_text = std::move(text);
    m_length = length;
    m_modificationTime = modificationTime;
    m_fullPath = fullPath;
    m_contentType = ClassifyName(m_name, fullPath);

    switch (m_contentType) {
    case kTypeGif:
    case kTypeIco:
        return AppendSegment(HtmlSegment::kBinary, m_text.get(), m_text ? m_length : 0);
    case kTypeDownload:
        return AppendSegment(HtmlSegment::kStream, nullptr, m_length);
    default:
        return CutTemplate();
    }
}
