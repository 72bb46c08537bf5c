#include "proxy/StationIdTemplate.h"

#include <algorithm>
#include <cstring>

#include "proxy/HostService.h"
#include "runtime/ApplicationLog.h"
#include "runtime/EbcdicTables.h"
#include "runtime/LogLevel.h"
#include "runtime/Regex.h"

namespace {

// Offset pairs asked of the match: the whole match and the first group.
constexpr int kStationIdPairs = 2;
// The session's station-ID field.
constexpr size_t kStationIdFieldSize = 64;

}  // namespace

void ApplyStationIdTemplate(IApplicationLog* log, const char* sessionName, const char* templateText,
                            const char* data, int length, int codeSet, char* stationId, size_t stationIdSize)
{
    if (!templateText || !data || length <= 0 || !stationId || stationIdSize < 2)
        return;
    char subject[kStationIdSubjectSize];
    int count = length - 1 < kStationIdSubjectSize - 1 ? length - 1 : kStationIdSubjectSize - 1;
    memcpy(subject, data, static_cast<size_t>(count));
    subject[count] = '\0';
    if (codeSet == CODESET_EBCDIC) {
        EbcdicToAscii(subject, count);
        FilterAsciiPrintable(subject, count);
    }

    CRegex regex;
    // The application keeps no character tables of its own: PCRE's built-in ones apply.
    if (regex.Compile(templateText, 0, nullptr) != 0) {
        if (log)
            log->Log(LOG_ERROR, "%s: Station ID template compilation failed (%s)", sessionName ? sessionName : "",
                     templateText);
        return;
    }
    if (regex.Exec(subject, 0, kStationIdPairs) != 0 || regex.GetMatchCount() <= 1)
        return;
    size_t field = std::min(stationIdSize, kStationIdFieldSize);
    regex.GetSubstring(subject, 1, stationId, static_cast<int>(std::min<size_t>(field, kStationIdMaxLength + 1)));
    stationId[field - 1] = '\0';
    if (log && log->CurrentLogLevel() >= LOG_DEBUG) {
        // The host chose these bytes: control characters are shown as '?' so
        // that they cannot forge lines of the log.
        char shown[kStationIdFieldSize];
        size_t i = 0;
        for (; stationId[i] != '\0' && i + 1 < sizeof shown; ++i) {
            unsigned char c = static_cast<unsigned char>(stationId[i]);
            shown[i] = c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
        }
        shown[i] = '\0';
        log->Log(LOG_DEBUG, "%s: Station ID '%s' taken from host output", sessionName ? sessionName : "", shown);
    }
}
