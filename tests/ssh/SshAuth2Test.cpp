// User authentication against a scripted host end: the client runs on its
// connection thread over the real packet layer; the test plays the host (a
// second packet layer that reads what the client wrote and frames its
// answers) and the client's keyboard at the prompts.
#include "ssh/auth/SshAuth2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "SshPacketTestSupport.h"
#include "SshPromptTestSupport.h"
#include "ssh/SshCompat.h"
#include "ssh/session/SshErrorScreen.h"
#include "ssh/kex/SshHostKeyCheck.h"
#include "ssh/keys/SshKey.h"
#include "ssh/keys/SshKeySign.h"
#include "ssh/SshLog.h"
#include "ssh/SshScoped.h"

namespace {

using ssh_test::AllZero;
using ssh_test::Bytes;
using ssh_test::ConnectionThread;
using ssh_test::Expected;
using ssh_test::Fixture;
using ssh_test::FixturePassphrase;
using ssh_test::PacketSession;
using ssh_test::PromptSession;
using ssh_test::SessionValues;

// The client session is given these 20 bytes as its session ID, and ExpectValidSignature rebuilds
// the signed data from the same constant. A signature verifies only as long as both use it.
const Bytes kSessionId = {0x51, 0x75, 0x69, 0x6c, 0x6c, 0x61, 0x72, 0x63, 0x68, 0x2d,
                          0x73, 0x65, 0x73, 0x73, 0x69, 0x6f, 0x6e, 0x2d, 0x69, 0x64};

// A client session in protocol 2 after its first key exchange (the packet
// layer still without keys, which the tests do not need).
class AuthSession : public PromptSession {
public:
    explicit AuthSession(const SessionValues& values) : PromptSession(values)
    {
        get()->proto20_mode = 1;
        packet_set_connection(get());
        // No key exchange runs in these tests, so the ID and its length are put in by hand; a
        // public key signature covers both.
        memcpy(get()->kex.session_id, kSessionId.data(), kSessionId.size());
        get()->kex.session_id_length = static_cast<uint32_t>(kSessionId.size());
    }
    // This body runs before the base class is destroyed, so the packet layer is taken down while
    // its session still exists.
    ~AuthSession() { packet_teardown(get()); }
};

// A null user or password means that none is preset, and the client has to prompt for it; an empty
// key means that the session has no user key.
SessionValues Values(const char* user = "alice", const char* password = nullptr, const std::string& key = "")
{
    SessionValues values;
    values.user = user;
    values.password = password;
    values.key = key;
    return values;
}

// The host end of the connection.
class AuthHost {
public:
    explicit AuthHost(AuthSession& client) : m_client(client) {}

    // Waits for the client's next message and returns its type; 0 when the
    // client's thread ended (or nothing came in time) without one.
    int Next()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            // This must be read before the output is taken. Were it read afterwards, the client
            // could write its last message and end between the two steps, and that message would
            // be reported as missing.
            bool threadEnded = m_client->thread_running == 0;
            TakeClientOutput();
            uint32_t seq = 0;
            int type = packet_poll_with_seq(m_host.get(), &seq);
            if (type != 0) {
                // What was fed minus what still waits in the input buffer has been consumed by the
                // packet layer. The difference from the previous total is this message's size on
                // the wire: 100 bytes fed with 36 left, after 0 before, gives 64.
                uint64_t consumed = m_fed - buffer_len(&m_host->packet.input);
                lastWireLength = consumed - m_consumed;
                m_consumed = consumed;
                return type;
            }
            // A client that has ended without another message is a normal result and records no
            // failure; tests rely on the 0 to show that nothing more was sent.
            if (threadEnded)
                return 0;
            SleepMilliseconds(2);
        }
        // Running out of time gives 0 too, but marks the test as failed, so the two cases can be
        // told apart.
        ADD_FAILURE() << "no message from the client";
        return 0;
    }

    // Fields of the message that Next returned.
    std::string Text()
    {
        uint32_t length = 0;
        // The string taken from the packet belongs to the host's session and is released when this
        // scope ends. The copy below uses the length, so zero bytes inside the string survive.
        ScopedTrackedBlock text(m_host.get(), packet_take_string(m_host.get(), &length));
        return std::string(static_cast<const char*>(text.get()), length);
    }
    Bytes Str()
    {
        std::string text = Text();
        return Bytes(text.begin(), text.end());
    }
    int Byte() { return packet_take_char(m_host.get()); }
    uint32_t Int() { return packet_take_int(m_host.get()); }
    uint32_t Left() { return packet_bytes_left(m_host.get()); }

    // Builds and sends a message to the client.
    AuthHost& Start(int type)
    {
        // The builder calls return the host so that they can be chained. The overloads differ by
        // argument only: Text() reads a field of the received message, Text(x) appends one to the
        // message being built.
        packet_start(m_host.get(), type);
        return *this;
    }
    AuthHost& Text(const std::string& text)
    {
        packet_add_string(m_host.get(), text.data(), static_cast<uint32_t>(text.size()));
        return *this;
    }
    AuthHost& Str(const Bytes& bytes)
    {
        packet_add_string(m_host.get(), bytes.data(), static_cast<uint32_t>(bytes.size()));
        return *this;
    }
    AuthHost& Byte(int value)
    {
        packet_add_char(m_host.get(), value);
        return *this;
    }
    AuthHost& Int(uint32_t value)
    {
        packet_add_int(m_host.get(), value);
        return *this;
    }
    void Send()
    {
        // The host's packet layer frames the message into its own output. The framed bytes are
        // then moved by hand to the client's input stream, which takes the place of a network
        // connection.
        packet_send(m_host.get());
        Bytes wire = m_host.TakeWire();
        SshStream& in = m_client->streams[SSH_STREAM_CONNECTION_IN];
        // The client's thread uses this stream at the same time, so the bytes are added under its
        // lock and become visible as a whole.
        SshStreamGuard guard(in.lock);
        buffer_add(m_client.get(), &in.buffer, wire.data(), static_cast<uint32_t>(wire.size()));
    }

    // The service request and its acceptance, then the "none" request.
    void AcceptServiceAndReadNone(const std::string& user = "alice")
    {
        // An ASSERT leaves only this helper, not the test that called it; the test then goes on
        // and fails at its next expectation.
        ASSERT_EQ(Next(), SSH2_MSG_SERVICE_REQUEST);
        EXPECT_EQ(Text(), "ssh-userauth");
        Start(SSH2_MSG_SERVICE_ACCEPT).Text("ssh-userauth").Send();
        ExpectRequest(user, "none");
    }

    // Reads a USERAUTH_REQUEST up to its method name.
    void ExpectRequest(const std::string& user, const std::string& method)
    {
        // The fields must be read in wire order, since each read moves on through the packet. The
        // reader then stands at the first field that is specific to the method.
        ASSERT_EQ(Next(), SSH2_MSG_USERAUTH_REQUEST);
        EXPECT_EQ(Text(), user);
        EXPECT_EQ(Text(), "ssh-connection");
        EXPECT_EQ(Text(), method);
    }

    // The byte after the list is the partial-success flag, which these tests leave at 0.
    void Fail(const std::string& methods) { Start(SSH2_MSG_USERAUTH_FAILURE).Text(methods).Byte(0).Send(); }
    void Succeed() { Start(SSH2_MSG_USERAUTH_SUCCESS).Send(); }

    SSHVars* get() { return m_host.get(); }

    uint64_t lastWireLength = 0;

