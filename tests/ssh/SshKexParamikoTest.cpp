// The client's key exchange against a real SSH host: python3-paramiko in
// server mode (kex_paramiko_host.py), restricted to one method, host key,
// cipher, MAC and compression per run. A pump thread moves bytes between a
// loopback socket and the session's in-memory streams while the test's own
// connection thread runs the exchange with blocking reads, as the SSH
// connection thread does. Both ends must arrive at the same session ID, the
// host must read the client's requests under the new keys, and re-keys from
// either side must complete.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "SshKexTestSupport.h"
#include "ssh/SshCompat.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/SshUtil.h"

namespace {

using namespace ssh_test;
using namespace ssh_test::kex;

constexpr int kDeadlineSeconds = 60;
constexpr char kPython[] = "/usr/bin/python3";

struct ParamikoCase {
    const char* kex;
    const char* keyFile;
    const char* keyType;
    const char* cipher;
    const char* mac;
    const char* compression;
};

void PrintTo(const ParamikoCase& c, std::ostream* out)
{
    *out << c.kex << " " << c.keyType << " " << c.cipher << " " << c.mac << " " << c.compression;
}

// A moduli file in the host's format with the two fixed groups' safe primes
// (the size field counts the bits less one).
std::string WriteModuli()
{
    std::string path = testing::TempDir() + "kex_paramiko_moduli";
    std::ofstream out(path);
    out << "20240101000000 2 6 100 1023 2 " << kDhGroup1Prime << "\n";
    out << "20240101000000 2 6 100 2047 2 " << kDhGroup14Prime << "\n";
    return path;
}

// The paramiko host as a child process; its output is read line by line.
class ParamikoHost {
public:
    explicit ParamikoHost(const ParamikoCase& c)
    {
        std::string script = std::string(QUILLARCH_TEST_DATA) + "/../ssh/kex_paramiko_host.py";
        std::string command = std::string(kPython) + " " + script + " " + c.kex + " " + FixturePath(c.keyFile) +
                              " " + c.keyType + " " + c.cipher + " " + c.mac + " " + c.compression + " " +
                              WriteModuli() + " 2>&1";
        m_pipe = popen(command.c_str(), "r");
    }
    ~ParamikoHost() { Finish(); }
    ParamikoHost(const ParamikoHost&) = delete;
    ParamikoHost& operator=(const ParamikoHost&) = delete;

    // The port from the first line; 0 when the host did not start.
    int Port()
    {
        std::string line = NextLine();
        return line.rfind("port ", 0) == 0 ? std::stoi(line.substr(5)) : (m_output += line, 0);
    }

    // Everything the host printed until it ended.
    std::string Finish()
    {
        if (m_pipe == nullptr)
            return m_output;
        for (std::string line = NextLine(); !line.empty(); line = NextLine())
            m_output += line;
        pclose(m_pipe);
        m_pipe = nullptr;
        return m_output;
    }

    // The value of a "name value" line of the output.
    static std::string Value(const std::string& output, const std::string& name)
    {
        size_t at = output.find(name + " ");
        if (at == std::string::npos)
            return "<missing " + name + ">";
        size_t end = output.find('\n', at);
        return output.substr(at + name.size() + 1, end - at - name.size() - 1);
    }

private:
    std::string NextLine()
    {
        char line[8192];
        if (m_pipe == nullptr || fgets(line, sizeof line, m_pipe) == nullptr)
            return "";
        return line;
    }

    FILE* m_pipe = nullptr;
    std::string m_output;
};

int ConnectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The host's identification line, read a byte at a time so that nothing
// behind it is taken from the socket; without its line end.
std::string ReadIdentification(int fd)
{
    std::string line;
    char c = 0;
    while (line.size() < 255) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, kDeadlineSeconds * 1000) <= 0 || recv(fd, &c, 1, 0) != 1)
            return "";
        if (c == '\n')
            break;
        line += c;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Moves bytes between the socket and the session's connection streams
