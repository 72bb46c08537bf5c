#include "ssh/SshPrompt.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "SshPromptTestSupport.h"
#include "ssh/SshAlloc.h"
#include "ssh/SshLog.h"
#include "ssh/SshSessionHost.h"

namespace {

using ssh_test::AllZero;
using ssh_test::ConnectionThread;
using ssh_test::PromptSession;
using ssh_test::SessionValues;

const std::string kBell = "\a";

struct EditCase {
    const char* name;
    int uiState;            // the prompt that is open
    std::string before;     // what the field holds already
    std::string keys;       // the client's keystrokes
    std::string echo;       // what the client's screen gets
    std::string field;      // the field afterwards
    bool lineEnded;         // the field went to the connection thread
};

std::string Repeat(char c, size_t n)
{
    return std::string(n, c);
}

// The answer of a password prompt; the tracked copy is freed.
std::string AskPassword(SSHVars* ctx, const char* prompt = "pw: ")
{
    char* answer = ask_client_password(ctx, prompt);
    std::string text = answer;
    xfree(ctx, answer);
    return text;
}

struct Answers {
    std::string name;
    std::string password;
};

// The connection thread's body that asks for the user name, then the password.
std::function<void()> AskNameAndPassword(SSHVars* ctx, Answers& answers)
{
    return [ctx, &answers] {
        answers.name = ask_client_username(ctx);
        answers.password = AskPassword(ctx);
    };
}

TEST(SshPromptTest, LineEditingTable)
{
    const EditCase cases[] = {
        {"typed name", UI_STATE_USERNAME, "", "bob\r", "bob\r\n", "bob", true},
        {"line feed ends a line", UI_STATE_USERNAME, "", "bob\n", "bob\r\n", "bob", true},
        {"backspace erases", UI_STATE_USERNAME, "", "a\bb\r", "a\b \bb\r\n", "b", true},
        {"delete erases like backspace", UI_STATE_USERNAME, "", "ax\x7f" "b\r", "ax\b \bb\r\n", "ab", true},
        {"backspace at an empty field", UI_STATE_USERNAME, "", "\b\bx\r", "x\r\n", "x", true},
        {"empty line rings the bell", UI_STATE_USERNAME, "", "\r", kBell, "", false},
        {"bell, then a name", UI_STATE_USERNAME, "", "\r\rjo\r", kBell + kBell + "jo\r\n", "jo", true},
        {"control bytes dropped", UI_STATE_USERNAME, "", "a\x01\x1b\tb\r", "ab\r\n", "ab", true},
        {"space and high bytes kept", UI_STATE_USERNAME, "", "a \xc3\xa9\r", "a \xc3\xa9\r\n", "a \xc3\xa9", true},
        {"input stops mid-line", UI_STATE_USERNAME, "", "ali", "ali", "ali", false},
        {"editing goes on from the field", UI_STATE_USERNAME, "ali", "ce\r", "ce\r\n", "alice", true},
        {"password echoes stars", UI_STATE_PASSWORD, "", "s3cret\r", "******\r\n", "s3cret", true},
        {"password backspace", UI_STATE_PASSWORD, "", "ab\bc\r", "**\b \b*\r\n", "ac", true},
        {"password high bytes", UI_STATE_PASSWORD, "", "\xc3\xa9\r", "**\r\n", "\xc3\xa9", true},
        {"empty password rings", UI_STATE_PASSWORD, "", "\n", kBell, "", false},
        {"name at its limit", UI_STATE_USERNAME, "", Repeat('n', 127) + "\r", Repeat('n', 127) + "\r\n",
         Repeat('n', 127), true},
        {"characters past the limit dropped", UI_STATE_USERNAME, Repeat('n', 126), "xyz\r", "x" + kBell + kBell + "\r\n",
         Repeat('n', 126) + "x", true},
        {"password past the limit dropped", UI_STATE_PASSWORD, "", Repeat('p', 130) + "\r",
         Repeat('*', 127) + kBell + kBell + kBell + "\r\n", Repeat('p', 127), true},
        {"backspace at the limit makes room", UI_STATE_PASSWORD, Repeat('p', 127), "q\bz\r", kBell + "\b \b*\r\n",
         Repeat('p', 126) + "z", true},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        PromptSession session;
        char* field = c.uiState == UI_STATE_PASSWORD ? session->password : session->user_name;
        snprintf(field, kSshUserNameSize, "%s", c.before.c_str());
        session->ui_state = c.uiState;

        EXPECT_EQ(session.Type(c.keys), c.keys.size()) << "every keystroke belongs to the prompt";
        EXPECT_EQ(session.TakeStdout(), c.echo);
        EXPECT_EQ(std::string(field), c.field);
        EXPECT_EQ(session->ui_state, c.lineEnded ? UI_STATE_NONE : c.uiState);
        std::vector<int> uiPending = c.lineEnded ? std::vector<int>() : std::vector<int>{kSshQueueHostUiPending};
        EXPECT_EQ(session.fake.Queued(), uiPending) << "the echo of a half line must reach the client";
        EXPECT_EQ(session.TakeStderr(), "");
    }
}

TEST(SshPromptTest, KeystrokesWithoutAPromptAreNotTaken)
{
    for (int uiState : {UI_STATE_NONE, UI_STATE_ERROR_SHOWN, UI_STATE_DONE}) {
        PromptSession session;
        session->ui_state = uiState;
        EXPECT_EQ(session.Type("abc\r"), 0u);
        EXPECT_EQ(session.TakeStdout(), "");
        EXPECT_EQ(session->user_name[0], '\0');
    }
}

TEST(SshPromptTest, UserNamePromptDropsEarlierInputAndWaitsForTheLine)
{
    PromptSession session;
    SSHSOCK_send(session.get(), session->socks[SSH_STREAM_STDIN], "early", 5);
    std::string name;
    ConnectionThread thread(session.get(), [&] { name = ask_client_username(session.get()); });

    ASSERT_TRUE(session.WaitForPrompt(UI_STATE_USERNAME));
    EXPECT_EQ(session.TakeStderr(), "login as: ");
    EXPECT_EQ(session.Contents(SSH_STREAM_STDIN), "") << "what was typed before the prompt is not the answer";
    session.Type("bob\r");
    ASSERT_TRUE(thread.Join());
    EXPECT_EQ(name, "bob");
    EXPECT_EQ(session.TakeStdout(), "bob\r\n");
    EXPECT_TRUE(session.fake.Logged("Client username: bob"));
}

// The fastest client: its keys arrive the moment the prompt's text is handed
// to the session, on the connection thread itself. They go where the
// client's keys go, to the prompt when one is open and to the host's input
// otherwise; the prompt must already be open, or the answer is lost.
TEST(SshPromptTest, KeysTypedTheMomentThePromptShowsAnswerIt)
{
    struct Case {
        const char* name;
        int uiState;
        const char* keys;
        const char* expected;
    };
    const Case cases[] = {
        {"user name", UI_STATE_USERNAME, "bob\r", "bob"},
        {"password", UI_STATE_PASSWORD, "pw1\r", "pw1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PromptSession session;
        std::atomic<bool> typed{false};
        session.fake.onStep = [&] {
            if (session.Contents(SSH_STREAM_STDERR).empty() || typed.exchange(true))
                return;
            std::string keys = c.keys;
            if (session->ui_state == c.uiState)
                session.Type(keys);
            else
                SSHSOCK_send(session.get(), session->socks[SSH_STREAM_STDIN], keys.data(), static_cast<int>(keys.size()));
        };
        std::string answer;
        ConnectionThread thread(session.get(), [&] {
            if (c.uiState == UI_STATE_USERNAME) {
                answer = ask_client_username(session.get());
            } else {
                char* secret = ask_client_password(session.get(), "password: ");
                answer = secret;
                xfree(session.get(), secret);
            }
        });
        ASSERT_TRUE(session.WaitUntil([&] { return session->thread_running == 0 || typed.load(); }));
        ASSERT_TRUE(session.WaitUntil([&] { return session->thread_running == 0 || session->ui_state == UI_STATE_NONE; }))
            << "the keys did not reach the prompt";
        ASSERT_TRUE(thread.Join());
        EXPECT_EQ(answer, c.expected);
    }
}

TEST(SshPromptTest, PresetValuesAnswerWithoutAPrompt)
{
    SessionValues values;
    values.user = "carol";
    values.password = "preset-pw";
    PromptSession session(values);
    Answers answers;
    ConnectionThread thread(session.get(), AskNameAndPassword(session.get(), answers));
    ASSERT_TRUE(thread.Join());
    EXPECT_EQ(answers.name, "carol");
    EXPECT_EQ(answers.password, "preset-pw");
    EXPECT_EQ(std::string(session->password), "preset-pw") << "the preset stays until its method clears it";
    EXPECT_EQ(session.TakeStderr(), "");
    EXPECT_EQ(session->ui_state, UI_STATE_NONE);
}

TEST(SshPromptTest, TypedPasswordLeavesTheFieldAndIsNeverLogged)
{
    PromptSession session;
    std::string first;
    std::string second;
    ConnectionThread thread(session.get(), [&] {
        first = AskPassword(session.get(), "Password: ");
        second = AskPassword(session.get(), "Password: ");
    });
    ASSERT_TRUE(session.Answer(UI_STATE_PASSWORD, "\rhunter2\r"));
    // The second prompt asks again: a typed answer never answers a later prompt.
    ASSERT_TRUE(session.Answer(UI_STATE_PASSWORD, "swordfish\r"));
    ASSERT_TRUE(thread.Join());
    EXPECT_EQ(first, "hunter2");
    EXPECT_EQ(second, "swordfish");
    EXPECT_EQ(session.TakeStderr(), "Password: Password: ");
    EXPECT_EQ(session.TakeStdout(), kBell + "*******\r\n*********\r\n");
    EXPECT_TRUE(AllZero(session->password, sizeof session->password));
    for (const ssh_test::LoggedLine& line : session.fake.lines) {
        EXPECT_EQ(line.line.find("hunter2"), std::string::npos) << line.line;
        EXPECT_EQ(line.line.find("length"), std::string::npos) << line.line;
    }
}

TEST(SshPromptTest, SecretPromptAsksEvenWithAPresetPassword)
{
    SessionValues values;
    values.password = "wrong-phrase";
    PromptSession session(values);
    std::string typed;
    ConnectionThread thread(session.get(), [&] {
        char* answer = prompt_client_secret(session.get(), "phrase: ");
        typed = answer;
        xfree(session.get(), answer);
    });
    ASSERT_TRUE(session.Answer(UI_STATE_PASSWORD, "right\r"));
    ASSERT_TRUE(thread.Join());
    EXPECT_EQ(typed, "right");
    EXPECT_EQ(session.TakeStderr(), "phrase: ");
    EXPECT_TRUE(AllZero(session->password, sizeof session->password));
}

TEST(SshPromptTest, TypeAheadGoesToThePromptThatOpensNext)
{
    PromptSession session;
    Answers answers;
    ConnectionThread thread(session.get(), AskNameAndPassword(session.get(), answers));
    ASSERT_TRUE(session.WaitForPrompt(UI_STATE_USERNAME));
    EXPECT_EQ(session.Type("bob\rpw1\r"), 8u);
    ASSERT_TRUE(thread.Join());
    EXPECT_EQ(answers.name, "bob");
    EXPECT_EQ(answers.password, "pw1");
    EXPECT_EQ(session.TakeStdout(), "bob\r\n***\r\n");
}

TEST(SshPromptTest, BytesAfterALineGoToTheHostWhenThePacketComesFirst)
{
    PromptSession session;
    std::atomic<bool> release{false};
    ConnectionThread thread(session.get(), [&] {
        ask_client_username(session.get());
        SSHSOCK_send(session.get(), session->socks[SSH_STREAM_CONNECTION_OUT], "packet", 6);
        while (!release)
            SleepMilliseconds(1);
    });
    ASSERT_TRUE(session.WaitForPrompt(UI_STATE_USERNAME));
    // CR ends the line; the LF behind it is left for the host.
    EXPECT_EQ(session.Type("bob\r\n"), 4u);
    release = true;
    ASSERT_TRUE(thread.Join());
    EXPECT_EQ(std::string(session->user_name), "bob");
}

TEST(SshPromptTest, StopOrEndDuringAPromptAbandonsTheConnectionThread)
{
    enum Ending { kStopFlag, kApplicationStopping, kSessionEnded };
    for (Ending ending : {kStopFlag, kApplicationStopping, kSessionEnded}) {
        SCOPED_TRACE(ending);
        PromptSession session;
        bool returned = false;
        ConnectionThread thread(session.get(), [&] {
            ask_client_username(session.get());
            returned = true;
        });
        ASSERT_TRUE(session.WaitForPrompt(UI_STATE_USERNAME));
        session.Type("half");
        if (ending == kStopFlag)
            session->stop_requested = 1;
        else if (ending == kApplicationStopping)
            session.fake.stopping = true;
        else
            error(session.get(), SSH_ERR_PROTOCOL, "gone");
        EXPECT_FALSE(thread.Join());
        EXPECT_FALSE(returned) << "no half-typed name is used";
        EXPECT_EQ(session->ui_state, UI_STATE_NONE) << "the prompt is closed";
        EXPECT_EQ(session.Type("more\r"), 0u) << "later keys do not edit the field";
    }
}

}  // namespace
