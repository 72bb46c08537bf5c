#include "web/NonceTable.h"

#include <cstring>
#include <new>
#include <openssl/rand.h>

#include "web/HttpText.h"

namespace {

void CopyText(char* out, size_t size, const char* text)
{
    size_t length = text ? strnlen(text, size - 1) : 0;
    if (length > 0)
        memcpy(out, text, length);
    out[length] = '\0';
}

}  // namespace

CNonceTable::CNonceTable() : m_entries(new (std::nothrow) Entry[kCapacity]) {}

bool CNonceTable::Issue(char* nonce, int64_t now)
{
    unsigned char random[16];
    if (!m_entries || RAND_bytes(random, sizeof random) != 1)
        return false;
    char hex[2 * sizeof random + 1];
    HexEncode(hex, random, sizeof random);
    for (char* c = hex; *c; ++c)
        if (*c >= 'A' && *c <= 'F')
            *c = static_cast<char>(*c + 32);
    CSpinGuard guard(m_lock);
    DropOld(now);
    if (m_count == kCapacity) {
        // The oldest nonce makes room: entries are kept in the order they were issued.
        memmove(&m_entries[0], &m_entries[1], sizeof(Entry) * (kCapacity - 1));
        --m_count;
    }
    Entry& entry = m_entries[m_count++];
    CopyText(entry.nonce, sizeof entry.nonce, hex);
    entry.issued = now;
    entry.uses = 0;
    CopyText(nonce, kNonceSize, hex);
    return true;
}

CNonceTable::Check CNonceTable::Look(const char* nonce, int64_t now)
{
    CSpinGuard guard(m_lock);
    DropOld(now);
    return Classify(Find(nonce), now);
}

CNonceTable::Check CNonceTable::Consume(const char* nonce, const char* nc, const char* cnonce, int64_t now)
{
    CSpinGuard guard(m_lock);
    DropOld(now);
    Entry* entry = Find(nonce);
    Check check = Classify(entry, now);
    if (check != Check::Valid)
        return check;
    nc = nc ? nc : "";
    cnonce = cnonce ? cnonce : "";
    // A pair too long to be recorded could never be recognised again.
    if (strlen(nc) >= kNcSize || strlen(cnonce) >= kCnonceSize)
        return Check::Replayed;
    for (int i = 0; i < entry->uses; ++i)
        if (strcmp(entry->seen[i].nc, nc) == 0 && strcmp(entry->seen[i].cnonce, cnonce) == 0)
            return Check::Replayed;
    Use& use = entry->seen[entry->uses++];
    CopyText(use.nc, sizeof use.nc, nc);
    CopyText(use.cnonce, sizeof use.cnonce, cnonce);
    return Check::Valid;
}

int CNonceTable::Count()
{
    CSpinGuard guard(m_lock);
    return m_count;
}

void CNonceTable::Clear()
{
    CSpinGuard guard(m_lock);
    m_count = 0;
}

CNonceTable::Entry* CNonceTable::Find(const char* nonce)
{
    if (!nonce || !m_entries)
        return nullptr;
    for (int i = 0; i < m_count; ++i)
        if (strcmp(m_entries[i].nonce, nonce) == 0)
            return &m_entries[i];
    return nullptr;
}

CNonceTable::Check CNonceTable::Classify(const Entry* entry, int64_t now) const
{
    if (!entry)
        return Check::Unknown;
    if (now - entry->issued > kLifetimeSeconds || now < entry->issued || entry->uses >= kUsesPerNonce)
        return Check::Stale;
    return Check::Valid;
}

void CNonceTable::DropOld(int64_t now)
{
    int kept = 0;
    for (int i = 0; i < m_count; ++i) {
        if (now - m_entries[i].issued > 2 * kLifetimeSeconds)
            continue;
        if (kept != i)
            m_entries[kept] = m_entries[i];
        ++kept;
    }
    m_count = kept;
}
