#pragma once
#include <cstddef>

class IApplicationLog;

// The bytes of the examined host read that the template is matched against,
// with room for the terminator.
constexpr int kStationIdSubjectSize = 1024;
// Characters of the matched group that the station ID keeps.
constexpr int kStationIdMaxLength = 62;

// Matches a host service's station-ID template (a PCRE pattern whose first
// group is the station ID) against the first length - 1 bytes of a host read
// (at most 1023): EBCDIC output (codeSet CODESET_EBCDIC) is matched as ASCII
// with unprintable bytes turned into blanks, ASCII output as it is (a zero
// byte ends it). When the first group took part in the match, its first 62
// characters become the station ID; otherwise the station ID is left alone.
// A template that does not compile is logged at ERROR with the session name;
// a station ID that was taken is logged at DEBUG.
// The caller examines one read per session and forgets the template after it.
void ApplyStationIdTemplate(IApplicationLog* log, const char* sessionName, const char* templateText,
                            const char* data, int length, int codeSet, char* stationId, size_t stationIdSize);
