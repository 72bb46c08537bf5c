/*
 * Turns a session's numeric state or dispatch type into constant text for the log, giving a marker
 * text for a number outside the enum's range.
 */
#include "proxy/ProxySessionState.h"

namespace {

constexpr const char* kCorrupted = "*** Corrupted ***";

// Indexed directly by the state value, so the order must follow ProxySessionState: entry 12 is
// "PSS_READY". If PSS_LAST_STATE grows without a name added here, the new slot is a null pointer.
constexpr const char* kStateNames[PSS_LAST_STATE + 1] = {
    "PSS_STEADY",
    "PSS_CONFIGURE",
    "PSS_LEGACY_CONNECT",
    "PSS_LEGACY_RECONNECT",
    "PSS_HS_WAIT_APP_REQUEST",
    "PSS_HS_COLDSTART",
    "PSS_HS_CONNECT",
    "PSS_HS_RECONNECT",
    "PSS_HS_RECONNECT2",
    "PSS_HS_ERROR_RESPONSE",
    "PSS_HS_GOOD_RESPONSE",
    "PSS_HS_REJECT_CLIENT",
    "PSS_READY",
    "PSS_CLIENT_INACTIVE",
    "PSS_CLIENT_DEAD",
    "PSS_CLIENT_EOF",
    "PSS_HOST_DISCONNECT",
    "PSS_HOST_UNSOL_ABORT",
    "PSS_HOST_INACTIVE",
    "PSS_HOST_DEAD",
    "PSS_HOST_UI_PENDING",
    "PSS_TERMINATE_SESSION",
    "PSS_FLUSH_AGAIN",
    "PSS_END_FLUSH",
    "PSS_PROGRAM_SHUTDOWN",
    "PSS_DESTROY",
};

// Same rule as above; a new type also needs the upper bound in ProxySessionDispatchTypeName moved.
constexpr const char* kDispatchTypeNames[] = {"PSDT_STATE", "PSDT_IO", "PSDT_KICKER"};

}  // namespace

const char* ProxySessionStateName(int state)
{
    return state >= 0 && state <= PSS_LAST_STATE ? kStateNames[state] : kCorrupted;
}

const char* ProxySessionDispatchTypeName(int type)
{
    return type >= PSDT_STATE && type <= PSDT_KICKER ? kDispatchTypeNames[type] : kCorrupted;
}
