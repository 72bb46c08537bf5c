#include "ssh/SshContext.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "SshTestSession.h"
#include "platform/SystemThread.h"
#include "runtime/LogLevel.h"
#include "ssh/SshAlloc.h"
#include "ssh/keys/SshKeyFormat.h"
#include "ssh/SshOptions.h"

namespace {

using ssh_test::Abandoned;
using ssh_test::SessionValues;
using ssh_test::TestSession;

const std::string kProto1Key = std::string("SSH PRIVATE KEY FILE FORMAT 1.1\n") + '\0' + "rest";
const std::string kPuttyKey = "PuTTY-User-Key-File-2: ssh-rsa\n";
const std::string kPemRsaKey = "-----BEGIN RSA PRIVATE KEY-----\nMIIB";
const std::string kPemDsaKey = "-----BEGIN DSA PRIVATE KEY-----\nMIIB";

TEST(SshContextTest, DefaultsWhenTheClientGaveNothing)
{
    TestSession session;
    EXPECT_STREQ(session->host_name, "Host1");
    EXPECT_STREQ(session->user_name, "");
    EXPECT_STREQ(session->password, "");
    EXPECT_STREQ(session->terminal_type, "xterm");
    EXPECT_EQ(session->rows, 24);
    EXPECT_EQ(session->columns, 80);
    EXPECT_EQ(session->state, SSH_STATE_VERSION);
    EXPECT_EQ(session->ui_state, UI_STATE_NONE);
    EXPECT_EQ(session->host, &session.host);
    EXPECT_EQ(session->user_key_text, nullptr);
    const SSHOptions& options = session->options;
    EXPECT_EQ(options.rsa_authentication, 0);
    EXPECT_EQ(options.pubkey_authentication, 0);
    EXPECT_EQ(options.password_authentication, 1);
    EXPECT_EQ(options.kbd_interactive_authentication, 1);
    EXPECT_EQ(options.challenge_response_authentication, 1);
    EXPECT_EQ(options.protocol, SSH_PROTO_1 | SSH_PROTO_2);
    EXPECT_EQ(options.log_level, SSH_LOG_INFO);
}

TEST(SshContextTest, GivenValuesAreCutToTheirFields)
{
    const std::string longName(300, 'n');
    const std::string longUser(200, 'u');
    const std::string longTerminal(40, 't');
    SessionValues values;
    values.name = longName.c_str();
    values.user = longUser.c_str();
    values.password = "secret";
    values.terminal = longTerminal.c_str();
    values.rows = 50;
    values.columns = 132;
    TestSession session(values);
    EXPECT_EQ(std::string(session->host_name), longName.substr(0, 255));
    EXPECT_EQ(std::string(session->user_name), longUser.substr(0, 127));
    EXPECT_STREQ(session->password, "secret");
    EXPECT_EQ(std::string(session->terminal_type), longTerminal.substr(0, 31));
    EXPECT_EQ(session->rows, 50);
    EXPECT_EQ(session->columns, 132);
}

TEST(SshContextTest, ZeroOrNegativeSizesAndAnEmptyTerminalKeepTheDefaults)
{
    SessionValues values;
    values.terminal = "";
    values.rows = -3;
    values.columns = 0;
    TestSession session(values);
    EXPECT_STREQ(session->terminal_type, "xterm");
    EXPECT_EQ(session->rows, 24);
    EXPECT_EQ(session->columns, 80);
}

TEST(SshContextTest, FiveStreamsWithTheirPseudoSockets)
{
    TestSession session;
    struct Expected {
        SshStreamIndex index;
        const char* name;
        int terminal;
        bool counted;
    };
    const Expected expected[] = {
        {SSH_STREAM_CONNECTION_IN, "connection_in", 0, false}, {SSH_STREAM_CONNECTION_OUT, "connection_out", 0, false},
        {SSH_STREAM_STDOUT, "stdout", 1, true},                 {SSH_STREAM_STDERR, "stderr", 1, true},
        {SSH_STREAM_STDIN, "stdin", 1, true},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        SSHSOCK sock = session.Sock(e.index);
        ASSERT_NE(sock, SSHSOCK_none());
        EXPECT_STREQ(sock->name, e.name);
        EXPECT_EQ(sock->buffer, &session.Stream(e.index));
        EXPECT_EQ(session.Stream(e.index).alloc, 4096u);
        EXPECT_EQ(SSHSOCK_isatty(sock), e.terminal);
        EXPECT_EQ(sock->byte_count != nullptr, e.counted);
        EXPECT_EQ(sock->blocking, 1);
    }
}

struct KeyCase {
    const char* name;
    std::string key;
    int format;
    int protocol;
    int rsa;
    int pubkey;
    int state;
};

TEST(SshContextTest, AUserKeyMakesTheSessionKeyOnlyForItsProtocol)
{
    const KeyCase cases[] = {
        {"protocol 1 key", kProto1Key, SSH_KEY_FORMAT_PROTO1, SSH_PROTO_1, 1, 0, SSH_STATE_VERSION},
        {"PuTTY key", kPuttyKey, SSH_KEY_FORMAT_PROTO2, SSH_PROTO_2, 0, 1, SSH_STATE_VERSION},
        {"PEM RSA key", kPemRsaKey, SSH_KEY_FORMAT_PROTO2, SSH_PROTO_2, 0, 1, SSH_STATE_VERSION},
        {"PEM DSA key", kPemDsaKey, SSH_KEY_FORMAT_PROTO2, SSH_PROTO_2, 0, 1, SSH_STATE_VERSION},
        {"protocol 1 header alone", "SSH PRIVATE KEY FILE FORMAT 1.1\n", SSH_KEY_FORMAT_NONE, 5, 0, 0, SSH_ERR_AUTH},
        {"PEM marker alone", "-----BEGIN RSA PRIVATE KEY-----", SSH_KEY_FORMAT_NONE, 5, 0, 0, SSH_ERR_AUTH},
        {"unknown PEM key", "-----BEGIN UNKNOWN PRIVATE KEY-----\nb3Bl", SSH_KEY_FORMAT_NONE, 5, 0, 0, SSH_ERR_AUTH},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(key_detect_format(nullptr, reinterpret_cast<const uint8_t*>(c.key.data()),
                                    static_cast<uint32_t>(c.key.size())),
                  c.format);
        SessionValues values;
        values.key = c.key;
        TestSession session(values);
        EXPECT_EQ(session->options.protocol, c.protocol);
        EXPECT_EQ(session->options.rsa_authentication, c.rsa);
        EXPECT_EQ(session->options.pubkey_authentication, c.pubkey);
        EXPECT_EQ(session->options.password_authentication, 0);
        EXPECT_EQ(session->options.kbd_interactive_authentication, 0);
        EXPECT_EQ(session->options.challenge_response_authentication, 0);
        EXPECT_EQ(session->state, c.state);
        EXPECT_STREQ(session->error_text, c.state == SSH_ERR_AUTH ? "The user-provided key is not valid." : "");
        ASSERT_EQ(session->user_key_length, c.key.size());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(session->user_key_text), c.key.size()), c.key);
    }
}