private:
    void TakeClientOutput()
    {
        Bytes bytes;
        {
            // The output is copied and cleared under one lock, so no byte is taken twice or lost.
            // The lock is released before the host parses the bytes, so the client is not held up
            // meanwhile.
            SshStream& out = m_client->streams[SSH_STREAM_CONNECTION_OUT];
            SshStreamGuard guard(out.lock);
            bytes.assign(buffer_data(&out.buffer), buffer_data(&out.buffer) + buffer_len(&out.buffer));
            buffer_reset(&out.buffer);
        }
        if (!bytes.empty()) {
            packet_feed_input(m_host.get(), bytes.data(), static_cast<uint32_t>(bytes.size()));
            // Next derives the length of a message from this total, so every byte given to the
            // packet layer must be counted here.
            m_fed += bytes.size();
        }
    }

    // Only a reference is kept, so the client session must be declared before the host in a test
    // and outlive it.
    AuthSession& m_client;
    PacketSession m_host;
    uint64_t m_fed = 0;
    uint64_t m_consumed = 0;
};

std::string Screen(AuthSession& session)
{
    uint8_t out[4096];
    // A single step is taken, so the text is whatever that one call puts into the 4096 bytes.
    uint32_t length = end_of_session_step(session.get(), out, sizeof out);
    return std::string(reinterpret_cast<char*>(out), length);
}

// Call this after the client's thread has been joined; until then the thread may still be using
// the fields.
void ExpectSecretsGone(AuthSession& session)
{
    // The whole array is checked and not just the text up to its terminator, so remains of a
    // longer password would be found too.
    EXPECT_TRUE(AllZero(session->password, sizeof session->password)) << "the password field is wiped";
    EXPECT_EQ(session->user_key_text, nullptr) << "the key text is wiped";
    EXPECT_EQ(session->user_key, nullptr);
    for (KeyRecord* identity : session->options.identity_keys)
        EXPECT_EQ(identity, nullptr);
}

TEST(SshAuth2Test, NoneAcceptedEndsAtOnceWithoutPrompts)
{
    AuthSession session(Values());
    AuthHost host(session);
    ConnectionThread thread(session.get(), [&] { ssh_userauth2(session.get()); });
    host.AcceptServiceAndReadNone();
    // A "none" request ends with the method name, so nothing may follow it.
    EXPECT_EQ(host.Left(), 0u);
    host.Succeed();
    ASSERT_TRUE(thread.Join());
    EXPECT_TRUE(session.fake.Logged("Authentication succeeded (none)."));
    EXPECT_EQ(session.TakeStderr(), "");
    EXPECT_EQ(session->state, SSH_STATE_VERSION);
}

