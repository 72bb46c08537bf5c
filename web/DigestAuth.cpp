#include "web/DigestAuth.h"

#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "runtime/MD5.h"

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

char* SkipBlanks(char* text)
{
    while (IsBlank(*text))
        ++text;
    return text;
}

// Ends the name at its last non-blank character.
void TrimEnd(char* start, char* end)
{
    while (end > start && IsBlank(end[-1]))
        --end;
    *end = '\0';
}

void Assign(DigestParams& params, const char* name, const char* value)
{
    static const struct {
        const char* name;
        const char* DigestParams::*field;
    } known[] = {
        {"username", &DigestParams::username}, {"realm", &DigestParams::realm},
        {"nonce", &DigestParams::nonce},       {"uri", &DigestParams::uri},
        {"response", &DigestParams::response}, {"opaque", &DigestParams::opaque},
        {"qop", &DigestParams::qop},           {"nc", &DigestParams::nc},
        {"cnonce", &DigestParams::cnonce},
    };
    for (const auto& entry : known) {
        if (strcasecmp(entry.name, name) == 0) {
            params.*entry.field = value;
            return;
        }
    }
}

// Cuts a quoted value that starts after its opening quote, in place: a
// backslash takes the next character as it is. Returns where parsing goes on.
char* CutQuoted(char* value)
{
    char* in = value;
    char* out = value;
    while (*in && *in != '"') {
        // Only a quote or a backslash is escaped: other backslashes (in a
        // path, say) stay as they are.
        if (*in == '\\' && (in[1] == '"' || in[1] == '\\'))
            ++in;
        *out++ = *in++;
    }
    char* next = *in ? in + 1 : in;
    *out = '\0';
    return next;
}

void HashText(MD5& md5, const char* text)
{
    md5.update(text, strlen(text));
}

void HashParts(char* out, std::initializer_list<const char*> parts)
{
    MD5 md5;
    bool first = true;
    for (const char* part : parts) {
        if (!first)
            HashText(md5, ":");
        HashText(md5, part ? part : "");
        first = false;
    }
    md5.finalize();
    md5.hex_digest(out);
}

}  // namespace

void ParseDigestParams(char* text, DigestParams& params)
{
    params = DigestParams{};
    char* position = text;
    for (int taken = 0; position && *position && taken < kMaxDigestParams;) {
        position = SkipBlanks(position);
        while (*position == ',')
            position = SkipBlanks(position + 1);
        char* equals = strpbrk(position, ",=");
        if (!equals)
            break;
        if (*equals == ',') {
            // Words without a value are skipped up to the next pair.
            position = equals;
            ++taken;
            continue;
        }
        char* name = position;
        TrimEnd(name, equals);
        char* value = SkipBlanks(equals + 1);
        if (*value == '"') {
            ++value;
            position = CutQuoted(value);
        } else {
            char* end = value;
            while (*end && *end != ',' && !IsBlank(*end))
                ++end;
            position = *end ? end + 1 : end;
            *end = '\0';
        }
        // A name the blanks and commas left empty names nothing.
        if (*name) {
            Assign(params, name, value);
            ++params.count;
        }
        ++taken;
    }
}

void DigestCalcHA1(const char* user, const char* realm, const char* password, char* out)
{
    HashParts(out, {user, realm, password});
}

void DigestCalcResponse(const char* ha1, const char* nonce, const char* nc, const char* cnonce, const char* qop,
                        const char* method, const char* uri, char* out)
{
    char ha2[MD5::kHexDigestSize];
    HashParts(ha2, {method, uri});
    if (qop && *qop)
        HashParts(out, {ha1, nonce, nc, cnonce, qop, ha2});
    else
        HashParts(out, {ha1, nonce, ha2});
}
