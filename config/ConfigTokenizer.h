#pragma once
#include <cstddef>

// The configuration language's tokens: keywords, values, commas and the end of
// the text, with comments removed. Tokens are copied into the caller's record;
// the tokenizer never allocates and reports nothing itself: problems in the
// text come back as the error types below, each with the line it was found on.

// Keyword indexes: the position of each keyword in the keyword table.
enum ConfigKeyword {
    CFG_KEYWORD_CAPTURE = 0,
    CFG_KEYWORD_CLEAR = 1,
    CFG_KEYWORD_CODESET = 2,
    CFG_KEYWORD_CONNECT = 3,
    CFG_KEYWORD_ENCRYPTION = 4,
    CFG_KEYWORD_HOSTSERVICE = 5,
    CFG_KEYWORD_HTTPSERVER = 6,
    CFG_KEYWORD_INCLUDE = 7,
    CFG_KEYWORD_LISTEN = 8,
    CFG_KEYWORD_LOGLEVEL = 9,
    CFG_KEYWORD_POOL_SIZE = 10,
    CFG_KEYWORD_PROXYSERVICE = 11,
    CFG_KEYWORD_RECONNECT_BUFFER = 12,
    CFG_KEYWORD_RECONNECT_STRING = 13,
    CFG_KEYWORD_RESTART = 14,
    CFG_KEYWORD_SERVER = 15,
    CFG_KEYWORD_SSH = 16,
    CFG_KEYWORD_SSH_VERIFY = 17,
    CFG_KEYWORD_SSL = 18,
    CFG_KEYWORD_STATIONID_TEMPLATE = 19,
    CFG_KEYWORD_STATIONID_BUFFERLENGTH = 20,
    CFG_KEYWORD_TABLE = 21,
    CFG_KEYWORD_TESTMODE = 22,
    CFG_KEYWORD_TIMEOUT = 23,
    CFG_KEYWORD_TRANSLATE_FROMHOST = 24,
    CFG_KEYWORD_TRANSLATE_TOHOST = 25,
    CFG_KEYWORD_UNDELIVERABLE = 26,
    CFG_KEYWORD_COUNT = 27,
};

// Token types besides the keyword indexes 0..26.
enum ConfigTokenType {
    CFG_TOKEN_END = 27,
    CFG_TOKEN_VALUE = 28,
    CFG_TOKEN_END_IN_COMMENT = 29,
    CFG_TOKEN_COMMA = 30,
    // Errors in the text. The scanner goes on after each of them, so the
    // caller can report it and read on.
    CFG_TOKEN_NUL_BYTE = 31,
    CFG_TOKEN_STRAY_COMMENT_END = 32,
    CFG_TOKEN_UNCLOSED_QUOTE = 33,
    CFG_TOKEN_TOO_LONG = 34,
};

// Keywords added after the table above; their types follow the token types,
// so that the numbers above stay as they are.
enum ConfigExtraKeyword {
    CFG_KEYWORD_WRITETIMEOUT = 35,
    CFG_KEYWORD_SENDBUFFER = 36,
};

struct ConfigToken {
    static constexpr size_t kMaxLength = 1023;

    char text[kMaxLength + 1] = {};
    int type = CFG_TOKEN_END;
    // The line on which the token began; for CFG_TOKEN_END_IN_COMMENT the line
    // of the comment opener that was never closed.
    int line = 1;
};

struct ConfigScanner {
    // Scans text[0 .. length); a NUL byte inside that range is an error.
    ConfigScanner(const char* text, size_t length) : text(text), length(length) {}
    // Scans a NUL-terminated text.
    explicit ConfigScanner(const char* text);

    size_t position = 0;
    // Raised by one for every line feed passed, inside quotes too.
    int line = 1;
    const char* text;
    ConfigToken* pushedBack = nullptr;
    size_t length;
    // Comment state, kept across calls so that scanning resumes inside a
    // comment after an error token reported from within it.
    int commentDepth = 0;
    int commentLine = 0;
    bool inLineComment = false;
};

// Fills the token and returns its type (also stored in the token).
int NextConfigToken(ConfigScanner& scanner, ConfigToken& token);

// The next NextConfigToken call gives this token again (text, type and line).
// The token record must live until then.
void PushBackConfigToken(ConfigToken& token, ConfigScanner& scanner);

// The keyword index of a word, ignoring case; 13 for "reconnect"; the type of
// a later keyword (CFG_KEYWORD_WRITETIMEOUT, CFG_KEYWORD_SENDBUFFER); else -1.
int LookupConfigKeyword(const char* text);

// True for every keyword type, the table's and the later ones.
bool IsConfigKeyword(int type);

// True for the error types, which the caller reports with the token's line.
bool IsConfigTokenError(int type);

// The message for an error type ("Error: ..."), or null for any other type.
// No message shows the token's text, which may be a password.
const char* ConfigTokenErrorText(int type);

// 1 for "YES", "ON", "TRUE" or "1"; 0 for "NO", "OFF", "FALSE" or "0"; -1 for
// anything else. Letters compare ignoring case.
int ParseBooleanValue(const char* text);

// A decimal number followed by an optional unit letter (d, h, m or s, in
// either case; none means minutes) as seconds; -1 for a text without a leading
// number, another unit, a negative number or one that does not fit 32 bits.
int ParseDurationValue(const char* text);

// A decimal number of bytes followed by an optional unit letter (k for KiB,
// m for MiB, in either case) as bytes; -1 for a text without a leading
// number, another unit, a negative number or one that does not fit 32 bits.
int ParseByteCountValue(const char* text);

// "%d days, %d hrs, %d mins, %d secs" cut to the size; returns the buffer.
char* FormatDuration(int seconds, char* buffer, size_t size);
