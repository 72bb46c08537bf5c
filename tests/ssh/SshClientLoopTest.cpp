// The interactive loop against a scripted host: the terminal and shell
// requests with the client's terminal values, the exit status, the escape
// commands typed by the client, the host's own channel opens and requests,
// and a host DISCONNECT in every state of the session, which ends it in one
// pass and still hands the client what the host had sent before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SshChannelTestHost.h"
#include "ssh/session/SshClientEscape.h"

namespace {

using ssh_test::Bytes;
using ssh_test::BytesOf;
using ssh_test::FakeKex;
using ssh_test::FakeKexHost;
using ssh_test::HostMessage;
using ssh_test::kHostChannel;
using ssh_test::LoopHost;
using ssh_test::Payload;
using ssh_test::Reader;
using ssh_test::SessionValues;

// The requests the host received on its channel: (name, want reply, the rest).
struct Request {
    // The name picks the test's expectation, wantReply is the byte after it, and rest holds the
    // request's own fields still in wire form, to be read with a second Reader.
    std::string name;
    int wantReply;
    Bytes rest;
};

// Keeps the order in which the messages came, so callers can check that one request precedes
// another. Messages of other types are dropped, and a wrong channel number fails the running test
// but does not stop the parsing.
std::vector<Request> RequestsOf(const std::vector<HostMessage>& messages)
{
    std::vector<Request> requests;
    for (const HostMessage& message : LoopHost::OfType(messages, SSH2_MSG_CHANNEL_REQUEST)) {
        Reader reader(message.data);
        EXPECT_EQ(reader.U32(), kHostChannel);
        Request request;
        request.name = reader.Text();
        request.wantReply = reader.Byte();
        // What the reader has left marks where the request's own fields begin. For "shell" the
        // channel takes 4 bytes, the name 4 + 5 and the reply flag 1, so at is 14, the whole
        // message, and rest is empty; "break" leaves 4 more bytes.
        size_t at = message.data.size() - reader.Left();
        request.rest.assign(message.data.begin() + static_cast<long>(at), message.data.end());
        requests.push_back(request);
    }
    return requests;
}

// One set of terminal values given to the session and what the host must see for it. A null type
// and sizes of zero or less stand for values not given.
struct TerminalCase {
    const char* name;
    const char* terminal;
    int32_t rows;
    int32_t columns;
    std::string expectedTerminal;
    uint32_t expectedRows;
    uint32_t expectedColumns;
};

// Each value falls back on its own: without a type it is "xterm", without rows 24, without columns
// 80. With 50 rows and 0 columns the host therefore gets 50 by 80, not the full default size.
TEST(SshClientLoopSession, PtyRequestCarriesTheClientsTerminalThenTheShellRequestFollows)
{
    // The table below keeps only the c_str() pointer, so this string has to outlive it. Its 40
    // characters must arrive cut to 31.
    const std::string longType(40, 't');
    const TerminalCase cases[] = {
        {"given", "vt220", 33, 100, "vt220", 33, 100},
        {"none given", nullptr, 0, 0, "xterm", 24, 80},
        {"negative sizes", "ansi", -5, -1, "ansi", 24, 80},
        {"one size given", "xterm-256color", 50, 0, "xterm-256color", 50, 80},
        {"type longer than the field", longType.c_str(), 24, 80, std::string(31, 't'), 24, 80},
    };
    const Bytes modes = {128, 0, 0, 0x96, 0, 129, 0, 0, 0x96, 0, 0};
    for (const TerminalCase& row : cases) {
        SCOPED_TRACE(row.name);
        SessionValues values;
        values.terminal = row.terminal;
        values.rows = row.rows;
        values.columns = row.columns;
        LoopHost loop(values);
        loop.Confirm();
        ASSERT_EQ(loop.Pass(), 1);
        std::vector<Request> requests = RequestsOf(loop.HostReceive());
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].name, "pty-req");
        EXPECT_EQ(requests[0].wantReply, 0);
        Reader pty(requests[0].rest);
        // On the wire the columns come before the rows, the reverse of the order in the table. The
        // two zeros after them are the sizes in pixels.
        EXPECT_EQ(pty.Text(), row.expectedTerminal);
        EXPECT_EQ(pty.U32(), row.expectedColumns);
        EXPECT_EQ(pty.U32(), row.expectedRows);
        EXPECT_EQ(pty.U32(), 0u);
        EXPECT_EQ(pty.U32(), 0u);
        EXPECT_EQ(pty.Str(), modes);
        // Nothing may follow the modes; a field too many would otherwise go unnoticed.
        EXPECT_EQ(pty.Left(), 0u);
        EXPECT_EQ(requests[1].name, "shell");
        EXPECT_EQ(requests[1].wantReply, 0);
        EXPECT_TRUE(requests[1].rest.empty());
        EXPECT_EQ(packet_interactive_flag(loop.client.get()), 1);
    }
}

