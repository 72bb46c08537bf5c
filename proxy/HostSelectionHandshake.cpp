/*
 * Gathers one request frame from successive client reads, keeps a raw copy when asked, turns the
 * frame into a request and builds the reply from it. Begin clears everything, Feed takes reads
 * until the caller ends the frame with EndReading, then ParseRequest fills m_request, which
 * BuildResponse reads. The reader and the capture are released separately, so captured bytes
 * outlive parsing.
 */
#include "proxy/HostSelectionHandshake.h"

#include <cstring>

CHostSelectionHandshake::~CHostSelectionHandshake()
{
    m_reader.Release();
    DropCapture();
}

void CHostSelectionHandshake::Begin()
{
    m_reader.Reset();
    m_reading = false;
    DropCapture();
    m_request.Reset();
}

HspReadResult CHostSelectionHandshake::Feed(const unsigned char* data, size_t length, bool endOfFile,
                                            bool keepForCapture, IApplicationLog* log, const char* sessionName)
{
    // Feed does not clear the flag at the frame's end; until EndReading or Begin does, further
    // bytes join the same frame.
    if (!m_reading) {
        m_reader.Reset();
        m_captureLength = 0;
        m_reading = true;
    }
    // The frame is captured once, whole and with its secrets masked (a
    // field may be split between two reads), so its bytes are kept as they
    // come.
    if (keepForCapture && length > 0) {
        size_t needed = m_captureLength + length;
        if (needed <= CHspFrameReader::kCapacityLimit) {
            bool room = m_capture.Capacity() >= needed;
            if (!room)
                room = m_capture.Empty() ? m_capture.Allocate(CHspFrameReader::kCapacityLimit)
                                         : m_capture.Grow(CHspFrameReader::kCapacityLimit, m_captureLength);
            // Without room the bytes still go to the reader below, so a failed allocation costs
            // only the capture.
            if (room) {
                memcpy(m_capture.Data() + m_captureLength, data, length);
                m_captureLength = needed;
            }
        }
    }
    return m_reader.Feed(data, length, endOfFile, log, sessionName);
}

void CHostSelectionHandshake::DropCapture()
{
    m_capture.Release();
    m_captureLength = 0;
}

HspRequestOutcome CHostSelectionHandshake::ParseRequest(IHspProxyService& service, const HspSessionView& session)
{
    HspRequestOutcome outcome =
        ParseHspRequest(m_request, m_reader.GetFields(), m_reader.GetFieldCount(), m_reader.GetFlavour(), service,
                        session);
    // The parser takes the fields from the reader, so the release must come after it.
    m_reader.Release();
    return outcome;
}

int CHostSelectionHandshake::BuildResponse(const HspSessionView& session, const unsigned char* passwordDigest,
                                           const HspRandomIdSource& newRandomId, char* buffer, size_t capacity) const
{
    return ::BuildHspResponse(m_request, session, passwordDigest, newRandomId, buffer, capacity);
}
