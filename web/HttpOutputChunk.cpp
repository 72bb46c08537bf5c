/*
 * Builds the pieces of an answer and links them in sending order. A piece owns its bytes and the
 * list owns its pieces; prevNext points at the field that points at the piece, either m_first or a
 * neighbour's next. Append, Prepend and Unlink keep that true, and keep m_last at the final null
 * next.
 */
#include "web/HttpOutputChunk.h"

#include <cstdlib>
#include <cstring>

bool HttpOutputChunk::Allocate(size_t size)
{
    FreeData();
    // malloc(0) may return null, which would look like a failure.
    data = static_cast<char*>(malloc(size > 0 ? size : 1));
    if (!data)
        return false;
    capacity = size;
    return true;
}

bool HttpOutputChunk::Assign(const char* bytes, size_t count, int flag)
{
    // Allocate frees the old data first, so bytes must not point into it.
    if (!Allocate(count + 1))
        return false;
    if (count > 0)
        memcpy(data, bytes, count);
    data[count] = '\0';
    length = count;
    textFlag = flag;
    return true;
}

void HttpOutputChunk::FreeData()
{
    free(data);
    data = nullptr;
    capacity = 0;
    length = 0;
}

void HttpOutputList::Append(HttpOutputChunk* piece)
{
    piece->next = nullptr;
    piece->prevNext = m_last;
    *m_last = piece;
    m_last = &piece->next;
}

void HttpOutputList::Prepend(HttpOutputChunk* piece)
{
    piece->next = m_first;
    piece->prevNext = &m_first;
    if (m_first)
        m_first->prevNext = &piece->next;
    else
        m_last = &piece->next;
    m_first = piece;
}

HttpOutputChunk* HttpOutputList::Unlink(HttpOutputChunk* piece)
{
    // Without a successor m_last steps back, to &m_first when the list becomes empty.
    if (piece->next)
        piece->next->prevNext = piece->prevNext;
    else
        m_last = piece->prevNext;
    *piece->prevNext = piece->next;
    piece->next = nullptr;
    piece->prevNext = nullptr;
    return piece;
}

void HttpOutputList::Free()
{
    while (m_first)
        delete Unlink(m_first);
}

size_t HttpOutputList::LengthAfterFirst() const
{
    size_t total = 0;
    for (const HttpOutputChunk* piece = m_first ? m_first->next : nullptr; piece; piece = piece->next)
        total += piece->length;
    return total;
}