// The host's requests before it ends the channel, and what the client must make of them. A status
// of -1 means that no exit-status request came.
struct ExitCase {
    const char* name;
    std::vector<Bytes> requests;  // CHANNEL_REQUEST payloads before EOF and CLOSE
    int status;
    std::vector<int> replies;     // the client's answers, in order
};

// A reply is due only when the request's flag byte is 1: success for exit-status, failure for a
// request the client does not serve. A session that ends without a status still logs one, as -1.
TEST(SshClientLoopSession, ExitStatusIsKeptAndLoggedWhenTheSessionEnds)
{
    const ExitCase cases[] = {
        {"exit status 0", {Payload().U32(0).Str("exit-status").Byte(0).U32(0)}, 0, {}},
        {"exit status 3 with a reply", {Payload().U32(0).Str("exit-status").Byte(1).U32(3)}, 3,
         {SSH2_MSG_CHANNEL_SUCCESS}},
        {"a request the client does not serve", {Payload().U32(0).Str("exit-signal").Byte(1).Str("KILL")}, -1,
         {SSH2_MSG_CHANNEL_FAILURE}},
        {"no exit status", {}, -1, {}},
    };
    for (const ExitCase& row : cases) {
        SCOPED_TRACE(row.name);
        LoopHost loop;
        loop.Confirm();
        ASSERT_EQ(loop.Pass(), 1);
        // Takes the terminal and shell requests off the queue, so that the messages read below are
        // the client's answers alone.
        loop.HostReceive();
        for (const Bytes& request : row.requests)
            loop.HostSend(SSH2_MSG_CHANNEL_REQUEST, request);
        // The requests get a pass of their own while the channel is still open. The answers can
        // then be compared before EOF and CLOSE bring the client's closing messages, and this pass
        // must still return 1.
        ASSERT_EQ(loop.Pass(), 1);
        std::vector<int> replies;
        for (const HostMessage& message : loop.HostReceive()) {
            replies.push_back(message.type);
            Reader reader(message.data);
            EXPECT_EQ(reader.U32(), kHostChannel);
        }
        EXPECT_EQ(replies, row.replies);
        loop.HostSend(SSH2_MSG_CHANNEL_EOF, Payload().U32(0));
        loop.HostSend(SSH2_MSG_CHANNEL_CLOSE, Payload().U32(0));
        EXPECT_EQ(loop.Pass(), 0);
        EXPECT_TRUE(loop.client.host.Logged("Exit status " + std::to_string(row.status)));
    }
}

// A status is taken only for the session's own channel. One for a second, existing channel is a
// channel error: the pass returns 0, the state holds the error code, and the stored status stays
// at -1 instead of becoming the 1 that was sent.
TEST(SshClientLoopSession, ExitStatusForAnotherChannelEndsTheSession)
{
    LoopHost loop;
    loop.Confirm();
    ASSERT_EQ(loop.Pass(), 1);
    // Adds a second channel to the client's table, so that the request for channel 1 below names
    // one that exists and is merely not the session's.
    ASSERT_TRUE(ssh_run_guarded([&] {
        channel_new(loop.client.get(), "session", SSH_CHANNEL_OPENING, SSHSOCK_none(), SSHSOCK_none(),
                    SSHSOCK_none(), 100, 100, 0, "other", 0);
    }));
    loop.HostSend(SSH2_MSG_CHANNEL_REQUEST, Payload().U32(1).Str("exit-status").Byte(0).U32(1));
    EXPECT_EQ(loop.Pass(), 0);
    EXPECT_EQ(loop.State(), SSH_ERR_CHANNEL);
    EXPECT_EQ(loop.ErrorText(), "client_input_channel_req: unexpected channel 0");
    EXPECT_EQ(loop.client->client_loop.exit_status, -1);
}

