// The C++ codec against tests/tools/hspc.py, a client written separately from
// the protocol's description: requests it builds must read here, and replies
// built here must read there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "HspTestSupport.h"
#include "TestSupport.h"
#include "proxy/HspFrameReader.h"
#include "proxy/HspRequest.h"
#include "proxy/HspResponse.h"

namespace {

using hsp_test::Unhex;

const char kPython[] = "/usr/bin/python3";
const std::string kHspc = std::string(QUILLARCH_TEST_DATA) + "/../tools/hspc.py";
// Given in hex to both the request and the reply run of an exchange, because the client must check
// the server's proof against the nonce it sent.
const char kClientNonce[] = "00112233445566778899aabbccddeeff";
const char kRequestedId[] = "0123456789abcdef0123456789abcdef";

struct HspcRun {
    // Stays -1 when the script could not be started or did not exit normally, which keeps that
    // apart from the script's own exit codes.
    int status = -1;
    std::string output;
};

// Runs hspc.py with the arguments (already quoted for the shell), standard
// input from the file when one is named.
HspcRun RunHspc(const std::string& arguments, const std::string& inputFile = "")
{
    std::string command = std::string(kPython) + " " + kHspc + " " + arguments;
    if (!inputFile.empty())
        command += " < " + inputFile;
    HspcRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char chunk[4096];
    // The bound ends the loop after at most 10000 reads of 4096 bytes, about 41 MB, should the
    // script never stop writing.
    for (int reads = 0; reads < 10000; ++reads) {
        size_t count = fread(chunk, 1, sizeof chunk, pipe);
        if (count == 0)
            break;
        // Appending by count keeps zero bytes, which a C string would cut off.
        run.output.append(chunk, count);
    }
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A final newline adds no empty last line: "a\nb\n" gives a and b. Text without a final newline
// still yields its last line, since end then falls back to the text's size.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Carries one exchange through both programs: ReadRequest() fills m_request from the script's
// frame, and ParseReplyInHspc() then builds the reply from that same m_request and hands it to the
// script. The request must therefore be read first. Both steps share m_service, so a password has
// to be set before them.
class HspCrossCheckTest : public testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running, so machines without Python report
    // skipped tests, not failures.
    void SetUp() override
    {
        if (access(kPython, X_OK) != 0)
            GTEST_SKIP() << kPython << " is not installed";
    }

    // Reads a frame from hspc.py through the frame reader (in pieces of 7
    // bytes, as a slow network would give it) and parses it.
    HspRequestOutcome ReadRequest(const std::string& arguments)
    {
        HspcRun run = RunHspc("--emit-request " + arguments);
        EXPECT_EQ(run.status, 0) << run.output;
        HspReadResult result = HspReadResult::NeedMore;
        // Feeding stops at the first result other than NeedMore, and the last piece may be shorter
        // than 7 bytes because substr cuts it at the end.
        for (size_t done = 0; done < run.output.size() && result == HspReadResult::NeedMore; done += 7) {
            std::string piece = run.output.substr(done, 7);
            result = m_reader.Feed(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(), false, &m_log,
                                   "UNREG");
        }
        EXPECT_EQ(result, HspReadResult::Complete) << run.output;
        // An incomplete frame has no fields to parse. The EXPECT above has already failed the
        // test, so returning Refused cannot let a test that expects a refusal pass.
        if (result != HspReadResult::Complete)
            return HspRequestOutcome::Refused;
        HspSessionView session{&m_log, "UNREG", m_sessionId, sizeof m_sessionId};
        HspRequestOutcome outcome = ParseHspRequest(m_request, m_reader.GetFields(), m_reader.GetFieldCount(),
                                                    m_reader.GetFlavour(), m_service, session);
        // Only after parsing, because the parser works on the reader's fields. A test that reads a
        // second request uses the same reader again.
        m_reader.Release();
        return outcome;
    }

    // Builds the reply to the parsed request and lets hspc.py read it.
    HspcRun ParseReplyInHspc(const std::string& arguments)
    {
        char buffer[4000];
        HspSessionView session{&m_log, "UNREG", m_sessionId, sizeof m_sessionId};
        // A fixed ID in place of a random one lets a test look for it in the reply. It writes 33
        // bytes: 32 digits and the terminator.
        HspRandomIdSource fresh = [](char* output) {
            strcpy(output, "5555aaaa5555aaaa5555aaaa5555aaaa");
            return 1;
        };
        int length = BuildHspResponse(m_request, session, reinterpret_cast<const unsigned char*>(m_service.digest.data()),
                                      fresh, buffer, sizeof buffer);
        EXPECT_GT(length, 0);
        // A negative length cast to size_t would become a huge count, so a failed build leaves an
        // empty reply instead.
        m_reply.assign(buffer, length > 0 ? static_cast<size_t>(length) : 0);
        return ParseInHspc(m_reply, arguments);
    }

    HspcRun ParseInHspc(const std::string& reply, const std::string& arguments)
    {
        std::string file = m_dir.Path("reply");
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the script opens it.
        std::ofstream(file, std::ios::binary) << reply;
        return RunHspc("--parse-reply " + arguments, file);
    }

    test_support::TempDir m_dir;
    test_support::RecordingLog m_log{LOG_DEBUG};
    hsp_test::FakeProxyService m_service;
    CHspFrameReader m_reader;
    HspRequest m_request;
    // The session's ID before any reply. A refusal sends this one back, while an accepted new
    // connection gets the ID from the fresh source.
    char m_sessionId[33] = "0000000000000000000000000000000a";
    std::string m_reply;
};

TEST_F(HspCrossCheckTest, PlainRequestFromTheClientIsReadFieldByField)
{
    EXPECT_EQ(ReadRequest("--host 10.1.2.3:23 --term-type IBM-3278-2-E --term-rows 24 --term-columns 80 "
                          "--disconnect-host 3 --reconnect 1b5b324a --hspver 2"),
              HspRequestOutcome::Connect);
    EXPECT_STREQ(m_request.host, "10.1.2.3:23");
    EXPECT_STREQ(m_request.termType, "IBM-3278-2-E");
    EXPECT_EQ(m_request.termRows, 24);
    EXPECT_EQ(m_request.termColumns, 80);
    EXPECT_EQ(m_request.hostReleaseCode, 3);
    EXPECT_EQ(m_request.hspVersion, 2);
    // The option gives the bytes in hex: 1b 5b 32 4a are ESC, [, 2 and J.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m_request.reconnect), m_request.reconnectLength), "\x1b[2J");
    EXPECT_EQ(m_request.flavour, HspFlavour::Md5);
}

// Both flavours, both check lengths: the client's check is accepted, and the
// credentials and session ID it enciphered come out as it meant them.
TEST_F(HspCrossCheckTest, EncryptedRequestFromTheClientIsVerifiedAndDeciphered)
{
    // An empty flavour leaves the script at its default, MD5. A SHA-1 digest has 20 bytes, so a
    // check length of 16 covers a shortened check.
    struct Case {
        const char* flavour;
        const char* checkLength;
    } cases[] = {{"", "20"}, {"--sha1", "16"}};
    for (const Case& c : cases) {
        // Clears what the previous case parsed, so its values cannot satisfy this one.
        m_request.Reset();
        m_service.SetPassword("correct horse");
        // The SSH password holds a semicolon, which separates fields in the body, and a space, to
        // show that neither splits the value. The session ID makes the expected outcome Reconnect,
        // not Connect.
        EXPECT_EQ(ReadRequest(std::string(c.flavour) + " --host 10.1.2.4:22 --encryption --password 'correct horse' "
                              "--nonce " + kClientNonce + " --check-length " + c.checkLength + " --session-id " +
                              kRequestedId + " --ssh-user root --ssh-password 's3cr3t;pass word'"),
                  HspRequestOutcome::Reconnect)
            << c.flavour;
        EXPECT_EQ(m_request.errorStatus, HSP_OK);
        EXPECT_STREQ(m_request.sessionId, kRequestedId);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(m_request.sshUserName), m_request.sshUserNameLength), "root");
        EXPECT_EQ(std::string(reinterpret_cast<char*>(m_request.sshPassword), m_request.sshPasswordLength),
                  "s3cr3t;pass word");
        EXPECT_EQ(m_request.checkLength, std::stoi(c.checkLength));
        EXPECT_EQ(m_request.flavour, *c.flavour ? HspFlavour::Sha1 : HspFlavour::Md5);
    }
}