TEST(SshAuth2Test, UserNameIsAskedWhenNoneIsPreset)
{
    AuthSession session(Values(nullptr));
    AuthHost host(session);
    ConnectionThread thread(session.get(), [&] { ssh_userauth2(session.get()); });
    ASSERT_EQ(host.Next(), SSH2_MSG_SERVICE_REQUEST);
    host.Start(SSH2_MSG_SERVICE_ACCEPT).Text("ssh-userauth").Send();
    // The service is accepted before the name is typed, and the name must then appear in the first
    // authentication request.
    ASSERT_TRUE(session.Answer(UI_STATE_USERNAME, "bob\r"));
    host.ExpectRequest("bob", "none");
    host.Succeed();
    ASSERT_TRUE(thread.Join());
    // The prompt goes to the error stream, while the echo of what is typed goes to the output
    // stream. A user name is echoed as it is; passwords are not.
    EXPECT_EQ(session.TakeStderr(), "login as: ");
    EXPECT_EQ(session.TakeStdout(), "bob\r\n");
}

struct PasswordCase {
    const char* name;
    const char* preset;
    // Indexed apart from the sent list: with a preset password the first typed line is the second
    // password that the host sees.
    std::vector<std::string> typed;  // lines typed at the password prompts
    std::vector<std::string> sent;   // passwords the host receives
    bool acceptLast;                 // the host accepts the last one
    std::string prompts;             // what the client's screen shows (stderr)
};

TEST(SshAuth2Test, PasswordAttemptsTable)
{
    const std::string prompt = "alice@Host1's password: ";
    const std::string again = "error: Permission denied, please try again.\r\n";
    const std::string refused = "error: Username or password is incorrect.\r\n";
    // Three attempts are the limit, and a preset password counts as the first. In the backspace
    // row the x is typed and erased, so "R1gx", a backspace and "ht-pw" arrive as "R1ght-pw". The
    // retry line comes after the first two refusals and the final text after the third.
    const PasswordCase cases[] = {
        {"preset accepted", "R1ght-pw", {}, {"R1ght-pw"}, true, ""},
        {"wrong preset, typed accepted", "Wr0ng-pw", {"R1ght-pw\r"}, {"Wr0ng-pw", "R1ght-pw"}, true, again + prompt},
        {"typed, corrected with backspace", nullptr, {"R1gx\bht-pw\r"}, {"R1ght-pw"}, true, prompt},
        {"wrong preset and two wrong typed", "bad-pw-1", {"bad-pw-2\r", "bad-pw-3\r"},
         {"bad-pw-1", "bad-pw-2", "bad-pw-3"}, false, again + prompt + again + prompt + refused},
        {"three wrong typed", nullptr, {"pw-one\r", "pw-two\r", "pw-three\r"}, {"pw-one", "pw-two", "pw-three"},
         false, prompt + again + prompt + again + prompt + refused},
    };
    for (const PasswordCase& c : cases) {
        SCOPED_TRACE(c.name);
        AuthSession session(Values("alice", c.preset));
        AuthHost host(session);
        ConnectionThread thread(session.get(), [&] { ssh_userauth2(session.get()); });
        host.AcceptServiceAndReadNone();
        host.Fail("password");
        size_t typed = 0;
        for (size_t i = 0; i < c.sent.size(); ++i) {
            // Only the first attempt can use the preset password; after a refusal the client must
            // ask.
            bool prompted = c.preset == nullptr || i > 0;
            if (prompted) {
                ASSERT_TRUE(session.Answer(UI_STATE_PASSWORD, c.typed[typed++]));
            }
            host.ExpectRequest("alice", "password");
            EXPECT_EQ(host.Byte(), 0);
            EXPECT_EQ(host.Text(), c.sent[i]);
            EXPECT_EQ(host.Left(), 0u);
            // The length on the wire must be a multiple of 64 whatever the password, so passwords
            // of different length can give packets of the same size.
            EXPECT_EQ(host.lastWireLength % 64, 0u) << "padded so that the length tells nothing";
            // Each password but the last is refused with the same method list, which leaves the
            // client free to try again.
            if (i + 1 == c.sent.size() && c.acceptLast)
                host.Succeed();
            else
                host.Fail("password");
        }
        EXPECT_EQ(thread.Join(), c.acceptLast);
        // The thread has ended by now, so Next returns 0 without waiting unless an unread message
        // is left.
        EXPECT_EQ(host.Next(), 0) << "no fourth attempt";
        EXPECT_EQ(session.TakeStderr(), c.prompts);
        if (c.acceptLast) {
            EXPECT_TRUE(session.fake.Logged("Authentication succeeded (password)."));
        } else {
            EXPECT_EQ(session->state, SSH_ERR_AUTH);
            // The literal is split after the escape because a hexadecimal escape takes in every
            // hex digit that follows, and the c would otherwise become part of the number.
            EXPECT_EQ(Screen(session), "\x1b" "c\nSSH Error:\r\nUsername or password is incorrect."
                                       "\r\n\n\nPress any key to close the session....\r\n");
        }
        ExpectSecretsGone(session);
        // No password that was sent, whether preset or typed, may appear anywhere in a logged
        // line, on success or on failure.
        for (const std::string& sent : c.sent) {
            for (const ssh_test::LoggedLine& line : session.fake.lines)
                EXPECT_EQ(line.line.find(sent), std::string::npos) << line.line;
        }
    }
}

// One information request: its prompts and what the host expects back.
struct InfoRound {
    std::vector<std::string> prompts;
    std::vector<std::string> typed;    // at the prompts; empty with a preset password
    std::vector<std::string> answers;  // in the INFO_RESPONSE
};