TEST(SshContextTest, ReleaseFreesEveryTrackedBlockAndZeroesTheRecord)
{
    SSHVars vars{};
    ssh_test::RecordingHost host;
    SessionValues values;
    values.key = kPuttyKey;
    ssh_context_init(&vars, &host, nullptr, "Host1", "user", "password", reinterpret_cast<const uint8_t*>(values.key.data()),
                     static_cast<uint32_t>(values.key.size()), nullptr, 0, 0);
    // Five stream blocks, five pseudo-socket records and the key text.
    EXPECT_EQ(vars.allocations->count, 11);
    ASSERT_TRUE(ssh_run_guarded([&] {
        xmalloc(&vars, 10);
        xcalloc(&vars, 3, 7);
        xstrdup(&vars, "left behind");
    }));
    EXPECT_EQ(vars.allocations->count, 14);
    SSHSOCK_close(&vars, vars.socks[SSH_STREAM_STDOUT]);
    ssh_context_free(&vars);
    EXPECT_EQ(vars.allocations, nullptr);
    EXPECT_EQ(vars.user_key_text, nullptr);
    EXPECT_EQ(vars.host, nullptr);
    EXPECT_EQ(vars.streams[SSH_STREAM_STDIN].buffer.alloc, 0u);
    EXPECT_EQ(vars.socks[SSH_STREAM_STDIN], nullptr);
    EXPECT_STREQ(vars.password, "");
    EXPECT_STREQ(vars.host_name, "");
}

TEST(SshOptionsTest, InitLeavesEverySettingUnsetAndFillDefaultsSetsIt)
{
    SSHOptions options;
    options_init(&options);
    const int32_t* unset[] = {
        &options.rhosts_rsa_authentication, &options.rsa_authentication, &options.pubkey_authentication,
        &options.challenge_response_authentication, &options.password_authentication,
        &options.kbd_interactive_authentication, &options.batch_mode, &options.compression,
        &options.compression_level, &options.log_level, &options.number_of_password_prompts, &options.cipher,
    };
    for (const int32_t* value : unset)
        EXPECT_EQ(*value, -1);
    EXPECT_EQ(options.protocol, 0);
    EXPECT_EQ(options.rekey_limit, -1);
    EXPECT_EQ(options.ciphers, nullptr);
    EXPECT_EQ(options.num_identity_files, 0);

    options.compression_level = 9;
    options.protocol = SSH_PROTO_2;
    options_fill_defaults(&options);
    struct Default {
        const char* name;
        int32_t value;
        int32_t expected;
    };
    const Default defaults[] = {
        {"rhosts-RSA", options.rhosts_rsa_authentication, 0},
        {"RSA", options.rsa_authentication, 1},
        {"public key", options.pubkey_authentication, 1},
        {"challenge-response", options.challenge_response_authentication, 1},
        {"password", options.password_authentication, 1},
        {"keyboard-interactive", options.kbd_interactive_authentication, 1},
        {"batch mode", options.batch_mode, 0},
        {"compression", options.compression, 0},
        {"compression level kept", options.compression_level, 9},
        {"log level", options.log_level, 3},
        {"password prompts", options.number_of_password_prompts, 3},
        {"protocol 1 cipher stays unset", options.cipher, -1},
        {"protocol mask kept", options.protocol, SSH_PROTO_2},
    };
    for (const Default& d : defaults)
        EXPECT_EQ(d.value, d.expected) << d.name;
    EXPECT_EQ(options.rekey_limit, 0);
}

}  // namespace
