#pragma once
#include <cstdint>

// What the capture thread is asked to do with one request block.
enum CaptureRequestType {
    CAPTURE_RECORD = 0,
    CAPTURE_STOP = 1,
    CAPTURE_OPEN = 2,
    CAPTURE_CLOSE = 3,
    CAPTURE_CLEAR = 4,
};

// One request to the capture thread. Blocks come from the capture object's
// record pool and cycle between its free list and the queue.
struct CaptureRequest {
    // Identifies a request block among the items taken from the queue.
    static constexpr uint32_t kMarker = 0x54504143;
    // The header text and its terminator.
    static constexpr int kHeaderCapacity = 128;

    CaptureRequest() = default;
    CaptureRequest(const CaptureRequest&) = delete;
    CaptureRequest& operator=(const CaptureRequest&) = delete;

    // Frees the data copy and empties the block for its next request.
    void Reset()
    {
        delete[] data;
        data = nullptr;
        dataLength = 0;
        headerLength = 0;
        header[0] = '\0';
        type = CAPTURE_RECORD;
        ebcdic = 0;
    }

    uint32_t marker = kMarker;
    CaptureRequest* next = nullptr;
    int type = CAPTURE_RECORD;
    // Set when the dump's text column reads the bytes as EBCDIC.
    int ebcdic = 0;
    int headerLength = 0;
    char header[kHeaderCapacity] = {};
    int dataLength = 0;
    // A heap copy of the recorded bytes, or null.
    unsigned char* data = nullptr;
};
