#pragma once

// The states of a proxy session, numbered as they are logged.
enum ProxySessionState : int {
    PSS_STEADY = 0,
    PSS_CONFIGURE = 1,
    PSS_LEGACY_CONNECT = 2,
    PSS_LEGACY_RECONNECT = 3,
    PSS_HS_WAIT_APP_REQUEST = 4,
    PSS_HS_COLDSTART = 5,
    PSS_HS_CONNECT = 6,
    PSS_HS_RECONNECT = 7,
    PSS_HS_RECONNECT2 = 8,
    PSS_HS_ERROR_RESPONSE = 9,
    PSS_HS_GOOD_RESPONSE = 10,
    PSS_HS_REJECT_CLIENT = 11,
    PSS_READY = 12,
    PSS_CLIENT_INACTIVE = 13,
    PSS_CLIENT_DEAD = 14,
    PSS_CLIENT_EOF = 15,
    PSS_HOST_DISCONNECT = 16,
    PSS_HOST_UNSOL_ABORT = 17,
    PSS_HOST_INACTIVE = 18,
    PSS_HOST_DEAD = 19,
    PSS_HOST_UI_PENDING = 20,
    PSS_TERMINATE_SESSION = 21,
    PSS_FLUSH_AGAIN = 22,
    PSS_END_FLUSH = 23,
    PSS_PROGRAM_SHUTDOWN = 24,
    PSS_DESTROY = 25,
};

constexpr int PSS_LAST_STATE = PSS_DESTROY;

// What a queued session job asks of the session.
enum ProxySessionDispatchType : int {
    PSDT_STATE = 0,
    PSDT_IO = 1,
    PSDT_KICKER = 2,
};

// Why a session is aborted from outside its own dispatch.
enum ProxySessionAbortReason : int {
    ABORT_INACTIVITY = 1,
    ABORT_USER_REQUEST = 2,
    ABORT_COLDSTART = 3,
    ABORT_PROGRAM_SHUTDOWN = 4,
};

// The name of a state as logged ("PSS_READY"); "*** Corrupted ***" outside 0 to 25.
const char* ProxySessionStateName(int state);
// "PSDT_STATE", "PSDT_IO", "PSDT_KICKER"; "*** Corrupted ***" for any other value.
const char* ProxySessionDispatchTypeName(int type);
