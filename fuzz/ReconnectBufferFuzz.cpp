// libFuzzer target: host output chunks of any content recorded in a
// reconnect buffer of any small size; what a returning client is replayed
// must be the newest part of what was recorded, Telnet negotiation removed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "proxy/ProxyMessage.h"
#include "proxy/ReconnectBuffer.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned char kIac = 0xFF;
constexpr unsigned char kSb = 0xFA;
constexpr unsigned char kSe = 0xF0;
constexpr unsigned char kEscape = 0xED;

// The bytes of a chunk that a non-SSH host's record keeps: leading option
// negotiations (IAC WILL/WONT/DO/DONT x) and complete subnegotiations
// (IAC SB ... IAC SE) are dropped while at least three bytes remain; a
// subnegotiation that does not end within the chunk drops the whole chunk.
Bytes TelnetFiltered(const Bytes& chunk)
{
    size_t at = 0;
    while (chunk.size() - at >= 3 && chunk[at] == kIac) {
        unsigned char command = chunk[at + 1];
        if (command == kSb) {
            size_t end = at + 2;
            while (end + 1 < chunk.size() && !(chunk[end] == kIac && chunk[end + 1] == kSe))
                ++end;
            if (end + 1 >= chunk.size())
                return {};
            at = end + 2;
        } else if (command >= 0xFB && command <= 0xFE) {
            at += 3;
        } else {
            break;
        }
    }
    return Bytes(chunk.begin() + static_cast<std::ptrdiff_t>(at), chunk.end());
}

// One record as the ring stores it: where it begins in the encoded stream
// and its bytes.
struct Record {
    size_t encodedStart;
    Bytes data;
};

bool IsSuffix(const Bytes& tail, const Bytes& whole)
{
    return tail.size() <= whole.size() && std::equal(tail.begin(), tail.end(), whole.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The first two bytes choose the ring's size (1 to 1024); every chunk
    // then starts with a byte that gives its length and the SSH flag.
    int ringSize = 1 + ((data[0] << 8 | data[1]) & 0x3FF);
    CReconnectBuffer buffer(ringSize);
    FUZZ_CHECK(buffer.IsValid());
    std::vector<Record> records;
    Bytes stream;
    size_t encoded = 0;
    for (size_t at = 2; at < size;) {
        size_t length = std::min<size_t>(data[at] & 0x7F, size - at - 1);
        bool ssh = (data[at] & 0x80) != 0;
        Bytes chunk(data + at + 1, data + at + 1 + length);
        at += 1 + length;
        buffer.Add(chunk.data(), static_cast<int>(chunk.size()), ssh);
        Bytes kept = ssh ? chunk : TelnetFiltered(chunk);
        if (kept.empty())
            continue;
        records.push_back({encoded, kept});
        encoded += 2 + kept.size() + static_cast<size_t>(std::count(kept.begin(), kept.end(), kEscape));
        stream.insert(stream.end(), kept.begin(), kept.end());
    }

    FUZZ_CHECK(buffer.HasData() == !records.empty());
    FUZZ_CHECK(buffer.IsWrapped() == (encoded >= static_cast<size_t>(ringSize)));
    int capacity = buffer.GetExtractCapacity();
    FUZZ_CHECK(capacity == static_cast<int>(std::min(encoded, static_cast<size_t>(ringSize))));
    Bytes output(static_cast<size_t>(capacity) + 1);
    int produced = -1;
    if (capacity > 0) {
        FUZZ_CHECK(buffer.Extract(output.data(), capacity - 1, &produced) == 0 && produced == 0);
    }
    int extracted = buffer.Extract(output.data(), capacity, &produced);
    FUZZ_CHECK(produced >= 0 && produced <= capacity);
    FUZZ_CHECK(extracted == (produced > 0 ? 1 : 0));
    output.resize(static_cast<size_t>(produced));
    FUZZ_CHECK(IsSuffix(output, stream));

    // Nothing lost while the ring has not wrapped; once it has, every record
    // whose mark is still in the ring is replayed whole.
    if (encoded <= static_cast<size_t>(ringSize)) {
        FUZZ_CHECK(output == stream);
    } else {
        size_t oldestKept = encoded - static_cast<size_t>(ringSize);
        size_t whole = 0;
        for (const Record& record : records)
            if (record.encodedStart >= oldestKept)
                whole += record.data.size();
        FUZZ_CHECK(output.size() >= whole);
    }

    // A second extraction gives the same bytes, also when appended behind a message's bytes.
    CProxyMessage message(8);
    memcpy(message.GetBuffer(), "prefix", 6);
    message.Advance(6);
    int appended = buffer.Extract(message);
    FUZZ_CHECK(appended == (produced > 0 ? 1 : 0));
    FUZZ_CHECK(memcmp(message.GetBuffer(), "prefix", 6) == 0);
    FUZZ_CHECK(message.GetLength() == 6 + (appended ? produced : 0));
    FUZZ_CHECK(memcmp(message.GetBuffer() + 6, output.data(), output.size()) == 0);
    return 0;
}
