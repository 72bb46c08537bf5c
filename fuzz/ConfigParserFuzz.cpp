// libFuzzer target: configuration text as an administrator (or the web
// editor) hands it over, through the tokenizer on its own and then the parser,
// its cross-checks and the summary.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FakeResolver.h"
#include "FuzzCheck.h"
#include "config/ConfigParser.h"
#include "config/ConfigTokenizer.h"
#include "config/ErrorList.h"
#include "runtime/ApplicationLog.h"
#include "runtime/PropertyStore.h"

namespace {

// Keeps every logged line, so that the summary can be searched for secrets.
class TextLog : public IApplicationLog {
public:
    void LogV(int, const char* format, va_list arguments) override
    {
        char line[4096];
        vsnprintf(line, sizeof line, format, arguments);
        lines.emplace_back(line);
    }
    int CurrentLogLevel() const override { return 9; }

    std::vector<std::string> lines;
};

bool IsKnownType(int type)
{
    return IsConfigKeyword(type) || (type >= CFG_TOKEN_END && type <= CFG_TOKEN_TOO_LONG);
}

// A value that follows an "encryption" keyword, which may be a password, and
// where its text ends in the configuration.
struct Secret {
    std::string text;
    size_t end;
};

// Scans the whole text and returns the possible passwords.
std::vector<Secret> CheckTokens(const char* text, size_t length)
{
    int lineCount = 1;
    for (size_t i = 0; i < length; ++i)
        lineCount += text[i] == '\n';
    ConfigScanner scanner(text, length);
    ConfigToken token;
    ConfigToken again;
    std::vector<Secret> secrets;
    bool afterEncryption = false;
    int previousLine = 1;
    // Every token but the last consumes at least one byte.
    for (size_t step = 0; step <= length + 1; ++step) {
        int type = NextConfigToken(scanner, token);
        FUZZ_CHECK(type == token.type && IsKnownType(type));
        FUZZ_CHECK(strlen(token.text) <= ConfigToken::kMaxLength);
        FUZZ_CHECK(token.line >= 1 && token.line <= lineCount);
        if (type == CFG_TOKEN_END_IN_COMMENT)
            return secrets;
        FUZZ_CHECK(token.line >= previousLine);
        previousLine = token.line;
        if (type == CFG_TOKEN_END)
            return secrets;
        // A pushed-back token comes back whole.
        PushBackConfigToken(token, scanner);
        FUZZ_CHECK(NextConfigToken(scanner, again) == type);
        FUZZ_CHECK(strcmp(again.text, token.text) == 0 && again.line == token.line);
        if (afterEncryption && type == CFG_TOKEN_VALUE)
            secrets.push_back({token.text, scanner.position});
        afterEncryption = type == CFG_KEYWORD_ENCRYPTION;
    }
    FUZZ_CHECK(!"the tokenizer did not reach the end of the text");
    return secrets;
}

size_t CountOccurrences(const std::string& haystack, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        ++count;
    return count;
}

struct ParseResult {
    int valid = 0;
    std::vector<std::string> shown;
};

// Everything a parse shows: the log lines (the summary) and the error messages.
ParseResult Parse(const std::string& text)
{
    CPropertyStore store;
    CErrorList errors;
    TextLog log;
    ParseResult result;
    result.valid = ParseConfig(text.data(), text.size(), store, errors, &log);
    FUZZ_CHECK(result.valid == (errors.Count() == 0 ? 1 : 0));
    result.shown = log.lines;
    for (int i = 0; i < errors.Count(); ++i) {
        const char* message = errors.GetMessage(i);
        FUZZ_CHECK(strncmp(message, "Line ", 5) == 0);
        FUZZ_CHECK(strlen(message) <= CErrorList::kMaxMessageLength);
        result.shown.emplace_back(message);
    }
    return result;
}

// The password is replaced by as many bytes 0x01, which changes no token
// boundary; every line shown must then hold the password text as often as
// before, or the password itself was shown.
void CheckSecretHidden(const std::string& text, const ParseResult& original, const Secret& secret)
{
    if (secret.text.size() < 4 || secret.end < secret.text.size() || secret.text.find('"') != std::string::npos)
        return;
    size_t at = text.rfind(secret.text, secret.end - secret.text.size());
    if (at == std::string::npos)
        return;
    std::string hidden = text;
    hidden.replace(at, secret.text.size(), std::string(secret.text.size(), '\x01'));
    ParseResult other = Parse(hidden);
    if (other.shown.size() != original.shown.size())
        return;
    for (size_t i = 0; i < original.shown.size(); ++i)
        FUZZ_CHECK(CountOccurrences(original.shown[i], secret.text) <= CountOccurrences(other.shown[i], secret.text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<Secret> secrets = CheckTokens(text.data(), text.size());
    ParseResult result = Parse(text);
    for (size_t i = 0; i < secrets.size() && i < 2; ++i)
        CheckSecretHidden(text, result, secrets[i]);
    // The same text parsed again gives the same verdict and the same messages.
    ParseResult again = Parse(text);
    FUZZ_CHECK(again.valid == result.valid && again.shown.size() == result.shown.size());
    return 0;
}