// The refusal goes back to the host's channel number, 42, with reason 1. Hosts with the
// compatibility flag must get nothing beyond these two numbers, the others also get a text and an
// empty language field. Either way the session stays connected.
TEST(SshClientLoopSession, HostsChannelOpensAreRefusedAndTheSessionGoesOn)
{
    for (uint32_t compat : {0u, static_cast<uint32_t>(SSH_BUG_OPENFAIL_NOTEXT)}) {
        SCOPED_TRACE(compat);
        LoopHost loop;
        loop.client->compat_flags = compat;
        loop.Confirm();
        ASSERT_EQ(loop.Pass(), 1);
        loop.HostReceive();
        loop.HostSend(SSH2_MSG_CHANNEL_OPEN,
                      Payload().Str("x11").U32(42).U32(0x10000).U32(0x4000).Str("127.0.0.1").U32(6010));
        ASSERT_EQ(loop.Pass(), 1);
        std::vector<HostMessage> sent = loop.HostReceive();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, SSH2_MSG_CHANNEL_OPEN_FAILURE);
        Payload expected = Payload().U32(42).U32(1);
        if (compat == 0)
            expected.Str("open failed").Str("");
        EXPECT_EQ(sent[0].data, expected.bytes());
        EXPECT_EQ(loop.State(), SSH_STATE_CONNECTED);
    }
}

// Of the five messages only the first asks for a reply, so exactly one REQUEST_FAILURE may come
// back. The second has its flag at 0, and the success and failure messages are answers themselves,
// which must not be answered in turn.
TEST(SshClientLoopSession, GlobalRequestsAndUnknownMessagesGetTheirAnswers)
{
    LoopHost loop;
    loop.Confirm();
    ASSERT_EQ(loop.Pass(), 1);
    loop.HostReceive();
    loop.HostSend(SSH2_MSG_GLOBAL_REQUEST, Payload().Str("keepalive@example.org").Byte(1));
    loop.HostSend(SSH2_MSG_GLOBAL_REQUEST, Payload().Str("hostkeys@example.org").Byte(0));
    loop.HostSend(SSH2_MSG_REQUEST_SUCCESS);
    loop.HostSend(SSH2_MSG_REQUEST_FAILURE);
    loop.HostSend(150, Payload().U32(1));
    ASSERT_EQ(loop.Pass(), 1);
    std::vector<HostMessage> sent = loop.HostReceive();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, SSH2_MSG_REQUEST_FAILURE);
    EXPECT_TRUE(sent[0].data.empty());
    // The host end's packet layer takes the UNIMPLEMENTED itself and logs
    // the sequence number of the host's sixth message after the confirmation.
    EXPECT_TRUE(loop.host.host.Logged("Received SSH2_MSG_UNIMPLEMENTED for 5"));
    EXPECT_EQ(loop.State(), SSH_STATE_CONNECTED);
}

// The proxy shuts the host's stream when the host's connection ends: the
// loop tells the client on its screen before the streams close, and ends
// without an error.
TEST(SshClientLoopSession, HostConnectionEndIsToldToTheClientBeforeTheStreamsClose)
{
    LoopHost loop;
    loop.Confirm();
    ASSERT_EQ(loop.Pass(), 1);
    // Ends only the receiving direction of the client's connection stream, so its next read finds
    // the end of the stream, just as when the host has gone.
    ASSERT_EQ(SSHSOCK_shutdown(loop.client.get(), loop.client->socks[SSH_STREAM_CONNECTION_IN], SSHSOCK_SHUT_RECEIVE),
              0);
    EXPECT_EQ(loop.Pass(), 0);
    EXPECT_NE(loop.TakeStderr().find("Connection to Host1 closed by remote host.\r\n"), std::string::npos);
    EXPECT_EQ(loop.State(), SSH_STATE_CONNECTED);
    // The loop has given up its handle by now, yet the text above could still be read, so it was
    // written before the close.
    EXPECT_EQ(loop.client->socks[SSH_STREAM_STDERR], SSHSOCK_none());
}

// Keystrokes through the escape filter, in the reads given, with '~' as the
// escape character.
struct EscapeCase {
    const char* name;
    std::vector<std::string> reads;
    std::string sent;      // bytes for the host
    std::string messages;  // the loop's answers for the client's screen
    // The number of bytes this one read added for the host, 0 when a command used it up, or -1
    // when the client asked to terminate. Earlier reads are not counted.
    int lastResult;        // of the last read
    bool quit;
    bool rekey;
};

