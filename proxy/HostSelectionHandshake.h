#pragma once
#include <cstddef>

#include "proxy/HspFrameReader.h"
#include "proxy/HspRequest.h"
#include "proxy/HspRequestParser.h"
#include "proxy/HspResponse.h"
#include "runtime/WipedBuffer.h"

class IApplicationLog;

// The host-selection handshake of one client connection: the reader of the
// request frame, the request as parsed, and the frame's bytes kept for
// capture. A session takes one when it starts waiting for a request and
// lets it go once the reply is sent; a client that comes back hands its
// handshake to the older session, which replies with it. It holds
// credentials, which are wiped whenever they are dropped.
class CHostSelectionHandshake {
public:
    CHostSelectionHandshake() = default;
    ~CHostSelectionHandshake();
    CHostSelectionHandshake(const CHostSelectionHandshake&) = delete;
    CHostSelectionHandshake& operator=(const CHostSelectionHandshake&) = delete;

    // Back to waiting for a first request byte, dropping what any earlier
    // request left.
    void Begin();
    // Takes the bytes of one completed client read (endOfFile: the read
    // reported the end of the stream); keepForCapture keeps them as well
    // for capturing the frame whole. Framing errors are logged as the frame
    // reader logs them.
    HspReadResult Feed(const unsigned char* data, size_t length, bool endOfFile, bool keepForCapture,
                       IApplicationLog* log, const char* sessionName);
    // True between the first byte fed and the frame's end.
    bool IsReading() const { return m_reading; }
    // The frame ended (whole or not): the next Feed starts a new one.
    void EndReading() { m_reading = false; }

    // The frame's bytes kept for capture (none unless asked for).
    const unsigned char* CapturedBytes() const { return m_capture.Data(); }
    size_t CapturedLength() const { return m_captureLength; }
    void DropCapture();

    // After a Complete frame: parses its fields into the request and frees
    // the frame's buffer.
    HspRequestOutcome ParseRequest(IHspProxyService& service, const HspSessionView& session);
    // The reply to the request, in the request's flavour: its length, or 0.
    int BuildResponse(const HspSessionView& session, const unsigned char* passwordDigest,
                      const HspRandomIdSource& newRandomId, char* buffer, size_t capacity) const;

    HspRequest& Request() { return m_request; }
    const HspRequest& Request() const { return m_request; }

private:
    CHspFrameReader m_reader;
    bool m_reading = false;
    CWipedBuffer m_capture;
    size_t m_captureLength = 0;
    HspRequest m_request;
};