TEST_F(HspCrossCheckTest, ClientWithTheWrongPasswordIsRefusedAndTheReplyReadsAsAFailure)
{
    m_service.SetPassword("correct horse");
    EXPECT_EQ(ReadRequest("--host 10.1.2.3:23 --encryption --password 'wrong horse' --nonce 0102030405060708"),
              HspRequestOutcome::Refused);
    EXPECT_EQ(m_request.errorStatus, HSP_ENCRYPTION_PASSWORD_FAILURE);
    HspcRun run = ParseReplyInHspc("");
    // Exit code 0 only says that the reply is a well-formed frame; the refusal itself is the
    // status=0 line below.
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<std::string> lines = Lines(run.output);
    // Both session ID lines are equal because this reply is not enciphered.
    EXPECT_EQ(lines, (std::vector<std::string>{"magic=*HSP", "hspver=2", "status=0",
                                               "sessionid=0000000000000000000000000000000a", "errorstatus=17",
                                               "quillarchversion=4.0.1", "statustext=Encryption password failure",
                                               "plainsessionid=0000000000000000000000000000000a"}));
}

// The whole exchange: the client's request read here, the reply built here,
// the client checks the server's proof and deciphers its new session ID.
TEST_F(HspCrossCheckTest, EncryptedReplyIsProvenAndDecipheredByTheClient)
{
    m_service.SetPassword("correct horse");
    std::string client = std::string("--encryption --password 'correct horse' --nonce ") + kClientNonce;
    for (const char* flavour : {"", "--sha1"}) {
        m_request.Reset();
        ASSERT_EQ(ReadRequest(std::string(flavour) + " --host 10.1.2.3:23 --check-length 16 " + client),
                  HspRequestOutcome::Connect);
        HspcRun run = ParseReplyInHspc(client + " --check-length 16");
        EXPECT_EQ(run.status, 0) << run.output;
        std::vector<std::string> lines = Lines(run.output);
        // Compares whole lines. A substring search would find sessionid=5555... inside the
        // plainsessionid line and break the last check below.
        auto has = [&lines](const std::string& line) {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        };
        EXPECT_TRUE(has(*flavour ? "magic=*HS4" : "magic=*HSP")) << run.output;
        EXPECT_TRUE(has("status=1")) << run.output;
        EXPECT_TRUE(has("encryption=1")) << run.output;
        EXPECT_TRUE(has("plainsessionid=5555aaaa5555aaaa5555aaaa5555aaaa")) << run.output;
        EXPECT_FALSE(has("sessionid=5555aaaa5555aaaa5555aaaa5555aaaa")) << "the ID never crosses in the clear";
    }
}

