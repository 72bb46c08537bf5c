#pragma once

class CApplication;
class CProxyMessage;
class CSessionLink;

// Records bytes that pass from one link of a session to the other in the
// capture file, headed by both links' names and peer addresses (an absent
// link gives empty texts). The caller has checked that the client's address
// is selected for capture.
void CaptureLinkData(CApplication* application, const char* tag, const CSessionLink* from, const CSessionLink* to,
                     const char* data, int length, int ebcdic);
void CaptureLinkData(CApplication* application, const char* tag, const CSessionLink* from, const CSessionLink* to,
                     const CProxyMessage& message, int ebcdic);

// Records a host-selection frame (or what arrived of one) with the values of
// its secret fields (sessionid, sshusername, sshpassword, sshkey,
// encryptioncheck) replaced by '*', so that no credential and no session ID
// reaches the capture file.
void CaptureHspFrame(CApplication* application, const char* tag, const CSessionLink* from, const CSessionLink* to,
                     const char* frame, int length);

// Masks the secret values of a frame's fields in place; bytes before the
// body (the 42-byte header) are left alone. A value cut short at the end of
// the bytes is masked as far as it goes.
void MaskHspSecrets(char* frame, int length);
