/*
 * Wraps PCRE so that a pattern is compiled once, matched, and its captured texts copied out.
 * Compile must succeed before Exec can match, and GetSubstring reads the offsets that the last
 * Exec left. Those offsets are positions, not text, so the caller has to pass the same, unchanged
 * subject again. Failures come back as negative codes, with the text kept in the object.
 */
#include "runtime/Regex.h"

#include <cstdio>
#include <cstring>

namespace {

const char* ExecErrorText(int code)
{
    switch (code) {
    case PCRE_ERROR_NOMATCH:
        return "No match";
    case PCRE_ERROR_NULL:
        return "Null Arg";
    case PCRE_ERROR_BADOPTION:
        return "Bad Option";
    case PCRE_ERROR_BADMAGIC:
        return "Bad Magic";
    case PCRE_ERROR_UNKNOWN_OPCODE:
        return "Bad Node";
    case PCRE_ERROR_NOMEMORY:
        return "No Space";
    case PCRE_ERROR_MATCHLIMIT:
        return "Too many matches";
    case PCRE_ERROR_BADUTF8:
        return "Bad UTF8";
    case PCRE_ERROR_BADUTF8_OFFSET:
        return "NBad UTF8 Offset";
    default:
        return "Assert";
    }
}

}  // namespace

CRegex::CRegex()
{
    // The offset array and error text have no initialisers of their own, so they are set here.
    Clear();
}

CRegex::~CRegex() = default;

void CRegex::Clear()
{
    memset(m_offsets, 0, sizeof m_offsets);
    m_matchCount = 0;
    m_errorText[0] = '\0';
}

void CRegex::Free()
{
    m_code.reset();
    Clear();
}

int CRegex::Compile(const char* pattern, int options, const unsigned char* tables)
{
    // Freeing first means a failed compile leaves no older pattern behind to match with.
    Free();
    if (!pattern) {
        snprintf(m_errorText, sizeof m_errorText, "%s", ExecErrorText(PCRE_ERROR_NULL));
        return -1;
    }
    const char* message = nullptr;
    int offset = 0;
    m_code.reset(pcre_compile(pattern, options, &message, &offset, tables));
    if (!m_code) {
        // The offset is left-aligned and padded to six characters, so 7 is written as "7" and five
        // blanks.
        snprintf(m_errorText, sizeof m_errorText, "%s%s%-6d", message ? message : "", " at offset ", offset);
        return -1;
    }
    m_errorText[0] = '\0';
    return 0;
}

int CRegex::Exec(const char* subject, int options, int pairs)
{
    if (pairs >= kMaxPairs) {
        snprintf(m_errorText, sizeof m_errorText, "%s",
                 "No enough memory to hold matches. Recompile with larger array");
        return PCRE_ERROR_MATCHLIMIT;
    }
    m_errorText[0] = '\0';
    // Reset before matching, so after a failed match GetSubstring returns null for every index.
    m_matchCount = 0;
    int length = subject ? static_cast<int>(strlen(subject)) : 0;
    // PCRE takes three integers per pair and uses the last third as workspace; the largest
    // accepted count, 99, needs 297 of the 300.
    int result = pcre_exec(m_code.get(), nullptr, subject, length, 0, options, m_offsets, 3 * pairs);
    if (result > 0) {
        m_matchCount = result;
        return 0;
    }
    if (result == 0) {
        // More groups matched than the vector could hold: every pair is set.
        m_matchCount = pairs;
        return 0;
    }
    snprintf(m_errorText, sizeof m_errorText, "%s", ExecErrorText(result));
    return result;
}

char* CRegex::GetSubstring(const char* subject, int index, char* buffer, int size) const
{
    if (index < 0 || index >= m_matchCount || !subject || !buffer || size <= 0)
        return nullptr;
    int start = m_offsets[2 * index];
    int end = m_offsets[2 * index + 1];
    // PCRE marks a group that took no part with -1 offsets, which become length 0 here.
    int length = start < 0 || end < start ? 0 : end - start;
    // Leaves room for the NUL: offsets 2 and 5 with size 3 copy two characters.
    if (length > size - 1)
        length = size - 1;
    if (length > 0)
        memcpy(buffer, subject + start, static_cast<size_t>(length));
    buffer[length] = '\0';
    return buffer;
}
