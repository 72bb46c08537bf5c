/*
 * Maps a reply's error status to its log text through a table indexed by the code.
 */
#include "proxy/HspErrorStatus.h"

const char* HspErrorStatusText(int errorStatus)
{
    // The position is the code: seven empty strings fill 3 to 9 so that "Unknown host address"
    // lands on 10. A new code must extend both the table and HSP_LAST_ERROR_STATUS.
    static const char* const kTexts[HSP_LAST_ERROR_STATUS + 1] = {
        "Ok",
        "New session",
        "New target",
        "", "", "", "", "", "", "",
        "Unknown host address",
        "Invalid host address",
        "Connection rejected",
        "No host response",
        "No resources",
        "Unsupported HSP version",
        "HSP protocol error",
        "Encryption password failure",
        "Encryption not available",
        "Encryption required",
        "Encryption error",
        "SSH not allowed over a clear connection",
    };
    if (errorStatus < 0 || errorStatus > HSP_LAST_ERROR_STATUS)
        return "Undefined";
    return kTexts[errorStatus];
}
