#pragma once

// The text that log messages print beside a Winsock error code; an empty
// text for a code the table does not know.
const char* WsaErrorText(int code);