// Every case starts as if a line had just ended, which is why "~." works as the very first keys.
// Text before a terminate is still passed on: "ls\r~.rm *\r" leaves "ls\r" for the host although
// the result is -1. A command leaves the line end flag set, so in "~?~." the second escape counts
// too.
std::vector<EscapeCase> EscapeCases()
{
    const std::string help =
        "~?\r\nSupported escape sequences:\r\n~.  - terminate connection\r\n~B  - send a BREAK to the remote "
        "system\r\n~R  - Request rekey (SSH protocol 2 only)\r\n~?  - this message\r\n~~  - send the escape "
        "character by typing it twice\r\n(Note that escapes are only recognized immediately after newline.)\r\n";
    return {
        {"plain text", {"ls -l\r"}, "ls -l\r", "", 6, false, false},
        {"terminate drops the rest of the read", {"ls\r~.rm *\r"}, "ls\r", "~.\r\n", -1, true, false},
        {"terminate as the very first keys", {"~."}, "", "~.\r\n", -1, true, false},
        {"terminate after a line feed", {"a\n~."}, "a\n", "~.\r\n", -1, true, false},
        {"help sends nothing", {"~?"}, "", help, 0, false, false},
        {"escape typed twice is sent once", {"\r~~x"}, "\r~x", "", 3, false, false},
        {"not after a line end", {"a~.b"}, "a~.b", "", 4, false, false},
        {"unknown command sends both", {"\r~x"}, "\r~x", "", 3, false, false},
        {"escape split across reads", {"\r~", "."}, "\r", "~.\r\n", -1, true, false},
        {"line end flag kept over a command", {"~?~."}, "", help + "~.\r\n", -1, true, false},
        {"re-key request", {"~R"}, "", "", 0, false, true},
    };
}

// A session with '~' as its escape character right after a line end, and
// the two buffers the escape filter writes.
class EscapeSession {
public:
    // Fills in by hand the few session fields the filter needs, so no host or loop is involved.
    // The flag in last_was_cr makes an escape valid from the first byte.
    explicit EscapeSession(uint32_t compat = 0)
    {
        m_session->proto20_mode = 1;
        m_session->compat_flags = compat;
        m_session->client_loop.escape_char = '~';
        m_session->client_loop.last_was_cr = 1;
        buffer_setup(m_session.get(), &m_input);
        buffer_setup(m_session.get(), &m_messages);
    }
    // The buffers are released through the session, which is still alive here because members are
    // destroyed only after this body.
    ~EscapeSession()
    {
        buffer_release(m_session.get(), &m_input);
        buffer_release(m_session.get(), &m_messages);
    }

    // Runs one read through the filter and returns its result. Neither buffer is emptied between
    // calls, so output adds up over several reads, and an escape begun in one read can be finished
    // by the next.
    int Feed(const std::string& read)
    {
        int result = 0;
        EXPECT_TRUE(ssh_run_guarded([&] {
            result = client_handle_escapes(m_session.get(), reinterpret_cast<const uint8_t*>(read.data()), &m_input,
                                           &m_messages, static_cast<int>(read.size()));
        }));
        return result;
    }
    std::string Sent() const { return Text(m_input); }
    std::string Messages() const { return Text(m_messages); }
    const SshClientLoopState& Loop() const { return m_session->client_loop; }
    bool Logged(const std::string& line) const { return m_session.host.Logged(line); }

private:
    // Copies by length and leaves the buffer as it is, so the checks can look at it repeatedly.
    static std::string Text(const SshBuffer& buffer)
    {
        return std::string(reinterpret_cast<const char*>(buffer_data(&buffer)), buffer_len(&buffer));
    }

    ssh_test::TestSession m_session;
    SshBuffer m_input{};
    SshBuffer m_messages{};
};

TEST(SshClientLoopEscape, KeystrokesRunThroughTheEscapeCommands)
{
    for (const EscapeCase& row : EscapeCases()) {
        SCOPED_TRACE(row.name);
        // One session serves all reads of a row, since the split escape depends on state kept from
        // the read before; a new row starts afresh.
        EscapeSession session;
        int result = 0;
        for (const std::string& read : row.reads)
            result = session.Feed(read);
        EXPECT_EQ(session.Sent(), row.sent);
        EXPECT_EQ(session.Messages(), row.messages);
        EXPECT_EQ(result, row.lastResult);
        EXPECT_EQ(session.Loop().quit != 0, row.quit);
        EXPECT_EQ(session.Loop().rekey_requested != 0, row.rekey);
    }
}

