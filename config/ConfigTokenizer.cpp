#include "config/ConfigTokenizer.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <strings.h>

namespace {

const char* const kKeywords[CFG_KEYWORD_COUNT] = {
    "capture", "clear", "codeset", "connect", "encryption", "hostservice", "httpserver",
    "include", "listen", "loglevel", "pool-size", "proxyservice", "reconnect-buffer",
    "reconnect-string", "restart", "server", "ssh", "ssh-verify", "ssl",
    "stationid-template", "stationid-bufferlength", "table", "testmode", "timeout",
    "translate-fromhost", "translate-tohost", "undeliverable",
};
// Words outside the indexed table: an alias and the later keywords.
struct ExtraKeyword {
    const char* text;
    int type;
};
const ExtraKeyword kExtraKeywords[] = {
    {"reconnect", CFG_KEYWORD_RECONNECT_STRING},
    {"writetimeout", CFG_KEYWORD_WRITETIMEOUT},
    {"sendbuffer", CFG_KEYWORD_SENDBUFFER},
};

const char kNulByteText[] = "Error: Invalid NUL byte in configuration data";
const char kStrayCommentEndText[] = "Error: Comment end '*/' without an open comment";
const char kUnclosedQuoteText[] = "Error: Unclosed quote in configuration data";
const char kTooLongText[] = "Error: Configuration token longer than 1023 characters";

enum class Scan { Token, End, NulByte };

// What the raw reader learnt about a token besides the text it could keep.
struct RawToken {
    size_t length = 0;  // the whole length, also past what the record holds
    char last[2] = {};  // the last two characters, for the "*/" end of a long comment
    bool endedByLineFeed = false;
    bool unclosedQuote = false;
};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool StartsWith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

void Store(ConfigToken& token, RawToken& raw, char c)
{
    if (raw.length < ConfigToken::kMaxLength)
        token.text[raw.length] = c;
    ++raw.length;
    raw.last[0] = raw.last[1];
    raw.last[1] = c;
}

// Skips the rest of a line comment, up to and including its line feed.
Scan SkipLineComment(ConfigScanner& s)
{
    while (s.position < s.length) {
        char c = s.text[s.position++];
        if (c == '\0')
            return Scan::NulByte;
        if (c == '\n') {
            ++s.line;
            s.inLineComment = false;
            return Scan::Token;
        }
    }
    return Scan::End;
}

// Skips separators and reads one token as it stands in the text. A NUL byte
// ends a token in progress without being consumed, so it is reported by the
// next call with its own line.
Scan ReadRawToken(ConfigScanner& s, ConfigToken& token, RawToken& raw)
{
    token.line = s.line;
    if (s.inLineComment) {
        Scan skipped = SkipLineComment(s);
        if (skipped != Scan::Token)
            return skipped;
    }
    for (; s.position < s.length; ++s.position) {
        char c = s.text[s.position];
        token.line = s.line;
        if (c == '\0') {
            ++s.position;
            return Scan::NulByte;
        }
        if (c == ',') {
            ++s.position;
            Store(token, raw, c);
            return Scan::Token;
        }
        if (c == '\n')
            ++s.line;
        else if (!IsBlank(c))
            break;
    }
    if (s.position >= s.length)
        return Scan::End;

    bool quoted = false;
    while (s.position < s.length) {
        char c = s.text[s.position];
        if (c == '\0' || (!quoted && c == ','))
            break;
        ++s.position;
        if (!quoted && IsBlank(c)) {
            if (c == '\n') {
                ++s.line;
                raw.endedByLineFeed = true;
            }
            return Scan::Token;
        }
        Store(token, raw, c);
        if (c == '\n')
            ++s.line;
        if (c == '"') {
            if (quoted)
                return Scan::Token;
            quoted = true;
        }
    }
    raw.unclosedQuote = quoted;
    return Scan::Token;
}

// Applies the comment rules to a complete token; true when the token belongs
// to a comment and is dropped. Block comments nest, and a line comment inside
// one hides the rest of its line as well.
bool ConsumeCommentToken(ConfigScanner& s, const ConfigToken& token, const RawToken& raw)
{
    const char* text = token.text;
    if (StartsWith(text, "//") || strcmp(text, "#") == 0 || strcmp(text, ";") == 0) {
        if (!raw.endedByLineFeed)
            s.inLineComment = true;
        return true;
    }
    if (StartsWith(text, "/*")) {
        bool closesItself = raw.length > 2 && raw.last[0] == '*' && raw.last[1] == '/';
        if (!closesItself && s.commentDepth++ == 0)
            s.commentLine = token.line;
        return true;
    }
    if (strcmp(text, "*/") == 0 && s.commentDepth > 0) {
        --s.commentDepth;
        return true;
    }
    return s.commentDepth > 0;
}

int Finish(ConfigToken& token, int type)
{
    token.type = type;
    return type;
}

// The type of a token outside comments; a quoted value loses its quotes.
int ClassifyToken(ConfigToken& token, const RawToken& raw)
{
    if (strcmp(token.text, "*/") == 0)
        return Finish(token, CFG_TOKEN_STRAY_COMMENT_END);
    if (raw.unclosedQuote)
        return Finish(token, CFG_TOKEN_UNCLOSED_QUOTE);
    if (raw.length > ConfigToken::kMaxLength)
        return Finish(token, CFG_TOKEN_TOO_LONG);
    if (strcmp(token.text, ",") == 0)
        return Finish(token, CFG_TOKEN_COMMA);
    int keyword = LookupConfigKeyword(token.text);
    if (keyword >= 0)
        return Finish(token, keyword);
    if (raw.length >= 2 && token.text[0] == '"' && token.text[raw.length - 1] == '"') {
        memmove(token.text, token.text + 1, raw.length - 2);
        token.text[raw.length - 2] = '\0';
    }
    return Finish(token, CFG_TOKEN_VALUE);
}

}  // namespace