void RunInfoRound(AuthSession& session, AuthHost& host, const InfoRound& round)
{
    // The request carries a name, an instruction and a language tag, then the number of prompts,
    // then a text and an echo flag for each prompt.
    host.Start(SSH2_MSG_USERAUTH_INFO_REQUEST).Text("Login").Text("Answer the questions").Text("");
    host.Int(static_cast<uint32_t>(round.prompts.size()));
    // The echo flag alternates, 0 for the first prompt and 1 for the second, so both values reach
    // the client.
    for (size_t i = 0; i < round.prompts.size(); ++i)
        host.Text(round.prompts[i]).Byte(i % 2);
    host.Send();
    // With a preset password this list is empty: the client must answer every prompt by itself,
    // and waiting for a prompt here would fail.
    for (const std::string& keys : round.typed)
        ASSERT_TRUE(session.Answer(UI_STATE_PASSWORD, keys));
    ASSERT_EQ(host.Next(), SSH2_MSG_USERAUTH_INFO_RESPONSE);
    // One answer per prompt is expected, in the order of the prompts, also when there are none.
    ASSERT_EQ(host.Int(), round.answers.size());
    for (const std::string& answer : round.answers)
        EXPECT_EQ(host.Text(), answer);
    EXPECT_EQ(host.Left(), 0u);
    EXPECT_EQ(host.lastWireLength % 64, 0u);
}

TEST(SshAuth2Test, KeyboardInteractiveRoundsAskEveryPrompt)
{
    AuthSession session(Values());
    AuthHost host(session);
    ConnectionThread thread(session.get(), [&] { ssh_userauth2(session.get()); });
    host.AcceptServiceAndReadNone();
    host.Fail("keyboard-interactive,password");
    host.ExpectRequest("alice", "keyboard-interactive");
    EXPECT_EQ(host.Text(), "") << "language";
    EXPECT_EQ(host.Text(), "") << "devices";
    RunInfoRound(session, host, {{"Password: ", "Token: "}, {"pw\r", "123456\r"}, {"pw", "123456"}});
    RunInfoRound(session, host, {{"Again: "}, {"x\r"}, {"x"}});
    // A request without prompts still needs a response, one that carries the count 0; without it
    // the exchange would stall.
    RunInfoRound(session, host, {{}, {}, {}});
    host.Succeed();
    ASSERT_TRUE(thread.Join());
    EXPECT_EQ(session.TakeStderr(), "Password: Token: Again: ");
    // Each typed character shows as one star, also for "Token: ", whose echo flag is 1: the six
    // digits give six stars.
    EXPECT_EQ(session.TakeStdout(), "**\r\n******\r\n*\r\n");
    EXPECT_TRUE(session.fake.Logged("Authentication succeeded (keyboard-interactive)."));
    ExpectSecretsGone(session);
}

TEST(SshAuth2Test, KeyboardInteractiveTakesThePresetForEveryPromptAndRetries)
{
    AuthSession session(Values("alice", "preset"));
    AuthHost host(session);
    ConnectionThread thread(session.get(), [&] { ssh_userauth2(session.get()); });
    host.AcceptServiceAndReadNone();
    host.Fail("keyboard-interactive");
    // Every attempt starts with a new request and has its own information round. After the third
    // refusal the client gives up, although the host still lists the method.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        host.ExpectRequest("alice", "keyboard-interactive");
        // The language and device fields are read and dropped so that the request is used up
        // before the next message.
        host.Text();
        host.Text();
        RunInfoRound(session, host, {{"Password: ", "Password again: "}, {}, {"preset", "preset"}});
        host.Fail("keyboard-interactive");
    }
    EXPECT_FALSE(thread.Join());
    EXPECT_EQ(session->state, SSH_ERR_AUTH);
    EXPECT_STREQ(session->error_text, "Username or password is incorrect.");
    EXPECT_EQ(session.TakeStderr(), "error: Username or password is incorrect.\r\n") << "a preset password prompts nothing";
}

TEST(SshAuth2Test, KeyboardInteractiveWithoutInformationRequestGivesWayToPassword)
{
    AuthSession session(Values("alice", "preset"));
    AuthHost host(session);
    ConnectionThread thread(session.get(), [&] { ssh_userauth2(session.get()); });
    host.AcceptServiceAndReadNone();
    host.Fail("keyboard-interactive,password");
    host.ExpectRequest("alice", "keyboard-interactive");
    host.Text();
    host.Text();
    // The host still lists keyboard-interactive, but it refused without asking anything. The
    // client must then drop the method instead of repeating it, and send the preset password
    // through the password method.
    host.Fail("keyboard-interactive,password");
    host.ExpectRequest("alice", "password");
    EXPECT_EQ(host.Byte(), 0);
    EXPECT_EQ(host.Text(), "preset");
    host.Succeed();
    ASSERT_TRUE(thread.Join());
}

TEST(SshAuth2Test, HostListWithoutUsableMethodEndsAtOnce)
{
    AuthSession session(Values("alice", "pw"));
    AuthHost host(session);
    ConnectionThread thread(session.get(), [&] { ssh_userauth2(session.get()); });
    host.AcceptServiceAndReadNone();
    // The session has no user key, so publickey is of no use even though it is listed, and the
    // client has no hostbased method. The run therefore ends with the ordinary refusal text after
    // the "none" request.
    host.Fail("publickey,hostbased");
    EXPECT_FALSE(thread.Join());
    EXPECT_EQ(host.Next(), 0) << "nothing is offered that the host did not list";
    EXPECT_EQ(session->state, SSH_ERR_AUTH);
    EXPECT_STREQ(session->error_text, "Username or password is incorrect.");
}

