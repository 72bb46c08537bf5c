#pragma once
#include <atomic>
#include <memory>

#include "runtime/CaptureDump.h"
#include "runtime/Thread.h"

class IApplicationLog;
struct CaptureRequest;
struct CaptureState;

// The capture thread ("Capturing"): producers copy the bytes that pass through
// the proxy into request blocks and queue them; this thread alone formats them
// as time-stamped hex dumps and writes them in batches to the capture file
// (CR LF line ends, mode 0600).
class CCapturing : public CThread {
public:
    static constexpr char kThreadName[] = "Capturing";
    static constexpr int kQueueSlots = 16384;
    static constexpr int kQueueWaitMs = 4900;
    static constexpr int kFileNameSize = 1024;
    static constexpr int kWriteBufferSize = 65536;
    static constexpr int kInitialRequests = 512;
    static constexpr int kBatchSize = 200;
    static constexpr int kBytesPerLine = kCaptureBytesPerLine;

    // A file name that does not fit kFileNameSize is refused (every open then
    // fails) rather than cut, so that no other file is written or deleted.
    CCapturing(IApplicationLog* application, const char* fileName);
    ~CCapturing() override;

    void Run() override;
    // Logs the statistics line and queues the stop request, unless stopping.
    void Stop() override;

    // Records the bytes with the header "<tag> <<== from (n bytes)" when a from
    // address is given, else "<tag> ==>> to (n bytes)".
    void CaptureData(const char* tag, const void* data, int length, const char* fromAddress, const char* toAddress);
    // Records bytes relayed from one link to another with the header
    // "<tag>fromName/fromPeer ==>> toName/toPeer (n bytes)"; null texts are empty.
    void CaptureBetween(const char* tag, const char* fromName, const char* fromPeer, const char* toName,
                        const char* toPeer, const void* data, int length, int ebcdic);

    // Queues clear (when asked) and open.
    void StartCapture(int clear);
    // Queues close and clear (when asked).
    void StopCapture(int clear);
    void RequestClear();

    const char* GetFileName() const;

private:
    bool BeginRecord(const void* data, int* length, char* stamp) const;
    void PostRequest(int type, int ebcdic, const char* header, int headerLength, const void* data, int dataLength);

    void HandleRequest(const CaptureRequest* request);
    void AppendRecord(const CaptureRequest* request);
    void Append(const char* text, int length);
    void Flush();
    void OpenFile();
    void CloseFile();
    void ClearFile();

    void Report(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Set by the capture thread when it takes the stop request.
    std::atomic<bool> m_stopping{false};
    std::unique_ptr<CaptureState> m_state;
    IApplicationLog* m_application;
};
