// libFuzzer target: the bytes of web requests, delivered in reads of the
// sizes the first byte chooses, through the request reader of the web
// server. Nothing is read or written outside the request buffer, the
// bounds hold, and every parsed field stays inside what was received.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <string>

#include "FuzzCheck.h"
#include "web/HttpRequest.h"
#include "web/HttpText.h"

namespace {

// Feeds one input to a single static request object twice, and checks the object after each read.
// The entry function asks Room for space, copies bytes in, reports the count to Received and
// repeats while the state is NeedMore. A request that is refused or still incomplete when the
// input ends is checked only for that outcome. Otherwise Finish runs and CheckParsed examines the
// parsed fields and the log texts. The prefixes listed here include the '=' and mark the form
// fields whose values must be logged masked.
constexpr const char* kMasked[] = {"HTTPPASS=", "PROXYPASSPHRASE=", "CONFIGDATA=", "CRYPTOOUT="};

// Call only after Finish: the getters used here describe a completely received request.
void CheckParsed(const CHttpRequest& request)
{
    FUZZ_CHECK(strlen(request.GetPath()) < CHttpRequest::kPathSize);
    FUZZ_CHECK(strlen(request.GetTarget()) < CHttpRequest::kPathSize);
    // The path must be a prefix of the target: with the target "/a?b" and the path "/a", only the
    // first two characters are compared.
    FUZZ_CHECK(strncmp(request.GetTarget(), request.GetPath(), strlen(request.GetPath())) == 0);
    FUZZ_CHECK(request.GetFieldCount() >= 0 && request.GetFieldCount() <= CHttpRequest::kMaxFields);
    FUZZ_CHECK(request.GetLineCount() >= 1 && request.GetLineCount() <= CHttpRequest::kMaxLines);
    FUZZ_CHECK(request.GetContentLength() >= 0 && request.GetContentLength() <= CHttpRequest::kMaxContentLength);
    FUZZ_CHECK(request.HeaderLength() < CHttpRequest::kMaxHeaderBytes);
    int method = request.GetMethod();
    FUZZ_CHECK(method >= 0 && method <= 7);
    for (int i = 0; i < request.GetFieldCount(); ++i)
        FUZZ_CHECK(request.GetField(i) != nullptr);
    // The index just past the last field must give null, even though the object is reused and may
    // have held more fields before.
    FUZZ_CHECK(request.GetField(request.GetFieldCount()) == nullptr);
    FUZZ_CHECK(strlen(request.GetHost()) < CHttpRequest::kHostSize);
    const DigestParams& digest = request.GetDigest();
    FUZZ_CHECK(digest.qop != nullptr);
    FUZZ_CHECK(digest.count >= 0 && digest.count <= kMaxDigestParams);

    // The logged texts never show a password-bearing value or the query.
    static char text[1u << 16];
    request.FormatFormDataForLog(text, sizeof text);
    size_t logged = strlen(text);
    FUZZ_CHECK(logged < sizeof text);
    // A text that fills the buffer may have been cut before a later field's mask, so the masks are
    // looked for only when at least one byte was left over.
    for (int i = 0; i < request.GetFieldCount() && logged + 1 < sizeof text; ++i) {
        const char* field = request.GetField(i);
        for (const char* masked : kMasked) {
            size_t length = strlen(masked);
            // Names match in any case, but the search uses the field's own spelling: "httppass=x"
            // must appear as "httppass=********".
            if (strncasecmp(field, masked, length) == 0)
                FUZZ_CHECK(strstr(text, (std::string(field, length) + "********").c_str()) != nullptr);
        }
    }
    request.FormatHeaderForLog(text, sizeof text);
    // The expected line is built independently: "GET /a?x=1 HTTP/1.1" has '?' at 6 and its last
    // blank at 10, giving "GET /a?***" plus " HTTP/1.1".
    std::string line = request.GetLine(0);
    size_t question = line.find('?');
    if (question != std::string::npos) {
        size_t version = line.find_last_of(" \t");
        std::string expected = line.substr(0, question + 1) + "***";
        // Without a version the last blank lies before the '?', and nothing follows the mask.
        if (version != std::string::npos && version > question)
            expected += line.substr(version);
        // Including the newline in the comparison proves that no part of the query trails the
        // expected text.
        FUZZ_CHECK(std::string(text).compare(0, expected.size() + 1, expected + "\n") == 0);
    }
    // A tiny buffer forces a cut. The longer text from the previous call still lies behind it, so
    // a missing terminator would show up as a length of 7 or more.
    request.FormatHeaderForLog(text, 7);
    FUZZ_CHECK(strlen(text) < 7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    InitHttpTables();
    // The first byte chooses the size of each read: 1 to 256 bytes, or all at once.
    size_t step = data[0] == 0 ? size : data[0];
    const char* bytes = reinterpret_cast<const char*>(data) + 1;
    size_t length = size - 1;
    // Being static, the object also carries over from one input to the next, so Begin has to reset
    // whatever state an earlier request ended in.
    static CHttpRequest request;
    // Twice, so that the second request reuses what the first left behind.
    for (int round = 0; round < 2; ++round) {
        request.Begin();
        CHttpRequest::State state = CHttpRequest::State::NeedMore;
        size_t offset = 0;
        while (offset < length && state == CHttpRequest::State::NeedMore) {
            int room = 0;
            char* target = request.Room(&room);
            if (!target) {
                FUZZ_CHECK(request.GetRefusal() != CHttpRequest::Refusal::None);
                state = CHttpRequest::State::Refused;
                break;
            }
            FUZZ_CHECK(room >= 1);
            // The smallest of step, remaining bytes and room wins: step 200, 300 bytes left and
            // room 128 copy 128. As room is at least 1, the loop always advances.
            size_t count = step < length - offset ? step : length - offset;
            if (count > static_cast<size_t>(room))
                count = static_cast<size_t>(room);
            memcpy(target, bytes + offset, count);
            offset += count;
            state = request.Received(static_cast<int>(count));
            FUZZ_CHECK(request.ReceivedBytes() <= CHttpRequest::kMaxHeaderBytes + CHttpRequest::kMaxContentLength +
                                                      2 * CHttpRequest::kGrowStep + CHttpRequest::kMinRoom);
        }
        if (state == CHttpRequest::State::Refused) {
            FUZZ_CHECK(request.GetRefusal() != CHttpRequest::Refusal::None);
            continue;
        }
        if (state == CHttpRequest::State::NeedMore) {
            // Running out of input is legitimate in two cases: the header is still below its
            // limit, or it is known and the body is incomplete.
            FUZZ_CHECK(request.ReceivedBytes() < CHttpRequest::kMaxHeaderBytes || request.HeaderKnown());
            continue;
        }
        FUZZ_CHECK(request.HeaderKnown());
        request.Finish();
        CheckParsed(request);
    }
    return 0;
}
