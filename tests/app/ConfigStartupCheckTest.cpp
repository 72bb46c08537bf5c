/*
 * Checks which configurations the start-up check accepts and which error it gives for the others.
 * Each case is parsed from text and then checked against a server application whose home lies in a
 * temporary folder. Real sockets, certificates and files stand behind the cases, so the results
 * come from the system and not from mocks.
 */
#include "app/ConfigStartupCheck.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "config/ConfigFile.h"
#include "config/ErrorList.h"
#include "runtime/PropertyStore.h"
#include "web/WebServerTestSupport.h"

namespace {

// A listening socket of this process on a free loopback port.
class Listener {
public:
    Listener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, which lets the system choose a free one; getsockname then reads which
        // it was. If any step fails, Port returns 0.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(m_fd, 1) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~Listener() { close(m_fd); }
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

int FreePort()
{
    // The probe closes its socket on return, so the port is free again for the check to try.
    Listener probe;
    return probe.Port();
}

class ConfigStartupCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.Made());
        // The application is built before the account file is written, because WriteFile needs the
        // home folder to exist. The file is there for every case, so only the case that names
        // another one meets a missing file.
        m_app = std::make_unique<web_test::ServerApplication>(m_root.Root());
        m_home = m_root.Root() + "/home";
        WriteFile("http.cfg", "admin:secret\n");
    }

    void WriteFile(const std::string& name, const std::string& text)
    {
        FILE* file = fopen((m_home + "/" + name).c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs(text.c_str(), file);
        fclose(file);
    }

    void Run(const std::string& command)
    {
        // The command runs inside the home folder, so relative file names land there. Its output
        // is dropped; a failure shows the command itself.
        std::string line = "cd '" + m_home + "' && " + command + " >/dev/null 2>&1";
        ASSERT_EQ(system(line.c_str()), 0) << command;
    }

    // A certificate with its key, and a second key that is not its own.
    void MakeIdentity()
    {
        // Both keys use the same curve, as prime256v1 and P-256 are two names for it. The second
        // key is therefore refused for not matching the certificate, not for its type.
        Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
            "-keyout serverkey.pem -out servercert.pem");
        Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out otherkey.pem");
    }

    // The errors of the text's start-up check, each on one line.
    std::string Check(const std::string& text)
    {
        CErrorList errors;
        CPropertyStore parsed;
        // The text has to parse without fault first, so that errors found later come from the
        // start-up check alone.
        EXPECT_EQ(ValidateConfigText(text.c_str(), errors, nullptr, parsed), 1) << errors.GetMessage(0);
        int ok = CheckConfigStartup(parsed, *m_app, errors);
        std::string all;
        for (int i = 0; i < errors.Count(); ++i)
            all += std::string(errors.GetMessage(i)) + "\n";
        // The return value must agree with the list: 1 exactly when no error was added.
        EXPECT_EQ(ok, errors.Count() == 0 ? 1 : 0);
        return all;
    }

    // Declared before the application, so it is destroyed after it and the folder outlives its
    // user.
    test_support::TempDir m_root;
    std::unique_ptr<web_test::ServerApplication> m_app;
    std::string m_home;
};

// Line 1 hostservice, line 3 proxyservice, line 6 httpserver.
std::string Config(int proxyPort, const std::string& web, const std::string& webOptions = "")
{
    return "hostservice h\n    connect 127.0.0.1:9\n"
           "proxyservice p\n    listen 127.0.0.1:" +
           std::to_string(proxyPort) +
           "\n    server h\n"
           "httpserver " +
           web + "\n" + webOptions;
}

TEST_F(ConfigStartupCheckTest, AStartableConfigurationPassesAndEachFaultIsNamedAtItsStatement)
{
    MakeIdentity();
    // Listens until the test ends, which keeps its port in use by this very process; the check
    // must accept that case.
    Listener held;
    int port = FreePort();
    std::string web = "127.0.0.1:" + std::to_string(FreePort());
    // The texts of the cases share one free proxy port. The clash case puts the web server on the
    // wildcard address with that port, which overlaps the proxy's loopback address although the
    // two texts differ.
    struct Case {
        const char* name;
        std::string text;
        const char* setting;  // a live setting changed for the case, "key=value"
        std::string expected; // empty: no error
    } cases[] = {
        {"free ports, no TLS", Config(port, web), "", ""},
        {"TLS with the home's certificate and key", Config(port, web, "    ssl on\n"), "", ""},
        {"a port this process listens on already", Config(held.Port(), web), "", ""},
        {"TLS without the certificate", Config(port, web, "    ssl on\n"), "ServerCertFile=missing.pem",
         "Line 6: Error: SSL server certificate file " + m_home + "/missing.pem cannot be read: No such file"},
        {"TLS with a key of another certificate", Config(port, web, "    ssl on\n"), "ServerCertKeyFile=otherkey.pem",
         "Line 6: Error: SSL server key file " + m_home + "/otherkey.pem cannot be used with the certificate"},
        {"the web server on the proxy service's port",
         Config(port, "0.0.0.0:" + std::to_string(port)), "",
         "Line 6: Error: HTTP server cannot listen on 0.0.0.0:" + std::to_string(port) +
             ": Proxy 'p' listens on 127.0.0.1:" + std::to_string(port) + " already"},
        {"an address of no interface here", Config(port, "192.0.2.1:" + std::to_string(FreePort())), "",
         "Line 6: Error: HTTP server cannot listen on 192.0.2.1:"},
        {"no account file", Config(port, web), "Web.pass=@nosuch.cfg",
         "Line 6: Error: HTTP server account file " + m_home + "/nosuch.cfg cannot be read: No such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPropertyStore* live = m_app->GetProperties();
        // An empty setting yields an empty key and value: find returns npos, and npos + 1 wraps to
        // 0. With "ServerCertFile=missing.pem" the key is "ServerCertFile" and the value
        // "missing.pem".
        std::string setting = c.setting;
        std::string key = setting.substr(0, setting.find('='));
        std::string value = setting.substr(setting.find('=') + 1);
        // This one setting is stored through the scrambled form, which takes bytes and a length;
        // the others are plain strings.
        if (key == "Web.pass")
            live->SetScrambled(key.c_str(), reinterpret_cast<const unsigned char*>(value.data()),
                               static_cast<unsigned>(value.size()));
        else if (!setting.empty())
            live->SetString(key.c_str(), value.c_str());
        std::string errors = Check(c.text);
        // rfind from position 0 tests for a prefix, so the expected text may stop before the
        // system's own wording of the cause.
        if (c.expected.empty())
            EXPECT_EQ(errors, "");
        else
            EXPECT_EQ(errors.rfind(c.expected, 0), 0u) << errors;
        // The application is shared by all cases, so a changed setting must go again. A missing
        // certificate left in place would spoil the next TLS case, which expects an error about
        // the key.
        if (!setting.empty())
            live->Remove(key.c_str(), 1);
    }
}

}  // namespace