// The keys are still used up, as the result 0 shows, but the request flag stays clear and the
// user's wish ends as a log line.
TEST(SshClientLoopEscape, RekeyRequestForAHostWithoutRekeyingIsOnlyANote)
{
    EscapeSession session(SSH_BUG_NO_REKEY);
    EXPECT_EQ(session.Feed("~R"), 0);
    EXPECT_EQ(session.Loop().rekey_requested, 0);
    EXPECT_TRUE(session.Logged("Server does not support re-keying"));
}

// Goes through the whole loop instead of the filter alone. The request carries 1000 milliseconds,
// the typed keys must not reach the host as data, and the echo of the command appears on the
// client's error stream.
TEST(SshClientLoopEscape, BreakCommandSendsABreakRequestOfOneSecond)
{
    LoopHost loop;
    loop.client->client_loop.escape_char = '~';
    loop.Confirm();
    ASSERT_EQ(loop.Pass(), 1);
    loop.HostReceive();
    loop.Type("~B");
    ASSERT_EQ(loop.Pass(), 1);
    std::vector<HostMessage> sent = loop.HostReceive();
    std::vector<Request> requests = RequestsOf(sent);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].name, "break");
    EXPECT_EQ(requests[0].wantReply, 0);
    EXPECT_EQ(Reader(requests[0].rest).U32(), 1000u);
    EXPECT_TRUE(LoopHost::OfType(sent, SSH2_MSG_CHANNEL_DATA).empty());
    EXPECT_EQ(loop.TakeStderr(), "~B\r\n");
}

// If 0 were taken as a real escape character, the NUL and '.' after the first line end would read
// as a terminate command and end the session. With '~' the same keys lose only their last two
// bytes, which ask for the help text, so four of six are sent.
TEST(SshClientLoopEscape, EscapeCharacterZeroMeansNoEscapes)
{
    for (int escape : {0, SSH_ESCAPE_NONE, static_cast<int>('~')}) {
        SCOPED_TRACE(escape);
        LoopHost loop;
        loop.client->client_loop.escape_char = escape;
        loop.Confirm();
        ASSERT_EQ(loop.Pass(), 1);
        loop.HostReceive();
        // A NUL and '~' right after a line end: keystrokes without escapes.
        loop.Type(Bytes{'\r', 0, '.', '\r', '~', '?'});
        int result = loop.Pass();
        // The keystrokes may be spread over several data messages, so their contents are joined
        // before comparing.
        std::string sent;
        for (const HostMessage& message : LoopHost::OfType(loop.HostReceive(), SSH2_MSG_CHANNEL_DATA)) {
            Reader reader(message.data);
            reader.U32();
            sent += reader.Text();
        }
        EXPECT_EQ(result, 1);
        if (escape == '~') {
            // The length is given because the text contains a NUL, at which a plain literal would
            // be cut to "\r".
            EXPECT_EQ(sent, std::string("\r\0.\r", 4));
            EXPECT_NE(loop.TakeStderr().find("Supported escape sequences:"), std::string::npos);
        } else {
            EXPECT_EQ(sent, std::string("\r\0.\r~?", 6));
        }
    }
}

TEST(SshClientLoopEscape, TerminateEndsTheLoop)
{
    LoopHost loop;
    loop.client->client_loop.escape_char = '~';
    loop.Confirm();
    ASSERT_EQ(loop.Pass(), 1);
    loop.Type("~.");
    EXPECT_EQ(loop.Pass(), 0);
    EXPECT_EQ(loop.TakeStderr().find("~.\r\n") != std::string::npos, true);
    EXPECT_EQ(loop.client->packet.initialized, 0u);
    // Another pass after the end must do no more than report the end again.
    EXPECT_EQ(loop.Pass(), 0);
}

// The session's state when the host's DISCONNECT arrives.
enum class Stage { Opening, Open, HeldOutput, Eof, Closed, Rekeying };

struct DisconnectCase {
    const char* name;
    Stage stage;
};

