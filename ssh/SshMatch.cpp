#include "ssh/SshMatch.h"

#include <cctype>
#include <cstring>

#include "ssh/SshAlloc.h"

namespace {

// Sub-patterns of a list are copied into a buffer of this size; longer ones
// make the whole list fail.
constexpr size_t kSubPatternSize = 1024;

struct NameSpan {
    const char* start;
    size_t length;
};

// The name that starts at *at, up to the next comma or the end; *at moves
// behind the comma, or to the end. An empty span marks the end of the list.
NameSpan NextName(const char** at)
{
    const char* start = *at;
    const char* comma = strchr(start, ',');
    size_t length = comma ? static_cast<size_t>(comma - start) : strlen(start);
    *at = comma ? comma + 1 : start + length;
    return {start, length};
}

// Whether the list holds the name; an empty name ends the list.
bool ListHasName(const char* list, NameSpan wanted)
{
    for (const char* at = list;;) {
        NameSpan name = NextName(&at);
        if (name.length == 0)
            return false;
        if (name.length == wanted.length && memcmp(name.start, wanted.start, name.length) == 0)
            return true;
    }
}

}  // namespace

int wildcard_match(const char* text, const char* pattern)
{
    for (;;) {
        if (*pattern == '\0')
            return *text == '\0';
        if (*pattern == '*') {
            ++pattern;
            if (*pattern == '\0')
                return 1;
            if (*pattern == '*' || *pattern == '?') {
                // The empty rest of the text is not tried, so "a**" does not match "a".
                for (; *text != '\0'; ++text)
                    if (wildcard_match(text, pattern))
                        return 1;
                return 0;
            }
            for (; *text != '\0'; ++text)
                if (*text == *pattern && wildcard_match(text + 1, pattern + 1))
                    return 1;
            return 0;
        }
        if (*text == '\0')
            return 0;
        if (*pattern != '?' && *pattern != *text)
            return 0;
        ++text;
        ++pattern;
    }
}

int wildcard_match_list(const char* text, const char* list, size_t length, int to_lower)
{
    char sub[kSubPatternSize];
    int positive = 0;
    size_t i = 0;
    while (i < length) {
        bool negated = list[i] == '!';
        if (negated)
            ++i;
        size_t n = 0;
        for (; i < length && list[i] != ','; ++i) {
            unsigned char c = static_cast<unsigned char>(list[i]);
            sub[n++] = static_cast<char>(to_lower && isupper(c) ? tolower(c) : c);
            if (n >= kSubPatternSize - 1)
                return 0;
        }
        sub[n] = '\0';
        if (i < length)
            ++i;
        if (wildcard_match(text, sub)) {
            if (negated)
                return -1;
            positive = 1;
        }
    }
    return positive;
}


// Every name of the host's list takes part, however long the list.
char* first_common_name(SSHVars* ctx, const char* client, const char* server, size_t* next_out)
{
    const char* at = client;
    for (;;) {
        NameSpan name = NextName(&at);
        if (name.length == 0)
            break;
        if (!ListHasName(server, name))
            continue;
        char* chosen = static_cast<char*>(xmalloc(ctx, name.length + 1));
        memcpy(chosen, name.start, name.length);
        chosen[name.length] = '\0';
        if (next_out)
            *next_out = static_cast<size_t>(at - client);
        return chosen;
    }
    if (next_out)
        *next_out = strlen(client);
    return nullptr;
}