TEST(SshAuth2Test, BannerReachesTheScreenUnchanged)
{
    AuthSession session(Values());
    AuthHost host(session);
    ConnectionThread thread(session.get(), [&] { ssh_userauth2(session.get()); });
    host.AcceptServiceAndReadNone();
    // The banner arrives between the "none" request and its answer, so the client has to show it
    // and keep waiting. The second string is the language tag, which must not reach the screen.
    host.Start(SSH2_MSG_USERAUTH_BANNER).Text("Welcome\r\n\x1b[1mbold\x1b[0m\r\n").Text("en").Send();
    host.Succeed();
    ASSERT_TRUE(thread.Join());
    EXPECT_EQ(session.TakeStdout(), "Welcome\r\n\x1b[1mbold\x1b[0m\r\n");
}

struct HostileCase {
    const char* name;
    bool beforeNone;  // instead of the service acceptance
    std::function<void(AuthHost&)> send;
    int state;
    const char* text;  // the recorded error, or null
};

TEST(SshAuth2Test, HostileMessagesEndTheSession)
{
    // The numbers in the texts are the types of the messages sent: 51 is the failure message, 20
    // the key exchange and 60 the information request. The last row has one byte too many after a
    // well-formed failure; it leaves the session disconnected, and no text is compared.
    const HostileCase cases[] = {
        {"service refused", true, [](AuthHost& h) { h.Fail("none"); }, SSH_ERR_PROTOCOL,
         "Server denied authentication request: 51"},
        {"key exchange during authentication", false, [](AuthHost& h) { h.Start(SSH2_MSG_KEXINIT).Send(); },
         SSH_ERR_PROTOCOL, "input_userauth_error: bad message during authentication: type 20"},
        {"information request nobody asked for", false,
         [](AuthHost& h) { h.Start(SSH2_MSG_USERAUTH_INFO_REQUEST).Text("").Text("").Text("").Int(0).Send(); },
         SSH_ERR_PROTOCOL, "input_userauth_error: bad message during authentication: type 60"},
        {"failure with bytes left over", false,
         [](AuthHost& h) { h.Start(SSH2_MSG_USERAUTH_FAILURE).Text("password").Byte(0).Byte(9).Send(); },
         SSH_STATE_DISCONNECTED, nullptr},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        AuthSession session(Values("alice", "pw"));
        AuthHost host(session);
        ConnectionThread thread(session.get(), [&] { ssh_userauth2(session.get()); });
        // The first row answers the service request itself; the others let the client get as far
        // as waiting for the reply to "none".
        if (c.beforeNone) {
            ASSERT_EQ(host.Next(), SSH2_MSG_SERVICE_REQUEST);
        } else {
            host.AcceptServiceAndReadNone();
        }
        c.send(host);
        EXPECT_FALSE(thread.Join());
        EXPECT_EQ(session->state, c.state);
        if (c.text != nullptr) {
            EXPECT_STREQ(session->error_text, c.text);
        }
        // The preset password must be wiped on these early exits as well, not only after a
        // completed authentication.
        ExpectSecretsGone(session);
    }
}

struct KeyCase {
    const char* file;
    const char* expected;     // the fixture's entry in keys.txt
    bool presetPhrase;        // the pass phrase came as the request's password
    bool askedPhrase;         // the client types it at the prompt
};

// Checks the signed request the way a host does, with the key from the blob.
// Hosts with old bugs leave the algorithm name out, take the session ID raw
// or expect the signature over the authentication service's name.
void ExpectValidSignature(AuthHost& host, const std::string& algorithm, const Bytes& blob, uint32_t compat = 0)
{
    bool withName = (compat & SSH_BUG_PK_NOALGNAME) == 0;
    // The byte is 1 when a signature follows and 0 when the client only asks whether the key would
    // do.
    EXPECT_EQ(host.Byte(), 1);
    if (withName) {
        EXPECT_EQ(host.Text(), algorithm);
    }
    EXPECT_EQ(host.Str(), blob);
    Bytes signature = host.Str();
    EXPECT_EQ(host.Left(), 0u);

    // The signed data is rebuilt field by field and must match the client's byte for byte. The
    // user name is fixed, so callers have to run their session as "alice".
    ScopedSshBuffer data(host.get());
    // As a string the ID takes 24 bytes, a 4-byte length and the 20 bytes themselves; hosts with
    // this flag expect the 20 bytes alone.
    if ((compat & SSH_BUG_PK_RAWSESSIONID) != 0)
        buffer_add(host.get(), data.get(), kSessionId.data(), static_cast<uint32_t>(kSessionId.size()));
    else
        buffer_put_string(host.get(), data.get(), kSessionId.data(), static_cast<uint32_t>(kSessionId.size()));
    buffer_put_char(host.get(), data.get(), SSH2_MSG_USERAUTH_REQUEST);
    buffer_put_cstring(host.get(), data.get(), "alice");
    buffer_put_cstring(host.get(), data.get(),
                       (compat & SSH_BUG_PK_SERVICENAME) != 0 ? "ssh-userauth" : "ssh-connection");
    buffer_put_cstring(host.get(), data.get(), "publickey");
    buffer_put_char(host.get(), data.get(), 1);
    if (withName)
        buffer_put_cstring(host.get(), data.get(), algorithm.c_str());
    buffer_put_string(host.get(), data.get(), blob.data(), static_cast<uint32_t>(blob.size()));
    // The key comes from the blob in the request, so the check uses the public part only, which is
    // all that a host has.
    KeyOwner key(host.get(), key_from_blob(host.get(), blob.data(), static_cast<uint32_t>(blob.size())));
    ASSERT_NE(key.get(), nullptr);
    EXPECT_EQ(key_verify(host.get(), key.get(), signature.data(), static_cast<uint32_t>(signature.size()),
                         buffer_data(data.get()), buffer_len(data.get())),
              1);
}