// until stopped, the socket closes or the deadline passes (then the
// session is told to stop, which ends every wait of the connection thread).
class Pump {
public:
    Pump(SSHVars* ctx, int fd) : m_ctx(ctx), m_fd(fd), m_thread([this] { Run(); }) {}
    ~Pump()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    void Run()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadlineSeconds);
        SshStream& in = m_ctx->streams[SSH_STREAM_CONNECTION_IN];
        SshStream& out = m_ctx->streams[SSH_STREAM_CONNECTION_OUT];
        while (!m_stop) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the exchange with paramiko did not end in time";
                m_ctx->stop_requested = 1;
                return;
            }
            Bytes pending;
            {
                SshStreamGuard guard(out.lock);
                pending.assign(buffer_data(&out.buffer), buffer_data(&out.buffer) + buffer_len(&out.buffer));
                buffer_reset(&out.buffer);
            }
            for (size_t sent = 0; sent < pending.size();) {
                ssize_t n = send(m_fd, pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                sent += static_cast<size_t>(n);
            }
            pollfd waiting{m_fd, POLLIN, 0};
            if (poll(&waiting, 1, 10) <= 0)
                continue;
            uint8_t chunk[16384];
            ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            SshStreamGuard guard(in.lock);
            buffer_add(m_ctx, &in.buffer, chunk, static_cast<uint32_t>(n));
        }
    }

    SSHVars* m_ctx;
    int m_fd;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void GotGlobalReply(SSHVars*, int, uint32_t, void* arg)
{
    *static_cast<int*>(arg) = 1;
}

// A global request the host refuses; the client waits for the refusal,
// running whatever re-key the host starts meanwhile.
void GlobalRequest(SSHVars* ctx, const char* kind)
{
    packet_start(ctx, SSH2_MSG_GLOBAL_REQUEST);
    packet_add_cstring(ctx, kind);
    packet_add_char(ctx, 1);
    packet_send(ctx);
    dispatch_register(ctx, SSH2_MSG_REQUEST_FAILURE, GotGlobalReply);
    int answered = 0;
    dispatch_loop(ctx, DISPATCH_BLOCK, &answered, &answered);
    // A refusal at any other time is a fault of the exchange.
    dispatch_register(ctx, SSH2_MSG_REQUEST_FAILURE, nullptr);
}

Bytes LastHash(SSHVars* ctx)
{
    const SshKexSession& kex = ctx->kex;
    const uint8_t* hash = kex.gex_hash_length != 0 ? kex.gex_hash : kex.dh_hash;
    uint32_t length = kex.gex_hash_length != 0 ? kex.gex_hash_length : kex.dh_hash_length;
    return Bytes(hash, hash + length);
}

class KexParamikoTest : public ::testing::TestWithParam<ParamikoCase> {};