TEST_F(HspCrossCheckTest, ClientRefusesAReplyWithAnyByteChanged)
{
    ASSERT_EQ(ReadRequest("--host 10.1.2.3:23"), HspRequestOutcome::Connect);
    ASSERT_EQ(ParseReplyInHspc("").status, 0);
    // These offsets fall on both sides of the border between the 42 leading bytes and the body: 41
    // is the last byte before it, 42 the first after it.
    for (size_t i : {0u, 5u, 12u, 41u, 42u, 60u}) {
        std::string changed = m_reply;
        // Flipping the lowest bit changes the byte whatever its value: the leading * (0x2a)
        // becomes + (0x2b).
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        HspcRun run = ParseInHspc(changed, "");
        EXPECT_EQ(run.status, 1) << "byte " << i << ": " << run.output;
        // rfind with position 0 matches only at the very start, so this asks whether the output
        // begins with error=.
        EXPECT_EQ(run.output.rfind("error=", 0), 0u) << run.output;
    }
    m_service.SetPassword("correct horse");
    // m_reply was built before a password was set, so it is still the plain reply and the client's
    // differing password plays no part.
    HspcRun wrongPassword = ParseInHspc(m_reply, "--password other --nonce 0102030405060708");
    EXPECT_EQ(wrongPassword.status, 0) << "a plain reply has nothing to prove";
}

}  // namespace
