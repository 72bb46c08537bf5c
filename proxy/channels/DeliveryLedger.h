#pragma once
#include <cstdint>
#include <deque>

// Which of the plaintext a channel took for its peer has been handed to the
// socket. A channel that enciphers holds its peer's bytes as ciphertext, of
// which the plaintext cannot be read back; the ledger keeps, for each write
// still held, where its bytes lie in the held stream and how much plaintext
// they carry, so that the writer can tell when its own bytes left and keep
// them until then. Bytes in the held stream that no write noted (a reply, a
// handshake's records) carry none of the writer's plaintext.
class CDeliveryLedger {
public:
    // A write of `plain` plaintext bytes now held as the stream bytes
    // [start, end) (absolute offsets of everything the channel ever held).
    // bytewise: each plaintext byte is one held byte, so a part of the
    // write is delivered with its part of the stream; otherwise (records)
    // the write is delivered only when its last byte is.
    void Add(uint64_t start, uint64_t end, int plain, bool bytewise);
    // Plaintext that the socket took at once, without being held.
    void AddDirect(int plain) { m_direct += plain; }
    // The plaintext bytes delivered since the last call, now that the
    // stream is sent up to the offset `sent`.
    int TakeDelivered(uint64_t sent);
    // Plaintext taken and not delivered yet.
    int Undelivered() const;
    bool Empty() const { return m_entries.empty() && m_direct == 0; }

private:
    struct Entry {
        uint64_t start;
        uint64_t end;
        int plain;
        int counted;
        bool bytewise;
    };

    std::deque<Entry> m_entries;
    int m_direct = 0;
};