TEST(SshAuth2Test, PublicKeyFromPemAndPuttyFiles)
{
    // An encrypted file appears either with its pass phrase preset or with the phrase typed at the
    // prompt; the plain files need neither and must not cause a prompt.
    const KeyCase cases[] = {
        {"rsa1024.pem", "rsa1024", false, false},
        {"rsa1024_enc.pem", "rsa1024", true, false},
        {"rsa1024_enc.pem", "rsa1024", false, true},
        {"dsa1024_enc.pem", "dsa1024", false, true},
        {"rsa1024.ppk", "rsa1024", false, false},
        {"rsa1024_enc.ppk", "rsa1024", true, false},
        {"dsa1024.ppk", "dsa1024", false, false},
        {"dsa1024_enc.ppk", "dsa1024", false, true},
    };
    const std::string phrase = FixturePassphrase();
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.presetPhrase ? " preset" : "") + (c.askedPhrase ? " asked" : ""));
        std::string key = Fixture(c.file);
        ASSERT_FALSE(key.empty());
        AuthSession session(Values("alice", c.presetPhrase ? phrase.c_str() : nullptr, key));
        AuthHost host(session);
        ConnectionThread thread(session.get(), [&] { ssh_userauth2(session.get()); });
        ASSERT_EQ(host.Next(), SSH2_MSG_SERVICE_REQUEST);
        host.Start(SSH2_MSG_SERVICE_ACCEPT).Text("ssh-userauth").Send();
        // The key is opened before the "none" request goes out, so the prompt has to be answered
        // first. Waiting for the request before typing would block until the time limit.
        if (c.askedPhrase) {
            ASSERT_TRUE(session.Answer(UI_STATE_PASSWORD, phrase + "\r"));
        }
        host.ExpectRequest("alice", "none");
        // A key makes the session key-only: a listed password is never tried.
        host.Fail("password,publickey");

        const Bytes blob = Expected(c.expected).Bytes("blob");
        // The fixtures in the table are rsa1024 and dsa1024 only, so whatever is not the first is
        // DSS. A new kind of key needs its own name here.
        const std::string algorithm = std::string(c.expected) == "rsa1024" ? "ssh-rsa" : "ssh-dss";
        host.ExpectRequest("alice", "publickey");
        EXPECT_EQ(host.Byte(), 0) << "a test of the key, without a signature";
        EXPECT_EQ(host.Text(), algorithm);
        EXPECT_EQ(host.Str(), blob);
        EXPECT_EQ(host.Left(), 0u);
        // The answer repeats the algorithm and the blob of the offer; the client compares them
        // with its key before it signs.
        host.Start(SSH2_MSG_USERAUTH_PK_OK).Text(algorithm).Str(blob).Send();

        host.ExpectRequest("alice", "publickey");
        ExpectValidSignature(host, algorithm, blob);
        host.Succeed();
        ASSERT_TRUE(thread.Join());
        EXPECT_EQ(session.TakeStderr(), c.askedPhrase ? "alice's private key password: " : "");
        EXPECT_TRUE(session.fake.Logged("Authentication succeeded (publickey)."));
        ExpectSecretsGone(session);
    }
}

struct CompatCase {
    const char* name;
    uint32_t flags;
};

