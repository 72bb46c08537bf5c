/*
 * Runs ApplyStationIdTemplate over made-up host reads and checks the station ID left in the
 * caller's buffer and the lines logged. Most cases go through Apply, which seeds a fresh buffer,
 * makes one call with its own recording log and hands back the ID with the error texts. Chunk and
 * Ebcdic build the reads, so that a match can sit at an exact byte or arrive in the host's code
 * set.
 */
#include "proxy/StationIdTemplate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TestSupport.h"
#include "proxy/HostService.h"
#include "runtime/EbcdicTables.h"

namespace {

using test_support::RecordingLog;

constexpr size_t kStationIdSize = 64;

std::string Ebcdic(std::string text)
{
    AsciiToEbcdic(text.data(), static_cast<int>(text.size()));
    return text;
}

// A host read of `length` bytes of filler with `text` placed at `offset`.
std::string Chunk(size_t length, size_t offset, const std::string& text)
{
    // Replacing near the end can make the string longer than asked for, so the final cut brings it
    // back to the length and drops the text's tail.
    std::string chunk(length, '.');
    chunk.replace(offset, text.size(), text);
    return chunk.substr(0, length);
}

struct Result {
    std::string stationId;
    std::vector<std::string> errors;
};

// The initial text stands for an ID kept from before, which shows whether a call overwrote the
// buffer or left it alone.
Result Apply(const char* templateText, const std::string& data, int codeSet, const char* initial = "")
{
    RecordingLog log;
    char stationId[kStationIdSize] = {};
    snprintf(stationId, sizeof stationId, "%s", initial);
    ApplyStationIdTemplate(&log, "10.0.0.9:4000-7", templateText, data.data(), static_cast<int>(data.size()), codeSet,
                           stationId, sizeof stationId);
    return {stationId, log.TextsAt(LOG_ERROR)};
}

TEST(StationIdTemplateTest, FirstGroupOfTheReadBecomesTheStationId)
{
    struct Case {
        const char* name;
        const char* templateText;
        std::string data;
        int codeSet;
        std::string expected;
    };
    const std::string id80(80, 'W');
    // The offsets sit right at the limits. In the 400-byte read, "ID=ABCD" fills bytes 393 to 399,
    // so D is the unexamined last byte and ABC remains. In the 2000-byte read, A is byte 1019 and
    // D byte 1022, so E at byte 1023 is already out of reach.
    const Case cases[] = {
        {"ASCII host", "TERMINAL=(\\w+)", "Welcome\r\nTERMINAL=LU0042 ready\r\n", CODESET_ASCII, "LU0042"},
        {"the last byte of the read is not examined", "ID=(\\w+)", Chunk(400, 393, "ID=ABCD"), CODESET_ASCII, "ABC"},
        {"a read of 1024 bytes or more is examined up to byte 1023", "ID=(\\w+)", Chunk(2000, 1016, "ID=ABCDEFGH"),
         CODESET_ASCII, "ABCD"},
        {"an ID beyond byte 1023 is not found", "ID=(\\w+)", Chunk(2000, 1500, "ID=ABCD"), CODESET_ASCII, ""},
        {"a zero byte ends ASCII output", "ID=(\\w+)", std::string("head\0ID=ABCD tail", 17), CODESET_ASCII, ""},
        {"no capture group: nothing to keep", "ID=\\w+", "ID=ABCD rest", CODESET_ASCII, ""},
        {"no match", "ID=(\\w+)", "nothing to see", CODESET_ASCII, ""},
        {"a long group keeps 62 characters", "ID=(\\w+)", "ID=" + id80 + " rest", CODESET_ASCII,
         std::string(62, 'W')},
        {"EBCDIC host with control bytes as blanks", "NAME: (\\w+) END", Ebcdic("NAME:\nLU01\nEND  ") + "\x25",
         CODESET_EBCDIC, "LU01"},
        {"the same bytes from an ASCII host do not match", "NAME: (\\w+) END", Ebcdic("NAME:\nLU01\nEND  ") + "\x25",
         CODESET_ASCII, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result result = Apply(c.templateText, c.data, c.codeSet);
        EXPECT_EQ(result.stationId, c.expected);
        // Finding no match or no group is an ordinary outcome and logs no error.
        EXPECT_TRUE(result.errors.empty());
    }
}

TEST(StationIdTemplateTest, TemplateThatDoesNotCompileIsLoggedWithTheSessionName)
{
    Result result = Apply("(", "ID=ABCD rest", CODESET_ASCII);
    EXPECT_EQ(result.stationId, "");
    // Stops the test here when nothing was logged, since the next line reads the first entry.
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0], "10.0.0.9:4000-7: Station ID template compilation failed (()");
}

TEST(StationIdTemplateTest, StationIdTakenIsLoggedAtDebugWithControlCharactersShown)
{
    struct Case {
        const char* name;
        int level;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"debug", LOG_DEBUG, {"10.0.0.9:4000-7: Station ID 'LU?42' taken from host output"}},
        {"info", LOG_INFO, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLog log(c.level);
        char stationId[kStationIdSize] = {};
        // The literal is split because a hex escape would otherwise take the digits 42 as part of
        // itself.
        const std::string data = "ID=LU\x1b" "42 rest";
        ApplyStationIdTemplate(&log, "10.0.0.9:4000-7", "ID=(\\S+)", data.data(), static_cast<int>(data.size()),
                               CODESET_ASCII, stationId, sizeof stationId);
        // Only the logged text shows a question mark; the buffer keeps the raw escape byte.
        EXPECT_EQ(std::string(stationId), "LU\x1b" "42");
        EXPECT_EQ(log.Texts(), c.expected);
    }
}

TEST(StationIdTemplateTest, NothingFoundLeavesTheStationIdAsItWas)
{
    EXPECT_EQ(Apply("ID=(\\w+)", "no id", CODESET_ASCII, "OLD1").stationId, "OLD1");
    // The blank after NEW2 takes the place of the unexamined last byte; without it the ID would
    // come out as NEW.
    EXPECT_EQ(Apply("ID=(\\w+)", "ID=NEW2 ", CODESET_ASCII, "OLD1").stationId, "NEW2");
    EXPECT_EQ(Apply(nullptr, "ID=NEW2 ", CODESET_ASCII, "OLD1").stationId, "OLD1");
    EXPECT_EQ(Apply("ID=(\\w+)", "", CODESET_ASCII, "OLD1").stationId, "OLD1");
}

}  // namespace
