#pragma once

// The error status that a host-selection reply reports ("errorstatus").
// Codes below HSP_FIRST_FAILURE still mean success: the reply's "status" is 1
// for them and 0 for the rest.
enum HspErrorStatus : int {
    // The request was served as asked.
    HSP_OK = 0,
    // The requested session ID names no session; a new session was made.
    HSP_NEW_SESSION = 1,
    // The named session always closes with its client or belongs to another
    // host service; a new session was made.
    HSP_NEW_TARGET = 2,
    // No host service answers to the "host" value.
    HSP_UNKNOWN_HOST_ADDRESS = 10,
    // Reserved; never sent.
    HSP_INVALID_HOST_ADDRESS = 11,
    // The host connection failed.
    HSP_CONNECTION_REJECTED = 12,
    // The named session is already taking another client.
    HSP_NO_HOST_RESPONSE = 13,
    // Reserved; never sent.
    HSP_NO_RESOURCES = 14,
    // "hspver" is above the highest version spoken.
    HSP_UNSUPPORTED_VERSION = 15,
    // A bad encryption value, nonce, check or sessionidmode.
    HSP_PROTOCOL_ERROR = 16,
    // The client's encryption check does not match the proxy service's password.
    HSP_ENCRYPTION_PASSWORD_FAILURE = 17,
    // Encryption was asked of a proxy service that has none (or cannot run it now).
    HSP_ENCRYPTION_NOT_AVAILABLE = 18,
    // The proxy service requires encryption and the request has none.
    HSP_ENCRYPTION_REQUIRED = 19,
    // A returning client reused the nonce of its previous connection.
    HSP_ENCRYPTION_ERROR = 20,
    // An SSH host service was asked for over a link that is neither TLS nor enciphered.
    HSP_SSH_OVER_CLEAR_CONNECTION = 21,
};

constexpr int HSP_FIRST_FAILURE = 10;
constexpr int HSP_LAST_ERROR_STATUS = 21;

inline bool HspStatusIsSuccess(int errorStatus)
{
    return errorStatus < HSP_FIRST_FAILURE;
}

// The text that log lines show for a code: "Ok", "New session", ...; codes 3
// to 9 have an empty text, codes outside 0 to 21 give "Undefined".
const char* HspErrorStatusText(int errorStatus);
