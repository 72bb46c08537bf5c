#pragma once
#include <cstddef>

// HTTP digest authentication (qop "auth", algorithm MD5) of the web server.

// The nine parameters of an "Authorization: Digest" value, each a pointer
// into the cut text or null when absent (qop is "" when absent).
struct DigestParams {
    const char* username = nullptr;
    const char* realm = nullptr;
    const char* nonce = nullptr;
    const char* uri = nullptr;
    const char* response = nullptr;
    const char* opaque = nullptr;
    const char* qop = "";
    const char* nc = nullptr;
    const char* cnonce = nullptr;
    // Parameters that were present, by name.
    int count = 0;
};

// At most this many name=value pairs are taken from one value.
inline constexpr int kMaxDigestParams = 45;

// Cuts the text in place into name=value pairs: pairs are separated by
// commas, with blanks and tabs skipped on both sides; a value in double
// quotes runs to the next double quote (a backslash before a double
// quote or a backslash takes that character as it is), an unquoted value to a comma or white space. The
// nine names are recognised in any case; a later pair of the same name wins.
void ParseDigestParams(char* text, DigestParams& params);

// out (33 characters) := hexadecimal MD5 of user ":" realm ":" password.
void DigestCalcHA1(const char* user, const char* realm, const char* password, char* out);
// out (33 characters) := the request digest: with qop, MD5 of HA1 ":" nonce
// ":" nc ":" cnonce ":" qop ":" HA2; without, MD5 of HA1 ":" nonce ":" HA2;
// HA2 is MD5 of method ":" uri.
void DigestCalcResponse(const char* ha1, const char* nonce, const char* nc, const char* cnonce, const char* qop,
                        const char* method, const char* uri, char* out);
