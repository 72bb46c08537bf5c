/*
 * Turns progress in the held stream back into delivered plaintext. Add queues writes in stream
 * order, TakeDelivered settles them from the front, and an entry's counted field remembers what
 * was already reported.
 */
#include "proxy/channels/DeliveryLedger.h"

void CDeliveryLedger::Add(uint64_t start, uint64_t end, int plain, bool bytewise)
{
    if (plain <= 0)
        return;
    // A bytewise write holds exactly its plaintext's length.
    if (bytewise && end - start != static_cast<uint64_t>(plain))
        bytewise = false;
    m_entries.push_back(Entry{start, end, plain, 0, bytewise});
}

int CDeliveryLedger::TakeDelivered(uint64_t sent)
{
    int delivered = m_direct;
    m_direct = 0;
    while (!m_entries.empty()) {
        Entry& entry = m_entries.front();
        if (sent >= entry.end) {
            delivered += entry.plain - entry.counted;
            m_entries.pop_front();
            continue;
        }
        // An entry [100, 150) reports 20 bytes when sent is 120, then the remaining 30 once sent
        // reaches 150.
        if (entry.bytewise && sent > entry.start) {
            int now = static_cast<int>(sent - entry.start);
            delivered += now - entry.counted;
            entry.counted = now;
        }
        break;
    }
    return delivered;
}

int CDeliveryLedger::Undelivered() const
{
    int held = 0;
    for (const Entry& entry : m_entries)
        held += entry.plain - entry.counted;
    return held;
}