TEST(SshClientLoopDisconnect, HostDisconnectEndsEveryStateInOnePassAndKeepsTheOutput)
{
    const DisconnectCase cases[] = {
        {"session channel opening", Stage::Opening},
        {"session open", Stage::Open},
        {"output held back for a slow client", Stage::HeldOutput},
        {"after the host's EOF", Stage::Eof},
        {"after the host's CLOSE with output held back", Stage::Closed},
        {"during a key re-exchange", Stage::Rekeying},
    };
    for (const DisconnectCase& row : cases) {
        SCOPED_TRACE(row.name);
        LoopHost loop;
        FakeKex kex;
        // These settings matter only in the re-key stage; the other stages never start an
        // exchange.
        kex.toHost = {"aes128-ctr", "hmac-sha1", false, 3};
        kex.toClient = {"aes128-ctr", "hmac-sha1", false, 4};
        FakeKexHost kexHost(loop, kex);
        kexHost.InstallOnClient();
        std::string expected;
        // In this stage the open request is left without a confirmation, so there is no first pass
        // and nothing to clear from the queue.
        if (row.stage == Stage::Opening) {
            loop.OpenSession();
        } else {
            loop.Confirm();
            ASSERT_EQ(loop.Pass(), 1);
            loop.HostReceive();
        }
        // Sends one block and notes it in expected, so the final comparison covers everything the
        // host sent, in order. A different letter for each block makes a lost or swapped one show
        // up.
        auto hostData = [&](size_t n, char fill) {
            std::string text(n, fill);
            expected += text;
            loop.HostSend(SSH2_MSG_CHANNEL_DATA, Payload().U32(0).Str(text));
        };
        switch (row.stage) {
        case Stage::Opening:
        case Stage::Open:
            break;
        case Stage::HeldOutput:
        case Stage::Closed:
            // Four blocks of 0x4000 bytes are 0x10000 together, the whole window the client offers
            // on its open. The pass between the two rounds lets the client take them in before the
            // host sends four more. The screen is not drained meanwhile, so output piles up.
            for (int i = 0; i < 4; ++i)
                hostData(0x4000, static_cast<char>('a' + i));
            ASSERT_EQ(loop.Pass(), 1);
            loop.HostReceive();
            for (int i = 0; i < 4; ++i)
                hostData(0x4000, static_cast<char>('e' + i));
            // Both messages arrive while output is still waiting, and that output must keep the
            // session going: the pass below returns 1, where a close with nothing held back
            // returns 0.
            if (row.stage == Stage::Closed) {
                loop.HostSend(SSH2_MSG_CHANNEL_EOF, Payload().U32(0));
                loop.HostSend(SSH2_MSG_CHANNEL_CLOSE, Payload().U32(0));
            }
            ASSERT_EQ(loop.Pass(), 1);
            // Makes sure that output really is held back; without it the case would prove nothing
            // about keeping it.
            ASSERT_GT(buffer_len(&loop.Session()->output), 0u);
            break;
        case Stage::Eof:
            hostData(100, 'z');
            loop.HostSend(SSH2_MSG_CHANNEL_EOF, Payload().U32(0));
            ASSERT_EQ(loop.Pass(), 1);
            break;
        case Stage::Rekeying:
            // The host starts the exchange but does not handle the client's answer, so it is still
            // under way when the DISCONNECT arrives.
            kexHost.Start();
            ASSERT_EQ(loop.Pass(), 1);
            ASSERT_TRUE(loop.client->packet.rekeying);
            break;
        }
        loop.HostSend(SSH2_MSG_DISCONNECT, Payload().U32(11).Str("bye").Str(""));
        // A disconnect by the host gives -1, unlike the 0 of an ordinary close or of the client's
        // own terminate command.
        EXPECT_EQ(loop.Pass(), -1);
        EXPECT_EQ(loop.State(), SSH_STATE_DISCONNECTED);
        EXPECT_TRUE(loop.client.host.Logged("Received disconnect from Host1: 11: bye"));
        // One drain after the end has to return all of it, in the held-back stages eight blocks or
        // 0x20000 bytes, though no further pass has run.
        EXPECT_EQ(loop.TakeStdout(), expected);
        // The error is reported once; later passes only say that the session is over.
        EXPECT_EQ(loop.Pass(), 0);
    }
}

}  // namespace