TEST_P(KexParamikoTest, ExchangesAndReKeysWithParamiko)
{
    const ParamikoCase& c = GetParam();
    ParamikoHost paramiko(c);
    int port = paramiko.Port();
    ASSERT_NE(port, 0) << "paramiko host did not start: " << paramiko.Finish();
    int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);

    KexClient client;
    client.threaded = true;
    SSHVars* ctx = client.get();
    const char kLocal[] = "SSH-2.0-Quillarch_4.5\n";
    ASSERT_EQ(send(fd, kLocal, sizeof kLocal - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof kLocal - 1));
    std::string remote = ReadIdentification(fd);
    ASSERT_EQ(remote.rfind("SSH-2.0-", 0), 0u) << remote;
    snprintf(ctx->server_version, sizeof ctx->server_version, "%s", remote.c_str());
    compat_lookup_version(ctx, remote.c_str() + 8);

    Bytes firstHash, rekeyHash, hostRekeyHash;
    bool completed = false;
    {
        Pump pump(ctx, fd);
        std::thread connection([&] {
            completed = ssh_run_guarded([&] {
                ssh_kex2(ctx);
                firstHash = LastHash(ctx);

                // The host reads the request under the new keys and answers under its own.
                packet_start(ctx, SSH2_MSG_SERVICE_REQUEST);
                packet_add_cstring(ctx, "ssh-userauth");
                packet_send(ctx);
                packet_read_required(ctx, SSH2_MSG_SERVICE_ACCEPT);
                uint32_t length = 0;
                uint8_t* service = packet_take_string(ctx, &length);
                EXPECT_EQ(std::string(reinterpret_cast<char*>(service), length), "ssh-userauth");
                xfree(ctx, service);
                // The host answers global requests only after authentication.
                packet_start(ctx, SSH2_MSG_USERAUTH_REQUEST);
                packet_add_cstring(ctx, "tester");
                packet_add_cstring(ctx, "ssh-connection");
                packet_add_cstring(ctx, "none");
                packet_send(ctx);
                packet_read_required(ctx, SSH2_MSG_USERAUTH_SUCCESS);

                // A re-key of the client's, with a request held back meanwhile.
                kex_request_rekey(ctx);
                packet_start(ctx, SSH2_MSG_GLOBAL_REQUEST);
                packet_add_cstring(ctx, "held@test");
                packet_add_char(ctx, 0);
                packet_send(ctx);
                dispatch_loop(ctx, DISPATCH_BLOCK, &ctx->kex.state->done, nullptr);
                rekeyHash = LastHash(ctx);
                GlobalRequest(ctx, "ping@test");

                // A re-key of the host's, started by its answer to this request.
                GlobalRequest(ctx, "rekey@test");
                for (int round = 0; round < 100 && LastHash(ctx) == rekeyHash; ++round)
                    dispatch_loop(ctx, DISPATCH_BLOCK, &ctx->kex.state->done, nullptr);
                hostRekeyHash = LastHash(ctx);
                GlobalRequest(ctx, "after@test");
            });
        });
        connection.join();
    }
    shutdown(fd, SHUT_RDWR);
    close(fd);
    std::string output = paramiko.Finish();

    ASSERT_TRUE(completed) << client.ErrorText() << "\nhost output:\n" << output;
    EXPECT_EQ(client.State(), SSH_STATE_VERSION);
    const SshKexSession& kex = ctx->kex;
    EXPECT_EQ(Hex(kex.session_id, kex.session_id_length), ParamikoHost::Value(output, "session_id")) << output;
    EXPECT_EQ(Bytes(kex.session_id, kex.session_id + kex.session_id_length), firstHash);
    EXPECT_NE(rekeyHash, firstHash);
    EXPECT_NE(hostRekeyHash, rekeyHash);
    EXPECT_EQ(ParamikoHost::Value(output, "requests"), "held@test,ping@test,rekey@test,after@test") << output;
    EXPECT_EQ(ParamikoHost::Value(output, "ciphers"), std::string(c.cipher) + " " + c.cipher) << output;
    EXPECT_STREQ(ctx->packet.receive_keys->comp.name, c.compression);
    EXPECT_EQ(client.host.slots[1].size(), 59u);  // the host key, saved after its proof
}

INSTANTIATE_TEST_SUITE_P(
    Paramiko, KexParamikoTest,
    ::testing::Values(
        ParamikoCase{"diffie-hellman-group1-sha1", "rsa1024.pem", "ssh-rsa", "aes128-cbc", "hmac-md5", "none"},
        ParamikoCase{"diffie-hellman-group14-sha1", "dsa1024.pem", "ssh-dss", "3des-cbc", "hmac-sha1", "none"},
        ParamikoCase{"diffie-hellman-group-exchange-sha1", "rsa1024.pem", "ssh-rsa", "aes256-ctr", "hmac-sha1-96",
                     "zlib"},
        ParamikoCase{"diffie-hellman-group-exchange-sha256", "dsa1024.pem", "ssh-dss", "aes192-ctr", "hmac-md5-96",
                     "none"},
        ParamikoCase{"diffie-hellman-group-exchange-sha256", "rsa1024.pem", "ssh-rsa", "aes128-ctr", "hmac-sha1",
                     "zlib"}),
    [](const ::testing::TestParamInfo<ParamikoCase>& info) {
        std::string name = std::string(info.param.kex) + "_" + info.param.cipher + "_" + info.param.compression;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

}  // namespace