TEST(SshAuth2Test, PublicKeyForHostsWithOldBugs)
{
    const uint32_t all = SSH_BUG_PK_NOALGNAME | SSH_BUG_PKOK | SSH_BUG_PK_RAWSESSIONID | SSH_BUG_PK_SERVICENAME;
    const CompatCase cases[] = {
        {"algorithm name left out", SSH_BUG_PK_NOALGNAME},
        {"PK_OK holds the blob only", SSH_BUG_PKOK},
        {"raw session ID", SSH_BUG_PK_RAWSESSIONID},
        {"signed over the authentication service", SSH_BUG_PK_SERVICENAME},
        {"all of them", all},
    };
    const Bytes blob = Expected("rsa1024").Bytes("blob");
    for (const CompatCase& c : cases) {
        SCOPED_TRACE(c.name);
        AuthSession session(Values("alice", nullptr, Fixture("rsa1024.pem")));
        // Set before the client's thread starts, so that the whole run sees the same flags.
        session->compat_flags = c.flags;
        AuthHost host(session);
        ConnectionThread thread(session.get(), [&] { ssh_userauth2(session.get()); });
        host.AcceptServiceAndReadNone();
        host.Fail("publickey");
        host.ExpectRequest("alice", "publickey");
        EXPECT_EQ(host.Byte(), 0);
        // With the flag set the client leaves the field out altogether, so reading it here would
        // take the blob for the algorithm name.
        if ((c.flags & SSH_BUG_PK_NOALGNAME) == 0) {
            EXPECT_EQ(host.Text(), "ssh-rsa");
        }
        EXPECT_EQ(host.Str(), blob);
        EXPECT_EQ(host.Left(), 0u);
        host.Start(SSH2_MSG_USERAUTH_PK_OK);
        // With SSH_BUG_PKOK the answer consists of the blob alone, and the client must not look
        // for an algorithm name in front of it.
        if ((c.flags & SSH_BUG_PKOK) == 0)
            host.Text("ssh-rsa");
        host.Str(blob).Send();
        host.ExpectRequest("alice", "publickey");
        // The same flags go to the check, which changes the expected request and the rebuilt data
        // in step with the client.
        ExpectValidSignature(host, "ssh-rsa", blob, c.flags);
        host.Succeed();
        ASSERT_TRUE(thread.Join());
    }
}

struct WalkStep {
    const char* list;     // the host's list of methods that can continue
    bool disableCurrent;  // the current method sent nothing
    const char* chosen;   // or null
};

TEST(SshAuth2Test, MethodWalkFollowsThePreferredOrder)
{
    PromptSession session;
    userauth_methods_setup(session.get());
    session->options.preferred_authentications = userauth_method_list(session.get());
    ASSERT_STREQ(session->options.preferred_authentications, "keyboard-interactive,password");
    // The rows build on each other, because a method that was switched off stays off. The order
    // comes from the client's list: keyboard-interactive is chosen although the host names
    // password first. Once both are off, or the host's list is empty, the result is null.
    const WalkStep steps[] = {
        {"password,keyboard-interactive", false, "keyboard-interactive"},
        {"password,keyboard-interactive", false, "keyboard-interactive"},
        {"password,keyboard-interactive", true, "password"},
        {"hostbased,password", false, "password"},
        {"hostbased,password", true, nullptr},
        {"", false, nullptr},
    };
    for (const WalkStep& step : steps) {
        SCOPED_TRACE(step.list);
        // Clearing the pointer is how a method is taken out of the choice. A row that does this
        // needs a method chosen by the row before it, since current is null otherwise.
        if (step.disableCurrent)
            session->auth2.current->enabled = nullptr;
        AuthMethod* method = userauth_next_method(session.get(), step.list);
        session->auth2.current = method;
        // Two null pointers compare as equal here and a null never equals a string, so this also
        // covers the rows without a method.
        EXPECT_STREQ(method != nullptr ? method->name : nullptr, step.chosen);
    }

    // With a user key the list shrinks to publickey, so neither password method can be picked in
    // such a session.
    PromptSession keyOnly(Values("alice", nullptr, Fixture("rsa1024.pem")));
    userauth_methods_setup(keyOnly.get());
    // Declared after the session, so the list is released while the session that tracks it still
    // exists.
    ScopedTrackedBlock list(keyOnly.get(), userauth_method_list(keyOnly.get()));
    EXPECT_STREQ(static_cast<const char*>(list.get()), "publickey");
}

TEST(SshAuth2Test, WrongPassPhraseEndsWithTheKeyError)
{
    AuthSession session(Values("alice", "wrong", Fixture("rsa1024_enc.ppk")));
    AuthHost host(session);
    ConnectionThread thread(session.get(), [&] { ssh_userauth2(session.get()); });
    ASSERT_EQ(host.Next(), SSH2_MSG_SERVICE_REQUEST);
    host.Start(SSH2_MSG_SERVICE_ACCEPT).Text("ssh-userauth").Send();
    // The preset password is tried on the key first; when it does not open the file, the client
    // asks. A second wrong phrase ends the run with the key's own error text.
    ASSERT_TRUE(session.Answer(UI_STATE_PASSWORD, "still wrong\r"));
    EXPECT_FALSE(thread.Join());
    EXPECT_EQ(session->state, SSH_ERR_AUTH);
    EXPECT_STREQ(session->error_text,
                 "The user-provided key is not valid, or cannot be opened using the provided password.");
    // The thread has ended, so this reads the messages that are left until Next returns 0. None of
    // them may be a publickey request.
    while (int type = host.Next())
        EXPECT_NE(host.Text() + host.Text() + host.Text(), "alicessh-connectionpublickey") << type;
    ExpectSecretsGone(session);
}