ConfigScanner::ConfigScanner(const char* text) : text(text), length(strlen(text))
{
}

int NextConfigToken(ConfigScanner& scanner, ConfigToken& token)
{
    if (scanner.pushedBack) {
        ConfigToken* pushed = scanner.pushedBack;
        scanner.pushedBack = nullptr;
        if (pushed != &token)
            token = *pushed;
        return token.type;
    }
    for (;;) {
        RawToken raw;
        token.text[0] = '\0';
        token.type = CFG_TOKEN_END;
        Scan scan = ReadRawToken(scanner, token, raw);
        if (scan == Scan::NulByte)
            return Finish(token, CFG_TOKEN_NUL_BYTE);
        if (scan == Scan::End) {
            if (scanner.commentDepth == 0) {
                token.line = scanner.line;
                return Finish(token, CFG_TOKEN_END);
            }
            token.line = scanner.commentLine;
            return Finish(token, CFG_TOKEN_END_IN_COMMENT);
        }
        token.text[raw.length < ConfigToken::kMaxLength ? raw.length : ConfigToken::kMaxLength] = '\0';
        if (!ConsumeCommentToken(scanner, token, raw))
            return ClassifyToken(token, raw);
    }
}

void PushBackConfigToken(ConfigToken& token, ConfigScanner& scanner)
{
    scanner.pushedBack = &token;
}

int LookupConfigKeyword(const char* text)
{
    // Keywords are letters and hyphens only: labels, addresses and numbers,
    // most of the tokens, are turned away without a comparison.
    for (const char* c = text; *c; ++c)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || *c == '-'))
            return -1;
    for (int index = 0; index < CFG_KEYWORD_COUNT; ++index)
        if (strcasecmp(text, kKeywords[index]) == 0)
            return index;
    for (const ExtraKeyword& extra : kExtraKeywords)
        if (strcasecmp(text, extra.text) == 0)
            return extra.type;
    return -1;
}

bool IsConfigKeyword(int type)
{
    return (type >= 0 && type < CFG_KEYWORD_COUNT) || type == CFG_KEYWORD_WRITETIMEOUT ||
           type == CFG_KEYWORD_SENDBUFFER;
}

bool IsConfigTokenError(int type)
{
    return ConfigTokenErrorText(type) != nullptr;
}

const char* ConfigTokenErrorText(int type)
{
    switch (type) {
    case CFG_TOKEN_NUL_BYTE:
        return kNulByteText;
    case CFG_TOKEN_STRAY_COMMENT_END:
        return kStrayCommentEndText;
    case CFG_TOKEN_UNCLOSED_QUOTE:
        return kUnclosedQuoteText;
    case CFG_TOKEN_TOO_LONG:
        return kTooLongText;
    default:
        return nullptr;
    }
}

int ParseBooleanValue(const char* text)
{
    static const char* const kOn[] = {"YES", "ON", "TRUE", "1"};
    static const char* const kOff[] = {"NO", "OFF", "FALSE", "0"};
    for (const char* word : kOn)
        if (strcasecmp(text, word) == 0)
            return 1;
    for (const char* word : kOff)
        if (strcasecmp(text, word) == 0)
            return 0;
    return -1;
}

namespace {

struct UnitLetter {
    char letter;  // lower case; the upper case letter means the same
    int64_t factor;
};

// A decimal number (an optional '+', then digits) times the factor of the
// unit letter that follows it (bareFactor without one); -1 without digits,
// with another letter, with characters after the letter when letterEnds, or
// when the product does not fit 32 bits.
int ParseNumberWithUnit(const char* text, std::initializer_list<UnitLetter> units, int64_t bareFactor,
                        bool letterEnds)
{
    const char* p = text;
    if (*p == '+')
        ++p;
    if (*p < '0' || *p > '9')
        return -1;
    // Digits stop adding once the number is past 32 bits; the range check below refuses it.
    int64_t number = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (number <= INT32_MAX)
            number = number * 10 + (*p - '0');
    int64_t factor = *p == '\0' ? bareFactor : -1;
    for (const UnitLetter& unit : units)
        if (*p != '\0' && (*p == unit.letter || *p == unit.letter - 'a' + 'A'))
            factor = unit.factor;
    if (factor < 0 || (letterEnds && *p != '\0' && p[1] != '\0'))
        return -1;
    int64_t value = number * factor;
    return value > INT32_MAX ? -1 : static_cast<int>(value);
}

}  // namespace

int ParseDurationValue(const char* text)
{
    return ParseNumberWithUnit(text, {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}}, 60, false);
}

int ParseByteCountValue(const char* text)
{
    return ParseNumberWithUnit(text, {{'k', 1024}, {'m', 1024 * 1024}}, 1, true);
}

char* FormatDuration(int seconds, char* buffer, size_t size)
{
    if (size == 0)
        return buffer;
    snprintf(buffer, size, "%d days, %d hrs, %d mins, %d secs", seconds / 86400, (seconds % 86400) / 3600,
             (seconds % 3600) / 60, seconds % 60);
    return buffer;
}
