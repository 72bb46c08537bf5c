// SSHControl: the version exchange, the state machine around the connection
// thread, what the client's side reads and writes at the end of a session,
// and teardown with a thread that is still waiting for its host.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Sleep.h"
#include "ssh/SSHControl.h"
#include "ssh/transport/SshBuffer.h"
#include "ssh/transport/SshCrc32.h"
#include "ssh/SshLog.h"
#include "ssh/SshOptions.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/transport/SshSock.h"
#include "ssh/SshUtil.h"
#include "ssh/SshVars.h"
#include "SshTestSession.h"

namespace {

using ssh_test::RecordingHost;

// A host that records what the SSH client asks of the proxy session.
class SessionHost : public RecordingHost {
public:
    const char* UserName() const override { return user.c_str(); }
    const char* Password() const override { return password.c_str(); }
    // An empty string is passed on as a null pointer, which stands for a session without a user
    // key. Tests that want a key must set it before they construct the control.
    const unsigned char* KeyBytes() const override
    {
        return key.empty() ? nullptr : reinterpret_cast<const unsigned char*>(key.data());
    }
    uint32_t KeyLength() const override { return static_cast<uint32_t>(key.size()); }
    void QueueSessionState(int state) override { queued.push_back(state); }
    void ForceHostDisconnect() override { ++forcedDisconnects; }
    void QueueSessionStep() override { ++steps; }

