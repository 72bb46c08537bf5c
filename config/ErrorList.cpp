/*
 * Keeps formatted error messages in a singly walked linked list and writes them out in the order
 * they were added. Two counters run side by side: one for every error counted, one for the entries
 * actually kept, and their difference is what the final summary line shows. Appending goes through
 * a pointer to the last link field, so it needs no walk.
 */
#include "config/ErrorList.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/ApplicationLog.h"

CErrorList::~CErrorList()
{
    Clear();
}

void CErrorList::Add(int line, const char* format, ...)
{
    if (m_kept >= kMaxEntries) {
        ++m_count;
        return;
    }
    char message[kMaxMessageLength + 1];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    char text[kMaxMessageLength + 1];
    // The return value is the length the whole text would have had, so a cut text is recognised by
    // a length that reaches the buffer size.
    int length = snprintf(text, sizeof text, "Line %d: %s", line, message);
    if (length < 0)
        return;
    // Includes the terminator: a length of 20 needs 21 bytes, while 1030 is held to the 1025 of
    // the buffer.
    size_t size = static_cast<size_t>(length) < sizeof text ? static_cast<size_t>(length) + 1 : sizeof text;

    CErrorListEntry* entry = new (std::nothrow) CErrorListEntry;
    if (!entry)
        return;
    // Nothing is linked or counted until both allocations have succeeded, so a failed one leaves
    // the list as it was.
    entry->message = new (std::nothrow) char[size];
    if (!entry->message) {
        delete entry;
        return;
    }
    memcpy(entry->message, text, size - 1);
    entry->message[size - 1] = '\0';
    // m_last holds the address of the link to fill: m_first in an empty list, else the last
    // entry's next. The first entry thus needs no special case.
    entry->previousNext = m_last;
    *m_last = entry;
    m_last = &entry->next;
    ++m_count;
    ++m_kept;
}

const char* CErrorList::GetMessage(int n) const
{
    if (n < 0)
        return " ";
    const CErrorListEntry* entry = m_first;
    for (int i = 0; entry && i < n; ++i)
        entry = entry->next;
    return entry ? entry->message : " ";
}

void CErrorList::Report(IApplicationLog* log, int level) const
{
    for (const CErrorListEntry* entry = m_first; entry; entry = entry->next) {
        if (log)
            log->Log(level, "%s", entry->message);
        fprintf(stderr, "%s\n", entry->message);
    }
    if (m_count > m_kept) {
        if (log)
            log->Log(level, "... and %d more errors", m_count - m_kept);
        fprintf(stderr, "... and %d more errors\n", m_count - m_kept);
    }
}

void CErrorList::Clear()
{
    CErrorListEntry* entry = m_first;
    while (entry) {
        CErrorListEntry* next = entry->next;
        delete[] entry->message;
        delete entry;
        entry = next;
    }
    m_first = nullptr;
    // Without this, m_last would still point into a freed entry and the next Add would write
    // there.
    m_last = &m_first;
    m_count = 0;
    m_kept = 0;
}
