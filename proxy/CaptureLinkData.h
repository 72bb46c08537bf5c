#pragma once

class CProxyMessage;
class CSessionLink;
class IProxyHost;

// Records bytes that pass from one link of a session to the other in the
// capture file, headed by both links' names and peer addresses (an absent
// link gives empty texts). The caller has checked that the client's address
// is selected for capture.
void CaptureLinkData(IProxyHost* application, const char* tag, const CSessionLink* from, const CSessionLink* to,
                     const char* data, int length, int ebcdic);
void CaptureLinkData(IProxyHost* application, const char* tag, const CSessionLink* from, const CSessionLink* to,
                     const CProxyMessage& message, int ebcdic);

// Records a host-selection frame (or what arrived of one) masked by
// MaskHspFrame, so that no credential and no session ID reaches the capture
// file; the checksum of a frame that had a value masked is masked as well.
void CaptureHspFrame(IProxyHost* application, const char* tag, const CSessionLink* from, const CSessionLink* to,
                     const char* frame, int length);