    std::string user = "tester";
    std::string password = "secret";
    std::string key;
    std::vector<int> queued;
    int forcedDisconnects = 0;
    // Atomic because the connection thread can ask for a step while the test thread reads the
    // count.
    std::atomic<int> steps{0};
};

// Copies the waiting bytes under the stream's lock and takes nothing out, so a test can look
// without changing what is read later. The copy is complete before the guard lets go.
std::string StreamText(SSHControl& control, SshStreamIndex index)
{
    SshStream& stream = control.Context()->streams[index];
    SshStreamGuard guard(stream.lock);
    return std::string(reinterpret_cast<const char*>(buffer_data(&stream.buffer)), buffer_len(&stream.buffer));
}

// Puts bytes straight into the incoming stream and does nothing else. Unlike ProcessHostData it
// runs no step, so the test decides when the exchange happens and no connection thread starts.
void Feed(SSHControl& control, const std::string& bytes)
{
    SSHVars* vars = control.Context();
    SshStream& in = vars->streams[SSH_STREAM_CONNECTION_IN];
    SshStreamGuard guard(in.lock);
    buffer_add(vars, &in.buffer, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// The exchange's result; a fatal error's unwinding leaves the recorded state.
int Exchange(SSHControl& control)
{
    int result = -1;
    // A fatal error leaves the lambda before result is assigned, and the guarded call then returns
    // false. The state recorded by the error stands in for the missing return value.
    if (!ssh_run_guarded([&] { result = control.ExchangeVersion(); }))
        result = control.GetState();
    return result;
}

// Makes a single read, so endOfFile belongs to exactly the text returned. A result of zero or less
// gives an empty string.
std::string ReadAll(SSHControl& control, bool* endOfFile)
{
    char buffer[8192];
    int n = control.read(buffer, sizeof buffer, endOfFile);
    return std::string(buffer, static_cast<size_t>(n > 0 ? n : 0));
}

// Bounded wait for the connection thread to end.
bool WaitForThreadEnd(SSHControl& control)
{
    for (int i = 0; i < 1000 && control.isAlive(); ++i)
        SleepMilliseconds(10);
    return !control.isAlive();
}

struct VersionCase {
    const char* name;
    std::string hostBytes;
    int protocolMask;  // 0: the default
    int result;
    const char* errorText;    // recorded text, "" for none
    const char* localLine;    // what goes to the host, "" for nothing
    // Compared only for an exchange that completes. It has no line end, because the stored version
    // is the line without its CR and LF.
    const char* serverVersion;
    uint32_t proto20;
    uint32_t proto13;
};

// Test names instead of byte dumps in the output.
void PrintTo(const VersionCase& c, std::ostream* out)
{
    *out << c.name;
}

// The line has 22 characters and sizeof counts the closing null as well, giving 23. That is why
// the tests below write sizeof kLocal2 - 1 for its length.
const char kLocal2[] = "SSH-2.0-Quillarch_4.5\n";

class VersionExchangeTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionExchangeTest, ChoosesTheProtocolAndAnswersWithItsLine)
{
    const VersionCase& c = GetParam();
    SessionHost host;
    SSHControl control(&host);
    ASSERT_NE(control.Context(), nullptr);
    // The mask has to be set after construction and before the exchange, which reads it to choose
    // a protocol.
    if (c.protocolMask != 0)
        control.Context()->options.protocol = c.protocolMask;
    Feed(control, c.hostBytes);
    EXPECT_EQ(Exchange(control), c.result);
    EXPECT_STREQ(control.Context()->error_text, c.errorText);
    EXPECT_EQ(StreamText(control, SSH_STREAM_CONNECTION_OUT), c.localLine);
    if (c.result == SSH_STATE_VERSION_DONE) {
        EXPECT_STREQ(control.Context()->server_version, c.serverVersion);
        std::string local = c.localLine;
        // The stored client version must be the line that was sent, less its line feed; key
        // exchange hashes in protocol 2 use the identification without line ends, so the two must
        // agree.
        EXPECT_EQ(std::string(control.Context()->client_version), local.substr(0, local.size() - 1));
    }
    // Checked for failed and waiting cases too: an exchange that did not finish must leave both
    // mode flags at 0.
    EXPECT_EQ(control.Context()->proto20_mode, c.proto20);
    EXPECT_EQ(control.Context()->proto13_mode, c.proto13);
}

// Longer than the 255 bytes allowed for a line, so it breaks the bound wherever it is used.
const std::string kLongLine(300, 'x');
// 254 bytes and the line feed: the longest identification taken.
const std::string kLongestIdentification = "SSH-2.0-" + std::string(246, 'x');

// The cases fall into four groups: a protocol is agreed, the versions do not fit, the line has not
// ended yet, or a bound is passed. Waiting is no error: the state stays SSH_STATE_VERSION and
// nothing is sent. The last case needs kLongestIdentification to outlive it, since it keeps a
// plain pointer into that string; 8 + 246 characters and the line feed make exactly 255.
INSTANTIATE_TEST_SUITE_P(
    Lines, VersionExchangeTest,
    ::testing::Values(
        VersionCase{"Protocol2WithCrLf", "SSH-2.0-ExampleSSH_9.2p1 Debian\r\n", 0, 1, "", kLocal2,
                    "SSH-2.0-ExampleSSH_9.2p1 Debian", 1, 0},
        VersionCase{"Version199GetsProtocol2", "SSH-1.99-Host\n", 0, 1, "", kLocal2, "SSH-1.99-Host", 1, 0},
        VersionCase{"LinesBeforeTheIdentificationAreSkipped", "Welcome\r\n\r\nSSH is here\nSSH-2.0-x\r\n", 0, 1,
                    "", kLocal2, "SSH-2.0-x", 1, 0},
        VersionCase{"Version15GetsProtocol1", "SSH-1.5-Old\n", 0, 1, "", "SSH-1.5-Quillarch_4.5\n", "SSH-1.5-Old",
                    0, 0},
        VersionCase{"Version13GetsProtocol13", "SSH-1.3-Old\n", 0, 1, "", "SSH-1.3-Quillarch_4.5\n", "SSH-1.3-Old",
                    0, 1},
        VersionCase{"Version14GetsProtocol13", "SSH-1.4-Old\n", 0, 1, "", "SSH-1.3-Quillarch_4.5\n", "SSH-1.4-Old",
                    0, 1},
        VersionCase{"Version12IsTooOld", "SSH-1.2-Older\n", 0, SSH_ERR_PROTOCOL,
                    "Remote machine has too old SSH software version.", "", "", 0, 0},
        VersionCase{"Protocol1HostMeetsAProtocol2Key", "SSH-1.5-Old\n", SSH_PROTO_2, SSH_ERR_VERSION,
                    "Protocol major versions differ: 2 vs. 1", "", "", 0, 0},
        VersionCase{"UnknownMajorVersion", "SSH-3.0-Future\n", 0, SSH_ERR_VERSION,
                    "Protocol major versions differ: 2 vs. 3", "", "", 0, 0},
        VersionCase{"NoSoftwareVersion", "SSH-2.0\r\n", 0, SSH_ERR_PROTOCOL,
                    "Bad remote protocol version identification: 'SSH-2.0'", "", "", 0, 0},
        VersionCase{"LineNotEndedYetWaits", "SSH-2.0-Host", 0, SSH_STATE_VERSION, "", "", "", 0, 0},
        VersionCase{"NothingYetWaits", "", 0, SSH_STATE_VERSION, "", "", "", 0, 0},
        VersionCase{"LineWithoutEndPastTheBound", "Welcome\r\n" + kLongLine, 0, SSH_ERR_PROTOCOL,
                    "The host sent a line with no line end within 255 bytes before its protocol version "
                    "identification.",
                    "", "", 0, 0},
        VersionCase{"IdentificationPastTheBound", "SSH-2.0-" + kLongLine + "\n", 0, SSH_ERR_PROTOCOL,
                    "Remote protocol version identification has no line end within 255 bytes.", "", "", 0, 0},
        VersionCase{"IdentificationJustWithinTheBound", kLongestIdentification + "\n", 0, 1, "", kLocal2,
                    kLongestIdentification.c_str(), 1, 0}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

TEST(SSHControl, BytesBehindTheIdentificationStayForThePacketLayer)
{
    SessionHost host;
    SSHControl control(&host);
    // The length is given because the data starts with null bytes, which would end a C string. One
    // byte is 0x0A, a line feed, so an exchange that went on looking for lines would eat part of
    // the packet.
    const std::string packet("\x00\x00\x01\x0c\x0a\x14more", 10);
    Feed(control, "SSH-2.0-Host\r\n" + packet);
    EXPECT_EQ(Exchange(control), SSH_STATE_VERSION_DONE);
    EXPECT_EQ(StreamText(control, SSH_STREAM_CONNECTION_IN), packet);
}

TEST(SSHControl, OtherLinesBeforeTheIdentificationAreBounded)
{
    SessionHost host;
    SSHControl control(&host);
    std::string lines;
    // Adds whole lines until the limit is passed. Each has 49 bytes, far below the bound for one
    // line, so it is the total that fails: with a limit of 8192 the loop stops after 168 lines, at
    // 8232 bytes.
    while (lines.size() <= SSHControl::kMaxSkippedBytes)
        lines += "This host talks a lot before it says who it is.\r\n";
    Feed(control, lines + "SSH-2.0-Host\n");
    EXPECT_EQ(Exchange(control), SSH_ERR_PROTOCOL);
    EXPECT_EQ(StreamText(control, SSH_STREAM_CONNECTION_OUT), "");
    const std::string text = "The host sent more than 8192 bytes before its protocol version identification.";
    EXPECT_EQ(control.Context()->error_text, text);
    EXPECT_TRUE(host.Logged(text));
}

// A host that closes before the session is connected (after its version
// line, in the key exchange, during authentication) leaves the client an
// error screen that says so; one that closes a connected session ends it
// without one. Neither end is this side's.
TEST(SSHControl, AHostThatClosesDuringTheSetUpLeavesAScreenThatSaysSo)
{
    const int states[] = {SSH_STATE_VERSION, SSH_STATE_CONNECTING, SSH_STATE_CONNECTED};
    for (int state : states) {
        SCOPED_TRACE(state);
        SessionHost host;
        SSHControl control(&host);
        // The state is set by hand, which lets one loop reach each stage without a host that plays
        // the whole protocol.
        control.Context()->state = state;
        control.HostClosed();
        bool endOfFile = false;
        std::string screen = ReadAll(control, &endOfFile);
        EXPECT_FALSE(control.EndedLocally());
        if (state == SSH_STATE_CONNECTED) {
            EXPECT_EQ(control.GetState(), SSH_STATE_DISCONNECTED);
            EXPECT_EQ(screen, "");
            EXPECT_TRUE(endOfFile);
            continue;
        }
        const std::string text = "Connection closed by remote host during the SSH set-up.";
        EXPECT_EQ(control.GetState(), SSH_ERR_PROTOCOL);
        EXPECT_NE(screen.find("SSH Error:\r\n" + text), std::string::npos) << screen;
        EXPECT_TRUE(host.Logged(text));
        // The screen still has to be seen, so the end of file is held back. A connected session
        // has no screen and reports the end in its first read.
        EXPECT_FALSE(endOfFile);
    }
}

// Who ended the session decides what the proxy logs: an error or a
// disconnect of this side is local, also when the host closes afterwards.
TEST(SSHControl, EndsOfThisSideAreLocalAndStaySoWhenTheHostClosesAfterwards)
{
    SessionHost host;
    SSHControl control(&host);
    EXPECT_FALSE(control.EndedLocally());
    // 300 bytes without a line end exceed the bound for a line, so the next Step fails with an
    // error raised on this side.
    Feed(control, std::string(300, 'x'));
    control.Step();
    EXPECT_EQ(control.GetState(), SSH_ERR_PROTOCOL);
    EXPECT_TRUE(control.EndedLocally());
    control.HostClosed();
    EXPECT_TRUE(control.EndedLocally());

    SSHControl disconnected(&host);
    disconnected.Context()->state = SSH_STATE_CONNECTED;
    // packet_disconnect does not return normally: it unwinds to the guard, which therefore gives
    // false.
    EXPECT_FALSE(ssh_run_guarded([&] { packet_disconnect(disconnected.Context(), "Corrupted MAC on input."); }));
    EXPECT_TRUE(disconnected.EndedLocally());
}

TEST(SSHControl, AStateBetweenTheKnownOnesBecomesAProtocolError)
{
    SessionHost host;
    SSHControl control(&host);
    // A value that belongs to no known state. Step has to turn it into an error, since ignoring it
    // would leave the session stuck.
    control.Context()->state = 50;
    control.Step();
    EXPECT_EQ(control.GetState(), SSH_ERR_PROTOCOL);
}

// A host that answers the identification and then stays silent: the
// thread waits inside the key exchange, and deleting the control must still
// end and join it.
TEST(SSHControl, ConnectionThreadStartsAfterTheExchangeAndTeardownJoinsIt)
{
    SessionHost host;
    // Held by pointer so that the test picks the moment of destruction. The host is declared first
    // and so outlives the control and its thread.
    auto control = std::make_unique<SSHControl>(&host);
    const std::string line = "SSH-2.0-Silent\r\n";
    control->ProcessHostData(line.data(), static_cast<int>(line.size()));
    EXPECT_EQ(control->GetState(), SSH_STATE_CONNECTING);
    // The thread's KEXINIT follows the identification line; each write for
    // the host asked the session for a step.
    std::string out;
    char buffer[4096];
    // The thread writes at its own pace, so output is gathered in pieces for up to about 5 seconds
    // of waiting, until more than the identification line has arrived.
    for (int i = 0; i < 500 && out.size() <= sizeof kLocal2; ++i) {
        int n = control->GetHostData(buffer, sizeof buffer);
        out.append(buffer, static_cast<size_t>(n));
        if (n == 0)
            SleepMilliseconds(10);
    }
    ASSERT_GT(out.size(), sizeof kLocal2);
    EXPECT_EQ(out.substr(0, sizeof kLocal2 - 1), kLocal2);
    // A packet opens with 4 bytes of length and 1 byte of padding length, so the message type sits
    // 5 bytes behind the line, at index 22 + 5 = 27.
    EXPECT_EQ(static_cast<uint8_t>(out[sizeof kLocal2 - 1 + 5]), 20);  // SSH2_MSG_KEXINIT
    EXPECT_GT(host.steps.load(), 0);
    EXPECT_TRUE(control->isAlive());
    // The thread is still alive and waiting for a silent host. The destructor must wake it and
    // wait for it, or the test would hang here or the thread would go on using a freed object.
    control.reset();
}

// A protocol 1 host gets the line for 1.5 and the connection thread's
// protocol 1 key exchange: a first packet of another type than the public
// key ends the session with a DISCONNECT that says why.
TEST(SSHControl, AProtocol1HostThatSendsNoPublicKeyIsDisconnected)
{
    SessionHost host;
    SSHControl control(&host);
    std::string input = "SSH-1.5-Old\n";
    // Length 5 (type and CRC), 3 bytes of padding, type 99, CRC.
    uint8_t body[8] = {0, 0, 0, 99};
    // The checksum covers the three padding bytes and the type, and fills the last four bytes in
    // big-endian order. It has to be right, otherwise the packet would fail on its checksum and
    // never reach the check of its type.
    write_be32(body + 4, crc32_compute(body, 4));
    // The explicit 4 is needed because the length field begins with null bytes. Length 5 is padded
    // to the next multiple of 8, which gives the 3 padding bytes and the 8 bytes of body.
    input.append("\0\0\0\5", 4);
    input.append(reinterpret_cast<const char*>(body), sizeof body);
    control.ProcessHostData(input.data(), static_cast<int>(input.size()));
    // The thread ends on its own after the bad packet. State and output are read after that, when
    // they no longer change.
    ASSERT_TRUE(WaitForThreadEnd(control));
    EXPECT_EQ(control.GetState(), SSH_STATE_DISCONNECTED);
    std::string out(4096, '\0');
    out.resize(static_cast<size_t>(control.GetHostData(out.data(), static_cast<int>(out.size()))));
    EXPECT_EQ(out.substr(0, 22), "SSH-1.5-Quillarch_4.5\n");
    EXPECT_NE(out.find("Protocol error: expected packet type 2, got 99"), std::string::npos);
    bool endOfFile = false;
    std::string screen = ReadAll(control, &endOfFile);
    EXPECT_NE(screen.find("Disconnecting: Protocol error: expected packet type 2, got 99"), std::string::npos)
        << screen;
    // A disconnect shows its text without the error heading and lets the end of file follow in the
    // same read, whereas an error screen waits for a key.
    EXPECT_EQ(screen.find("SSH Error:"), std::string::npos) << screen;
    EXPECT_TRUE(endOfFile);
    EXPECT_GT(host.steps.load(), 0);
}

// The end of a session is reported once: HasClientData must not stay true
// after the screen (or the end) has been given, else a drain never ends.
TEST(SSHControl, ExpiredSetUpShowsItsScreenOnceThenAKeyEndsTheSession)
{
    SessionHost host;
    SSHControl control(&host);
    control.Expire("The host did not complete the SSH set-up in time.");
    EXPECT_EQ(control.GetState(), SSH_ERR_PROTOCOL);
    ASSERT_TRUE(control.HasClientData());
    // Starts as true so that the false expected below proves that read wrote it.
    bool endOfFile = true;
    std::string screen = ReadAll(control, &endOfFile);
    EXPECT_NE(screen.find("The host did not complete the SSH set-up in time."), std::string::npos) << screen;
    EXPECT_FALSE(endOfFile);
    EXPECT_EQ(control.GetUIState(), UI_STATE_ERROR_SHOWN);
    EXPECT_EQ(host.forcedDisconnects, 1);
    // With the screen delivered there is nothing left to fetch, although the session is still
    // waiting for a key.
    EXPECT_FALSE(control.HasClientData());
    EXPECT_EQ(ReadAll(control, &endOfFile), "");

    // With the screen showing, a key is taken as its acknowledgement: it counts as written, queues
    // the host's end and moves the UI state to done. The next read can then report the end of
    // file.
    EXPECT_EQ(control.write("q", 1), 1);
    EXPECT_EQ(host.queued, std::vector<int>{kSshQueueHostDead});
    EXPECT_EQ(control.GetUIState(), UI_STATE_DONE);
    ReadAll(control, &endOfFile);
    EXPECT_TRUE(endOfFile);
    EXPECT_FALSE(control.HasClientData());
}

TEST(SSHControl, AnEndWithoutErrorIsReportedAsEndOfFileOnce)
{
    SessionHost host;
    SSHControl control(&host);
    control.Context()->state = SSH_STATE_CONNECTED;
    control.HostClosed();
    EXPECT_EQ(control.GetState(), SSH_STATE_DISCONNECTED);
    ASSERT_TRUE(control.HasClientData());
    bool endOfFile = false;
    EXPECT_EQ(ReadAll(control, &endOfFile), "");
    EXPECT_TRUE(endOfFile);
    // The end counts as client data until one read has delivered it. If it still counted
    // afterwards, a caller looping on HasClientData would never stop.
    EXPECT_FALSE(control.HasClientData());
}

TEST(SSHControl, TheScreenWaitsForRoomAndForTheTextBeforeIt)
{
    SessionHost host;
    SSHControl control(&host);
    const std::string text(100, 'o');
    // Places 100 bytes of ordinary output in front of the screen, to show that an expiry neither
    // drops nor overtakes text that is already waiting.
    SSHSOCK_send(control.Context(), control.Context()->socks[SSH_STREAM_STDOUT], text.data(),
                 static_cast<int>(text.size()));
    control.Expire("expired");
    char small[64];
    bool endOfFile = false;
    // The first read fills its 64 bytes with output alone, so the UI state must not yet say that
    // the screen was shown. The second returns the other 36 bytes and then the screen.
    EXPECT_EQ(control.read(small, sizeof small, &endOfFile), 64);
    EXPECT_EQ(control.GetUIState(), UI_STATE_NONE);
    EXPECT_TRUE(control.HasClientData());
    std::string rest = ReadAll(control, &endOfFile);
    EXPECT_EQ(rest.substr(0, 36), std::string(36, 'o'));
    EXPECT_NE(rest.find("SSH Error:"), std::string::npos);
}

TEST(SSHControl, KeystrokesWithoutAPromptGoToTheHostUnchanged)
{
    SessionHost host;
    SSHControl control(&host);
    // Seven bytes, among them a Ctrl-C, an escape sequence and a carriage return. With no prompt
    // or screen showing, none of them has a meaning on this side.
    const std::string keys("ls\x03\x1b[A\r", 7);
    EXPECT_EQ(control.write(keys.data(), static_cast<int>(keys.size())), static_cast<int>(keys.size()));
    EXPECT_EQ(StreamText(control, SSH_STREAM_STDIN), keys);
    EXPECT_TRUE(host.queued.empty());
}

// Input for the host that nothing takes (a host whose window is shut) is
// held to a bound: past it the proxy stops reading the client, except that
// a prompt's answer always gets through, and an ended session holds nothing.
TEST(SSHControl, InputForTheHostIsFullAtItsBoundUnlessAPromptWaits)
{
    struct Case {
        const char* name;
        uint32_t bytes;
        int uiState;
        int state;
        bool full;
    };
    const uint32_t limit = SSHControl::kHostInputLimit;
    // The bound itself already counts as full: limit - 1 is not, limit is. A waiting prompt or an
    // ended session overrides the amount, even at four times the limit.
    const Case cases[] = {
        {"nothing", 0, UI_STATE_NONE, SSH_STATE_VERSION, false},
        {"below the bound", limit - 1, UI_STATE_NONE, SSH_STATE_VERSION, false},
        {"at the bound", limit, UI_STATE_NONE, SSH_STATE_VERSION, true},
        {"far past it", 4 * limit, UI_STATE_NONE, SSH_STATE_VERSION, true},
        {"a user name prompt", 4 * limit, UI_STATE_USERNAME, SSH_STATE_VERSION, false},
        {"a password prompt", 4 * limit, UI_STATE_PASSWORD, SSH_STATE_VERSION, false},
        {"ended", 4 * limit, UI_STATE_NONE, SSH_STATE_DISCONNECTED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHost host;
        SSHControl control(&host);
        const std::string keys(c.bytes, 'k');
        // The bytes are written before the prompt or end state is set, so they take the ordinary
        // path to the host and wait there in full, whatever the case is about.
        control.write(keys.data(), static_cast<int>(keys.size()));
        control.Context()->ui_state = c.uiState;
        control.Context()->state = c.state;
        // The amount waiting is reported unchanged in each case. Prompt and state influence just
        // the answer to whether input is full.
        EXPECT_EQ(control.HostInputWaiting(), c.bytes);
        EXPECT_EQ(control.HostInputFull(), c.full);
    }
}

TEST(SSHControl, AnInvalidUserKeyEndsTheSessionBeforeAnyThread)
{
    SessionHost host;
    // Must be set before the control exists: the constructor already judges the key, and the state
    // is an error before any host data arrives.
    host.key = "not a key at all";
    SSHControl control(&host);
    EXPECT_EQ(control.GetState(), SSH_ERR_AUTH);
    const std::string line = "SSH-2.0-Host\n";
    // A valid identification arriving after the failure must not revive the session: no thread
    // starts, and the host gets no version line in return.
    control.ProcessHostData(line.data(), static_cast<int>(line.size()));
    EXPECT_FALSE(control.isAlive());
    bool endOfFile = true;
    std::string screen = ReadAll(control, &endOfFile);
    EXPECT_NE(screen.find("The user-provided key is not valid."), std::string::npos) << screen;
    EXPECT_EQ(StreamText(control, SSH_STREAM_CONNECTION_OUT), "");
}

TEST(SSHControl, TheContextCopiesTheHostsCredentialsAndTerminal)
{
    class TerminalHost : public SessionHost {
    public:
        const char* TerminalType() const override { return "vt220-with-a-very-long-terminal-name"; }
        int TerminalRows() const override { return -5; }
        int TerminalColumns() const override { return 132; }
    } host;
    SSHControl control(&host);
    SSHVars* vars = control.Context();
    EXPECT_STREQ(vars->user_name, "tester");
    EXPECT_STREQ(vars->password, "secret");
    // The copied name stops at 31 characters, here "vt220-with-a-very-long-terminal", without the
    // final "-name".
    EXPECT_EQ(std::string(vars->terminal_type), std::string("vt220-with-a-very-long-terminal-name").substr(0, 31));
    // A row count of -5 is unusable and is replaced by 24, while the plausible 132 columns are
    // kept.
    EXPECT_EQ(vars->rows, 24);
    EXPECT_EQ(vars->columns, 132);
    EXPECT_STREQ(vars->host_name, "session");
}

}  // namespace
