#pragma once
#include <cstddef>

class CApplication;
class CProxyMessage;

// Takes the station ID out of a session's first long enough host chunk by
// matching the host service's template against it; the station ID stays
// empty when nothing matches. The matcher over PCRE is not part of this
// build yet: for now this finds nothing and leaves the station ID empty.
void MatchStationIdTemplate(CApplication* application, const char* sessionName, const char* templateText,
                            const CProxyMessage& message, int codeSet, char* stationId, size_t stationIdSize);
