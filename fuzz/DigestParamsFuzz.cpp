// libFuzzer target: "Authorization: Digest" values through the digest
// parameter parser. Every parameter found lies inside the cut text, and
// the parameters written back as quoted pairs parse to the same values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzCheck.h"
#include "web/DigestAuth.h"

namespace {

// Parallel to kNames: one index picks both a field and its name, so the two lists must keep the
// same order and length.
const char* DigestParams::*const kFields[] = {
    &DigestParams::username, &DigestParams::realm,  &DigestParams::nonce, &DigestParams::uri,   &DigestParams::response,
    &DigestParams::opaque,   &DigestParams::qop,    &DigestParams::nc,    &DigestParams::cnonce};
const char* const kNames[] = {"username", "realm", "nonce", "uri", "response", "opaque", "qop", "nc", "cnonce"};

bool Inside(const char* pointer, const std::string& text)
{
    // The end position counts as inside, because an empty value at the very end of the text points
    // at its terminator.
    return pointer >= text.data() && pointer <= text.data() + text.size();
}

// Puts a backslash before quotes and backslashes, so a"b is written as "a\"b" and the quote does
// not end the value early.
std::string Quoted(const char* value)
{
    std::string out = "\"";
    for (const char* c = value; *c; ++c) {
        if (*c == '"' || *c == '\\')
            out += '\\';
        out += *c;
    }
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    DigestParams params;
    // The parameters point into this string, so it has to outlive them and stay unchanged until
    // the last comparison.
    ParseDigestParams(text.data(), params);
    FUZZ_CHECK(params.count >= 0 && params.count <= kMaxDigestParams);
    std::string written;
    for (size_t i = 0; i < sizeof kFields / sizeof kFields[0]; ++i) {
        const char* value = params.*kFields[i];
        if (!value)
            continue;
        // An empty qop is neither written back nor required to lie in the text. It must still be a
        // valid string, since the comparison below reads it without a null check.
        if (kFields[i] == &DigestParams::qop && value[0] == '\0')
            continue;
        FUZZ_CHECK(Inside(value, text));
        // The terminator has to lie inside as well, otherwise the value would run past the text.
        FUZZ_CHECK(Inside(value + strlen(value), text));
        written += std::string(written.empty() ? "" : ", ") + kNames[i] + "=" + Quoted(value);
    }
    std::string copy = written;
    DigestParams again;
    ParseDigestParams(copy.data(), again);
    for (size_t i = 0; i < sizeof kFields / sizeof kFields[0]; ++i) {
        const char* before = params.*kFields[i];
        const char* after = again.*kFields[i];
        if (kFields[i] == &DigestParams::qop) {
            FUZZ_CHECK(strcmp(before, after) == 0);
            continue;
        }
        // Absent and empty are different results: a missing realm must stay null, while realm=""
        // must come back as an empty string.
        FUZZ_CHECK((before == nullptr) == (after == nullptr));
        if (before)
            FUZZ_CHECK(strcmp(before, after) == 0);
    }
    return 0;
}