TEST(SshAuth2Test, RefusedSignatureOrUnusableAnswerEndsWithTheKeyText)
{
    enum Answer { kRefuseSignature, kTypeMismatch, kUnknownAlgorithm };
    for (Answer answer : {kRefuseSignature, kTypeMismatch, kUnknownAlgorithm}) {
        SCOPED_TRACE(answer);
        AuthSession session(Values("alice", nullptr, Fixture("rsa1024.pem")));
        AuthHost host(session);
        ConnectionThread thread(session.get(), [&] { ssh_userauth2(session.get()); });
        host.AcceptServiceAndReadNone();
        host.Fail("publickey");
        host.ExpectRequest("alice", "publickey");
        const Bytes blob = Expected("rsa1024").Bytes("blob");
        // Here the key itself is accepted and the signed request refused, so the run fails at the
        // last possible step.
        if (answer == kRefuseSignature) {
            host.Start(SSH2_MSG_USERAUTH_PK_OK).Text("ssh-rsa").Str(blob).Send();
            host.ExpectRequest("alice", "publickey");
            EXPECT_EQ(host.Byte(), 1);
            host.Fail("publickey");
        } else {
            // Both answers return the RSA blob under another algorithm name, first one that the
            // client knows for a different kind of key and then one that it does not know.
            host.Start(SSH2_MSG_USERAUTH_PK_OK).Text(answer == kTypeMismatch ? "ssh-dss" : "ssh-ed448").Str(blob).Send();
        }
        EXPECT_FALSE(thread.Join());
        // A known name that contradicts the blob is a protocol error. An unknown name counts like
        // a refusal, so it ends with the same state and text as the refused signature.
        EXPECT_EQ(session->state, answer == kTypeMismatch ? SSH_ERR_PROTOCOL : SSH_ERR_AUTH);
        EXPECT_STREQ(session->error_text,
                     answer == kTypeMismatch
                         ? "input_userauth_pk_ok: type mismatch for decoded key (received 1, expected 2)"
                         : "Public key is not valid for \"alice\".");
        ExpectSecretsGone(session);
    }
}

struct HostKeyCase {
    const char* name;
    std::string savedSlot;  // protocol 2 slot before the exchange
    bool verify;
    bool accepted;
};

// The key exchange's part as the user's credentials see it: the host-key
// check, then authentication; the host's answers come only when it is asked.
TEST(SshAuth2Test, CredentialsGoOutOnlyAfterTheHostKeyIsAccepted)
{
    const std::string fp = Expected("rsa1024").Text("sha1_hex");
    const HostKeyCase cases[] = {
        {"first use", "", true, true},
        {"known key", fp, true, true},
        {"changed key, verify on", "aa:bb", true, false},
        {"changed key, verify off", "aa:bb", false, true},
    };
    for (const HostKeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        AuthSession session(Values("alice", "secret-pw"));
        session.fake.slots[1] = c.savedSlot;
        session.fake.verify = c.verify;
        KeyRecord* hostKey = session.ExpectedKey("rsa1024");
        AuthHost host(session);
        ConnectionThread thread(session.get(), [&] {
            // This stands in for the end of the key exchange: fatal leaves the guarded run, so
            // ssh_userauth2 is not reached with a host key that was not accepted.
            if (verify_host_key(session.get(), hostKey) == -1)
                fatal(session.get(), SSH_ERR_HOST_KEY, "%s", kHostKeyVerificationFailed);
            ssh_userauth2(session.get());
        });
        if (!c.accepted) {
            EXPECT_FALSE(thread.Join());
            // Not even the service request may have been written, so neither the user name nor the
            // password has left the client.
            EXPECT_EQ(host.Next(), 0) << "the host never sees a request";
            EXPECT_EQ(session->state, SSH_ERR_HOST_KEY);
            EXPECT_NE(Screen(session).find("clearing the Quillarch SSH stored keys"), std::string::npos);
            // A refused key must not replace the saved one, or the next connection would accept it
            // as known.
            EXPECT_TRUE(session.fake.saves.empty());
            continue;
        }
        ASSERT_EQ(host.Next(), SSH2_MSG_SERVICE_REQUEST);
        size_t expectedSaves = c.savedSlot.empty() ? 1 : 0;
        // The service request has arrived and is not yet answered, so the client is still waiting
        // at this point. A save seen now must have happened before the request.
        EXPECT_EQ(session.fake.saves.size(), expectedSaves) << "a first-seen key is saved before any request";
        host.Start(SSH2_MSG_SERVICE_ACCEPT).Text("ssh-userauth").Send();
        host.ExpectRequest("alice", "none");
        host.Fail("password");
        host.ExpectRequest("alice", "password");
        host.Byte();
        EXPECT_EQ(host.Text(), "secret-pw");
        host.Succeed();
        EXPECT_TRUE(thread.Join());
        // Only the first use writes the slot. With the check switched off a changed key is let
        // through, but "aa:bb" stays saved.
        EXPECT_EQ(session.fake.slots[1], c.savedSlot.empty() ? fp : c.savedSlot);
    }
}

TEST(SshAuth2Test, StopDuringThePasswordPromptEndsTheRun)
{
    AuthSession session(Values());
    AuthHost host(session);
    ConnectionThread thread(session.get(), [&] { ssh_userauth2(session.get()); });
    host.AcceptServiceAndReadNone();
    host.Fail("password");
    ASSERT_TRUE(session.WaitForPrompt(UI_STATE_PASSWORD));
    // There is no return key at the end, so the prompt is still open when the stop request comes.
    session.Type("half-typ");
    session->stop_requested = 1;
    // The prompt has to notice the stop by itself, because no further key or message arrives to
    // wake the client.
    EXPECT_FALSE(thread.Join());
    EXPECT_EQ(host.Next(), 0) << "no half-typed password is sent";
    // What was typed up to the stop counts as a secret too, so the password field must be zero
    // although nothing was sent.
    ExpectSecretsGone(session);
}

}  // namespace
