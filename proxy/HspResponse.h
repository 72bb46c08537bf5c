#pragma once
#include <cstddef>
#include <functional>

#include "proxy/HspRequestParser.h"

struct HspRequest;

// The program version that replies report ("quillarchversion").
extern const char kHspProgramVersion[];

// Fills output (at least 33 characters) with a new random session ID of 32
// lower-case hex digits; 0 when none can be made. The running program gives
// IProxyHost::GenerateRandomId.
using HspRandomIdSource = std::function<int(char* output)>;

// Builds the reply to the request into buffer: "hspver;2;status;S;sessionid;
// ID;errorstatus;E;quillarchversion;V", behind a header of the request's
// flavour with the body's length and checksum. A successful encrypted request
// gets the server nonce and check appended and its session ID enciphered (a
// new random ID first when its sessionidmode is 0; session.sessionId is then
// replaced). Returns the frame length, or 0 when the frame does not fit the
// capacity or cannot be built (no random ID, no field cipher).
int BuildHspResponse(const HspRequest& request, const HspSessionView& session, const unsigned char* passwordDigest,
                     const HspRandomIdSource& newRandomId, char* buffer, size_t capacity);
