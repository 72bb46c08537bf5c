#pragma once
#include <cstddef>

#include "proxy/HspChecksum.h"
#include "runtime/WipedBuffer.h"

class IApplicationLog;

// What feeding bytes to the frame reader came to.
enum class HspReadResult {
    // The frame is not complete yet: re-arm the client read.
    NeedMore,
    // A whole frame with a good checksum: its fields are ready.
    Complete,
    // The following end the session without a reply.
    EndOfFile,
    TooLarge,
    Unidentified,
    Truncated,
    // The length field declares nothing: no leading digit, or only zeros.
    ZeroLength,
    BadChecksum,
    NoMemory,
};

// Collects the bytes of one host-selection request frame as they arrive,
// checks its magic, length and checksum, and splits its body into fields.
// Its buffer may hold passwords, so it is wiped whenever it is freed. The
// frame's flavour is kept after the buffer is gone, for the reply.
class CHspFrameReader {
public:
    static constexpr size_t kInitialCapacity = 2048;
    // The buffer never grows beyond this, so no frame of more than
    // kCapacityLimit - 1 bytes is taken.
    static constexpr size_t kCapacityLimit = 50000;
    // Magic, six length digits and the 32-digit checksum.
    static constexpr size_t kHeaderSize = 42;
    static constexpr size_t kLengthOffset = 4;
    static constexpr size_t kLengthDigits = 6;
    static constexpr size_t kChecksumOffset = 10;
    static constexpr size_t kChecksumDigits = 32;
    static constexpr int kMaxFields = 99;

    CHspFrameReader() = default;
    CHspFrameReader(const CHspFrameReader&) = delete;
    CHspFrameReader& operator=(const CHspFrameReader&) = delete;

    // Drops any partial frame and waits for a new one.
    void Reset();
    // Takes the bytes of one completed client read (endOfFile: the read
    // reported the end of the stream) and says what they came to. Framing
    // errors are logged at ERROR through the log (when not null) with the
    // session name in front; the buffer is then already freed.
    HspReadResult Feed(const unsigned char* data, size_t length, bool endOfFile, IApplicationLog* log,
                       const char* sessionName);
    // Wipes and frees the buffer; the fields become invalid.
    void Release();

    HspFlavour GetFlavour() const { return m_flavour; }
    // After Complete, until Release or Reset: the body's fields, in place in
    // the buffer (empty fields kept, those beyond kMaxFields dropped).
    char** GetFields() { return m_fields; }
    int GetFieldCount() const { return m_fieldCount; }
    // Bytes held and the frame length declared (0 until known); for tests and traces.
    size_t GetReceived() const { return m_received; }
    size_t GetDeclaredLength() const { return m_declaredLength; }

private:
    bool Append(const unsigned char* data, size_t length, HspReadResult* failure);
    HspReadResult ReadHeader(IApplicationLog* log, const char* sessionName);
    HspReadResult CheckFrame(IApplicationLog* log, const char* sessionName);
    HspReadResult Fail(HspReadResult result, IApplicationLog* log, const char* sessionName, const char* format);

    CWipedBuffer m_buffer;
    size_t m_received = 0;
    size_t m_declaredLength = 0;
    HspFlavour m_flavour = HspFlavour::Md5;
    char* m_fields[kMaxFields + 1] = {};
    int m_fieldCount = 0;
};
