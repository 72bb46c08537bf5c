// The console pages through the real web server and a fake system: the
// commands of exec directives, the variables and conditions, the status rows,
// and the shipped pages rendered whole in every state a page can be in.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/web/PageTestSupport.h"
#include "tests/web/WebServerTestSupport.h"
#include "web/HtmlObjectLoader.h"
#include "web/WebCommands.h"
#include "web/WebSession.h"

namespace {

using web_test::Client;
using web_test::Credentials;
using web_test::FakeSystem;
using web_test::Response;

// The application is given this tag, and a session's form key is the tag followed by the session
// number, so session 42 has the key 5F3A0B12RP42.
constexpr char kTag[] = "5F3A0B12RP";

// A page that shows what the commands and variables give, one line each.
constexpr char kProbePage[] =
    "<!--#exec \"save-logsettings\" -->"
    "<!--#exec \"startstop-proxy\" -->"
    "<!--#exec \"delete-sessions\" -->"
    "<!--#exec \"proxy-config-changes\" -->"
    "<!--#exec \"service-restart\" -->"
    "<!--#exec \"ssh-settings\" -->"
    "notes=[<!--#echo \"command-message\" -->]\n"
    "refused=<!--#if \"${t-command-refused}\" -->yes<!--#endif -->\n"
    "errors=<!--#exec \"generate-proxy-configerrors\" -->\n"
    "source=[<!--#echo \"proxy-config-source\" -->]\n";

// Runs the web services on a loopback port inside the test process, with a fake system behind them
// that records what the commands did. Tests write their pages and set properties, call Start, send
// requests over a socket, and then compare the answer and the fake's records.
class WebConsoleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.Made());
        m_app = std::make_unique<web_test::ServerApplication>(m_root.Root());
        m_app->SetInstanceTag(kTag);
        // The directory has to exist before the first Page call, which writes into it.
        mkdir(m_root.Path("html").c_str(), 0700);
        Page("unauth.html", "LOG IN");
        Page("probe.html", kProbePage);
        // The row template used for each configuration error; the "<li>" is what the editor test
        // counts.
        Page("configproxyerrors.shtml", "<li><!--#echo \"proxy-config-error\" --></li>");
    }

    // Stops the services while the application and the directory they use still exist.
    void TearDown() override { m_services.reset(); }

    void Page(const std::string& name, const std::string& text)
    {
        web_test::WriteFile(m_root.Path("html/" + name), text);
    }

    // Starts the server with pages from the directory, or from the shipped archive.
    void Start(bool shippedArchive = false)
    {
        m_port = web_test::FreeLoopbackPort();
        CPropertyStore& properties = m_app->Properties();
        properties.SetString("Web.addr", ("127.0.0.1:" + std::to_string(m_port)).c_str());
        const char account[] = "admin:s3cret";
        // The length leaves out the zero byte that ends the literal, so the stored account is
        // exactly the text before it.
        properties.SetScrambled("Web.pass", reinterpret_cast<const unsigned char*>(account), sizeof account - 1);
        properties.SetString("AntiPatterns", shippedArchive ? "" : "F");
        if (shippedArchive) {
            // The shipped archive is copied into the application's home under the name the loader
            // expects. The check for an empty read makes a wrong build path fail here and not
            // later as missing pages.
            std::string archive = page_test::ReadFile(QUILLARCH_HTML_ARCHIVE);
            ASSERT_FALSE(archive.empty());
            web_test::WriteFile(m_app->Home() + "/" + CHtmlObjectLoader::kArchiveName, archive);
        }
        // The address, the account and the page source are set before the services are created and
        // started.
        m_services = std::make_unique<CWebServices>(m_app.get());
        ASSERT_EQ(m_services->Start(), 1);
        // Waits up to 5 seconds, 100 rounds of 50 ms, for the log line that reports the service as
        // started, because a request sent before the port listens would be turned away. The loop
        // also ends when time runs out, so the line is checked once more after it.
        for (int i = 0; i < 100 && m_app->Log().LinesStartingWith("HTTP service started for").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_FALSE(m_app->Log().LinesStartingWith("HTTP service started for").empty());
    }

    // One authorized request: a GET of target (with its query), or a POST
    // of the body; origin null sends no Origin header.
    Response Send(const std::string& method, const std::string& target, const std::string& body = "",
                  const char* origin = nullptr)
    {
        // Both requests go over one connection. The first carries no credentials and is there to
        // fetch the digest challenge; it is a plain GET even when a POST follows, so no form is
        // sent before the login.
        Client client(m_port);
        EXPECT_TRUE(client.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        Response challenge = client.Read();
        std::string storage;
        DigestParams params = web_test::ParseChallenge(challenge.Header("WWW-Authenticate"), storage);
        Credentials credentials;
        // A challenge without a nonce or opaque value leaves a null pointer, from which a
        // std::string must not be built, so it becomes an empty string.
        credentials.nonce = params.nonce ? params.nonce : "";
        credentials.opaque = params.opaque ? params.opaque : "";
        // A digest answer is computed over the request's method and URI, so both must be those of
        // the second request, query included.
        credentials.uri = target;
        credentials.method = method;
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
                              "\r\n" + credentials.Header();
        if (origin)
            request += std::string("Origin: ") + origin + "\r\n";
        // The server needs the body's length to know where the form ends. A GET sends neither
        // header and carries its form in the target's query.
        if (method == "POST")
            request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n";
        request += "\r\n" + body;
        EXPECT_TRUE(client.Send(request));
        return client.Read();
    }

    // Posts a form as the console's own page would, with an Origin that matches the server's
    // scheme, address and port. Tests of refused commands call Send directly with another origin
    // or none.
    std::string Post(const std::string& target, const std::string& body)
    {
        std::string origin = "http://127.0.0.1:" + std::to_string(m_port);
        Response response = Send("POST", target, body, origin.c_str());
        EXPECT_EQ(response.status, 200) << response.headerText;
        return response.body;
    }

    // Returns what follows the first "name=" up to the end of that line, so a value of several
    // lines gives its first line alone. If no newline follows, the count is larger than the text
    // and substr stops at its end. A missing name gives a marker that cannot be mistaken for an
    // empty value.
    static std::string Line(const std::string& body, const std::string& name)
    {
        size_t start = body.find(name + "=");
        if (start == std::string::npos)
            return "<missing " + name + ">";
        start += name.size() + 1;
        return body.substr(start, body.find('\n', start) - start);
    }

    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t count = 0;
        // The search goes on one character after each hit, so overlapping matches would count as
        // well.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++count;
        return count;
    }

    // The services hold a pointer to the application, which works in the directory; declared in
    // this order, they are destroyed in the opposite one.
    test_support::TempDir m_root;
    std::unique_ptr<web_test::ServerApplication> m_app;
    std::unique_ptr<CWebServices> m_services;
    int m_port = 0;
};

TEST_F(WebConsoleTest, LogAndCaptureSettingsFollowTheForm)
{
    Start();
    // The expected toggles list the switches of the capture, and clears counts separate requests
    // to empty the file. Switching on with CLEARCAPFILE gives one toggle and no separate clear;
    // the same form with the capture already on gives no toggle and one clear. Without SUBMIT a
    // form changes nothing.
    struct Case {
        const char* name;
        int captureOn;
        const char* body;
        int level;
        std::vector<bool> toggles;
        int clears;
        const char* filters;
    } cases[] = {
        {"level by name", 0, "LOGGING=DEBUG&SUBMIT=x", LOG_DEBUG, {}, 0, ""},
        {"level by digit", 0, "SUBMIT=&LOGGING=6", LOG_VERBOSE, {}, 0, ""},
        {"no SUBMIT changes nothing", 0, "LOGGING=DEBUG&CAPTURE=ON", LOG_INFO, {}, 0, ""},
        {"a bad level is ignored", 0, "LOGGING=LOUD&SUBMIT=1", LOG_INFO, {}, 0, ""},
        {"capture on with a cleared file", 0, "CAPTURE=ON&CLEARCAPFILE=CHECKED&SUBMIT=1", LOG_INFO, {true}, 0, ""},
        {"capture already on: the file is cleared", 1, "CAPTURE=ON&CLEARCAPFILE=CHECKED&SUBMIT=1", LOG_INFO, {}, 1,
         ""},
        {"capture off", 1, "CAPTURE=OFF&SUBMIT=1", LOG_INFO, {false}, 0, ""},
        {"a clear without a capture switch", 0, "CAPTURE=OFF&CLEARCAPFILE=CHECKED&SUBMIT=1", LOG_INFO, {}, 1, ""},
        {"filters", 0, "CAPFILTER=10.0.0.0%2F8%2C192.168.1.7&SUBMIT=1", LOG_INFO, {}, 0, "10.0.0.0/8,192.168.1.7"},
    };
    for (const Case& c : cases) {
        // The server and its fake system live through the whole table, so each case first restores
        // the state and empties the records. Tests touch the fake inside Locked because the
        // running server uses it too.
        m_app->Locked([&](FakeSystem& s) {
            s.logLevel = LOG_INFO;
            s.levelChanges.clear();
            s.captureOn = c.captureOn;
            s.toggles.clear();
            s.captureClears = 0;
            s.captureFilters.clear();
            return 0;
        });
        std::string body = Post("/probe.html", c.body);
        m_app->Locked([&](FakeSystem& s) {
            EXPECT_EQ(s.logLevel, c.level) << c.name;
            // A level that changed must be recorded as coming from the web interface. Cases that
            // leave the level alone have an empty list and pass this loop untouched.
            for (const auto& change : s.levelChanges)
                EXPECT_EQ(change.second, "Web Interface") << c.name;
            EXPECT_EQ(s.toggles, c.toggles) << c.name;
            EXPECT_EQ(s.captureClears, c.clears) << c.name;
            EXPECT_EQ(s.captureFilters, c.filters) << c.name;
            return 0;
        });
        // An ignored value, such as the level LOUD, is not a refusal: the condition stays false
        // and the line empty.
        EXPECT_EQ(Line(body, "refused"), "") << c.name;
    }
}

TEST_F(WebConsoleTest, CommandsChangeNothingUnlessPostedFromTheSameSite)
{
    Start();
    // One form asks for everything at once: log level, capture, suspending proxy service 1, ending
    // session 7, saving the configuration and restarting. A single refused request therefore
    // covers all of these commands.
    const std::string body = "SUBMIT=1&LOGGING=5&CAPTURE=ON&prxstop-1=x&" + std::string(kTag) +
                             "7=on&CONFIGDATA=loglevel+debug%0A&SAVERESTART=1";
    // Session 7 and, by the count set below, proxy service 1 exist. Without them the commands
    // would have nothing to act on and the empty records below would prove nothing.
    m_app->Locked([](FakeSystem& s) {
        s.sessions.push_back({7, "127.0.0.1:5000-1", "main", "echo", "now", "now"});
        s.proxyRows.push_back({});
        return 0;
    });
    m_app->Properties().SetInt("Proxy.count", 1);
    struct Case {
        const char* method;
        const char* origin;
        const char* why;
    } cases[] = {
        {"GET", nullptr, "not posted"},
        {"POST", "http://evil.example", "posted from another site"},
        {"POST", "null", "posted from another site"},
        // This console is served over plain HTTP: an https page is another site.
        {"POST", "https://127.0.0.1:PORT", "posted from another site"},
    };
    for (const Case& c : cases) {
        std::string origin = c.origin ? c.origin : "";
        // The port is known only at run time, so it replaces the word PORT. That origin then
        // differs from the console's own in its scheme alone.
        if (origin.find("PORT") != std::string::npos)
            origin.replace(origin.find("PORT"), 4, std::to_string(m_port));
        Response response = c.method == std::string("GET") ? Send("GET", "/probe.html?" + body)
                                                            : Send("POST", "/probe.html", body, origin.c_str());
        // A refusal is no HTTP error: the page comes back with 200 and tells of it through the
        // condition and a note with the reason.
        ASSERT_EQ(response.status, 200) << c.method;
        EXPECT_EQ(Line(response.body, "refused"), "yes") << c.method;
        EXPECT_NE(response.body.find(c.why), std::string::npos) << response.body;
        // The editor shows the file as it is.
        EXPECT_EQ(Line(response.body, "source"), "[// the configuration file");
    }
    // The records are read once after all four requests, so a change made by one of them would
    // still show here.
    m_app->Locked([](FakeSystem& s) {
        EXPECT_TRUE(s.levelChanges.empty());
        EXPECT_TRUE(s.toggles.empty());
        EXPECT_TRUE(s.proxyStates.empty());
        EXPECT_TRUE(s.terminated.empty());
        EXPECT_TRUE(s.storedConfigs.empty());
        EXPECT_EQ(s.restartRequests, 0);
        EXPECT_EQ(s.sshKeyDeletions, 0);
        return 0;
    });
    // The same form posted from the console's own page acts.
    std::string answer = Post("/probe.html", body);
    EXPECT_EQ(Line(answer, "refused"), "");
    // The same body now takes effect. The 5 became LOG_DEBUG, prxstop-1 became index 0 with state
    // 1, the key gave session 7, and the encoded text was stored as "loglevel debug" with its line
    // end.
    m_app->Locked([](FakeSystem& s) {
        EXPECT_EQ(s.logLevel, LOG_DEBUG);
        EXPECT_EQ(s.captureOn, 1);
        EXPECT_EQ(s.proxyStates, (std::vector<std::pair<int, int>>{{0, 1}}));
        EXPECT_EQ(s.terminated, std::vector<uint32_t>{7});
        EXPECT_EQ(s.storedConfigs, std::vector<std::string>{"loglevel debug\n"});
        // The editor's save and restart, and the restart command of the same form.
        EXPECT_EQ(s.restartRequests, 2);
        return 0;
    });
}

TEST_F(WebConsoleTest, ProxyServicesAreSuspendedAndResumedByNumber)
{
    m_app->Properties().SetInt("Proxy.count", 2);
    Start();
    // Each expected pair is a zero-based index and 1 for suspend or 0 for resume, while the form
    // counts from 1: prxstop-2 gives {1, 1} and PRXSTART-1 gives {0, 0}.
    struct Case {
        const char* body;
        std::vector<std::pair<int, int>> states;
        size_t ignored;
    } cases[] = {
        {"prxstop-2=Suspend&SUBMIT=1", {{1, 1}}, 0},
        {"SUBMIT=1&PRXSTART-1=Resume", {{0, 0}}, 0},
        {"SUBMIT=1&prxstop-1=a&prxstart-2=b", {{0, 1}, {1, 0}}, 0},
        {"SUBMIT=1&prxstop-0=x&prxstop-3=x&prxstop-=x&prxstop-1x=x&prxstop--1=x&prxstop-99999999999999999999=x",
         {},
         6},
        {"prxstop-1=x", {}, 0},
    };
    // With two proxy services the numbers 0 and 3 are out of range. An empty number, "1x", "-1"
    // and a number of twenty digits are no better, which makes the six ignored names, each with
    // its own note.
    for (const Case& c : cases) {
        m_app->Locked([](FakeSystem& s) {
            s.proxyStates.clear();
            return 0;
        });
        std::string body = Post("/probe.html", c.body);
        m_app->Locked([&](FakeSystem& s) {
            EXPECT_EQ(s.proxyStates, c.states) << c.body;
            return 0;
        });
        EXPECT_EQ(Count(body, "does not name a proxy service"), c.ignored) << c.body;
    }
}

TEST_F(WebConsoleTest, SessionsAreEndedOnlyByKeysOfThisRun)
{
    Start();
    // Three sessions exist. The form below names 3 and 5 properly and reaches for 4 only through a
    // malformed key and a key with another tag, so 4 has to survive.
    m_app->Locked([](FakeSystem& s) {
        for (uint32_t n : {3u, 4u, 5u})
            s.sessions.push_back({n, "client", "main", "echo", "t", "t"});
        return 0;
    });
    std::string tag = kTag;
    std::string lower = tag;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    auto started = std::chrono::steady_clock::now();
    // The lower-case tag must work for session 5. Session 9 is well formed but unknown; 0, "4x"
    // and 99999999999, which exceeds 32 bits, are not session numbers and give the three notes
    // counted below.
    std::string body = Post("/probe.html", "SUBMIT=1&" + tag + "3=on&" + lower + "5=on&" + tag + "9=on&" + tag +
                                               "0=on&" + tag + "4x=on&" + tag + "99999999999=on&1A2B3CRP4=on");
    // The value is in milliseconds despite its name, to be compared with the pause constant.
    auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    m_app->Locked([](FakeSystem& s) {
        EXPECT_EQ(s.terminated, (std::vector<uint32_t>{3, 5}));
        EXPECT_EQ(s.sessions.size(), 1u);
        return 0;
    });
    EXPECT_NE(body.find("Session 3 ended."), std::string::npos) << body;
    EXPECT_NE(body.find("Session 9 was not found"), std::string::npos) << body;
    EXPECT_EQ(Count(body, "does not name a session"), 3u) << body;
    EXPECT_NE(body.find("1A2B3CRP4 belongs to an earlier run"), std::string::npos) << body;
    // Each ended session is given its pause.
    EXPECT_GE(seconds.count(), 2 * CWebCommands::kSessionEndPauseMs - 200);
}

TEST_F(WebConsoleTest, TheConfigurationEditorValidatesSavesAndShowsErrors)
{
    // This page runs the editor's command without service-restart, which probe.html also has. The
    // restarts counted below therefore come from the editor alone.
    Page("editor.html",
         "<!--#exec \"proxy-config-changes\" -->notes=[<!--#echo \"command-message\" -->]\n"
         "errors=<!--#exec \"generate-proxy-configerrors\" -->\n"
         "source=[<!--#echo \"proxy-config-source\" -->]\n");
    Start();
    const std::string valid = "loglevel+debug%0D%0A";
    const std::string broken = "loglevel+debug%0D%0Abogus+%3Cb%3Ex%3C%2Fb%3E%0D%0Aalso+bad%0D%0A";
    // The source column is the first line of the text shown, hence the opening bracket without a
    // closing one. It tells the file on disk from the submitted text. When VALIDATE and SAVE come
    // together the later one decides, so the order of the fields matters.
    struct Case {
        const char* name;
        std::string body;
        size_t stored;
        int restarts;
        size_t errorRows;
        const char* source;
    } cases[] = {
        {"no action shows the file", "SUBMIT=1", 0, 0, 0, "[// the configuration file"},
        {"save without text shows the file", "SAVE=1&SUBMIT=1", 0, 0, 0, "[// the configuration file"},
        {"validate only", "CONFIGDATA=" + valid + "&VALIDATE=1", 0, 0, 0, "[loglevel debug"},
        {"validate then save saves", "CONFIGDATA=" + valid + "&VALIDATE=1&SAVE=1", 1, 0, 0, "[loglevel debug"},
        {"save then validate validates", "CONFIGDATA=" + valid + "&SAVE=1&VALIDATE=1", 0, 0, 0, "[loglevel debug"},
        {"save and restart", "CONFIGDATA=" + valid + "&SAVERESTART=1", 1, 1, 0, "[loglevel debug"},
        {"errors are shown, not stored", "CONFIGDATA=" + broken + "&SAVERESTART=1", 0, 0, 1, "[loglevel debug"},
        {"a zero byte", "CONFIGDATA=loglevel+debug%0Abad%00loglevel+info&SAVE=1", 0, 0, 1, "[loglevel debug"},
    };
    for (const Case& c : cases) {
        // Storing and restarting are counted per case, and the file gets its text back because an
        // earlier case may have saved over it.
        m_app->Locked([](FakeSystem& s) {
            s.storedConfigs.clear();
            s.restartRequests = 0;
            s.configFile = "// the configuration file\n";
            return 0;
        });
        std::string body = Post("/editor.html", c.body);
        m_app->Locked([&](FakeSystem& s) {
            EXPECT_EQ(s.storedConfigs.size(), c.stored) << c.name;
            EXPECT_EQ(s.restartRequests, c.restarts) << c.name;
            // A failed EXPECT does not stop the test, so the first element is read only in the
            // cases that should have one.
            if (c.stored) {
                EXPECT_EQ(s.storedConfigs[0], "loglevel debug\n") << c.name << ": CR LF is stored as LF";
            }
            return 0;
        });
        EXPECT_EQ(Count(body, "<li>"), c.errorRows) << c.name << "\n" << body;
        // Line cuts at the LF, so a CR left in the text shown would make this comparison fail.
        EXPECT_EQ(Line(body, "source"), c.source) << c.name;
    }
    // Error rows name their lines and show markup as text; the text shown is
    // the submitted one, escaped.
    std::string body = Post("/editor.html", "CONFIGDATA=" + broken + "&VALIDATE=1");
    EXPECT_NE(body.find("<li>Line 2: "), std::string::npos) << body;
    EXPECT_EQ(body.find("<b>"), std::string::npos) << body;
    EXPECT_NE(body.find("bogus &lt;b&gt;x&lt;/b&gt;"), std::string::npos) << body;
    body = Post("/editor.html", "CONFIGDATA=loglevel+debug%0Abad%00loglevel+info&VALIDATE=1");
    EXPECT_NE(body.find("<li>Line 2: The text holds a zero byte"), std::string::npos) << body;

    // Text larger than the editor takes is refused before it is parsed.
    std::string huge = "CONFIGDATA=" + std::string(CWebCommands::kMaxConfigText + 1, 'x') + "&SAVE=1";
    // The text is one byte over the limit. The editor then shows the file again and not the
    // submitted text, as the next check tells.
    body = Post("/editor.html", huge);
    EXPECT_NE(body.find("more than the"), std::string::npos);
    EXPECT_EQ(Line(body, "source"), "[// the configuration file");

    // A megabyte of garbage is judged at once.
    std::string garbage;
    // A fixed seed gives the same garbage on each run, so a failure can be repeated. The unsigned
    // arithmetic wraps around by definition.
    uint32_t seed = 12345;
    // Room for the percent sign, two hex digits and the zero byte that ends the string.
    char hex[4];
    for (int i = 0; i < 1000000; ++i) {
        seed = seed * 1103515245u + 12345u;
        // The value runs from 1 to 255. A zero is left out because the editor reports it with an
        // error of its own, and this text is meant to reach the ordinary checks.
        snprintf(hex, sizeof hex, "%%%02X", 1 + (seed >> 16) % 255);
        // Each byte is percent-encoded, so a "&" or "=" among them cannot split the form. The body
        // grows to about three megabytes for one million bytes of text.
        garbage += hex;
    }
    body = Post("/editor.html", "CONFIGDATA=" + garbage + "&VALIDATE=1");
    EXPECT_GE(Count(body, "<li>"), 1u);
    EXPECT_NE(body.find("nothing was saved"), std::string::npos);

    // Thousands of errors (every pair of proxy services without an address
    // is a duplicate) show as bounded rows and a count of the rest.
    std::string many;
    // 3000 services without an address make 3000 * 2999 / 2 = 4,498,500 pairs, far more than a
    // page could list.
    for (int line = 0; line < 3000; ++line)
        many += "proxyservice+p" + std::to_string(line) + "%0A";
    body = Post("/editor.html", "CONFIGDATA=" + many + "&VALIDATE=1");
    // The extra row is the one that gives the count of errors not shown.
    EXPECT_EQ(Count(body, "<li>"), static_cast<size_t>(CWebCommands::kMaxErrorRows + 1));
    EXPECT_NE(body.find("more errors, not shown"), std::string::npos);
    // The records were last emptied before the final case of the table, which stores nothing, so
    // this covers that case and each post made since.
    m_app->Locked([](FakeSystem& s) {
        EXPECT_TRUE(s.storedConfigs.empty());
        return 0;
    });
}

TEST_F(WebConsoleTest, VariablesConditionsAndStatusRows)
{
    // The uptime is echoed once before calculate-systemstats and once after it. The first echo
    // must be empty, which shows that the command has to come earlier in the page than the values
    // it fills.
    Page("vars.html",
         "before=<!--#echo \"system-uptime-days\" -->\n"
         "<!--#exec \"calculate-systemstats\" -->"
         "days=<!--#echo \"system-uptime-days\" -->\n"
         "time=<!--#echo \"system-uptime-secs\" -->\n"
         "clients=<!--#echo \"system-client-conns-total\" -->/<!--#echo \"system-client-conns-active\" -->\n"
         "kb=<!--#echo \"system-kb-read\" -->/<!--#echo \"system-kb-written\" -->\n"
         "levels=<!--#echo \"loglevel-checked-crit\" -->,<!--#echo \"loglevel-checked-error\" -->,"
         "<!--#echo \"loglevel-checked-warn\" -->,<!--#echo \"loglevel-checked-info\" -->,"
         "<!--#echo \"loglevel-checked-debug\" -->,<!--#echo \"loglevel-checked-verbose\" -->\n"
         "capture=<!--#echo \"capture-checked-on\" -->,<!--#echo \"capture-checked-off\" -->\n"
         "filter=<!--#echo \"capture-filter\" -->\n"
         "downloads=<!--#echo \"LOGFILE-DOWNLOADNAME\" -->,<!--#echo \"capfile-downloadname\" -->\n"
         "header=<!--#echo \"program-header\" -->\n"
         "unknown=<!--#echo \"no-such-thing\" -->\n"
         "restart=<!--#if \"${t-restart-progress}\" -->yes<!--#endif --><!--#if \"${no-such-condition}\" -->x"
         "<!--#endif -->\n"
         "rows=<!--#exec \"generate-proxystats\" -->\n"
         "sessions=<!--#exec \"generate-sessionlist\" -->\n");
    // The template ends with an exec on purpose: it must be refused for each row and leave no
    // trace in the output.
    Page("statusproxy.shtml",
         "[<!--#echo \"proxy-index\" -->|<!--#echo \"proxy-label\" -->|<!--#echo \"host-label\" -->|"
         "<!--#echo \"proxy-addr\" -->|<!--#echo \"host-addr\" -->|<!--#echo \"proxy-client-conns-total\" -->|"
         "<!--#echo \"proxy-host-conns-failed\" -->|<!--#echo \"proxy-client-kb-read\" -->|"
         "<!--#if \"${t-proxy-suspended}\" -->S<!--#endif --><!--#if \"${t-proxy-ssl}\" -->T<!--#endif -->"
         "<!--#if \"${t-proxy-host-ssh}\" -->H<!--#endif --><!--#exec \"service-restart\" -->]");
    Page("sessionsentry.shtml",
         "[<!--#echo \"SESSION-KEY\" -->|<!--#echo \"session-identity\" -->|<!--#echo \"session-proxy\" -->|"
         "<!--#echo \"session-host\" -->|<!--#echo \"session-conn-time\" -->|<!--#echo \"session-active-time\" -->]");
    m_app->Properties().SetInt("Proxy.count", 2);
    m_app->Locked([](FakeSystem& s) {
        // 90061 seconds are 86400 + 3600 + 60 + 1, that is one day and 01:01:01.
        s.uptime = 90061;
        // The level above verbose has no box of its own on the page, so the verbose box is
        // expected to be checked.
        s.logLevel = LOG_VERBOSE2;
        s.captureOn = 1;
        s.captureFilters = "10.0.0.0/8";
        s.sum.clientConnectionsTotal = 12;
        s.sum.clientConnectionsActive = 3;
        s.sum.clientBytesRead = 3 * 1024;
        // Client and host bytes are added for the read total: 3072 + 2047 = 5119 bytes, shown as 4
        // KB because the division by 1024 rounds down.
        s.sum.hostBytesRead = 1024 + 1023;
        // Five gigabytes do not fit in 32 bits, so a narrower counter would show here; 5368709120
        // / 1024 gives the expected 5242880. The ull suffix keeps the multiplication itself from
        // overflowing an int.
        s.sum.clientBytesWritten = 5ull * 1024 * 1024 * 1024;
        // One row object is filled and pushed three times. Fields that are not set again carry
        // over, which is why the backup row still shows the address of the second host and the
        // counts 4, 2 and 2.
        ProxyStatusRow row;
        row.proxyIndex = 0;
        row.proxyLabel = "main<i>";
        row.proxyAddress = "127.0.0.1:3270";
        row.flags.ssl = 1;
        row.statistics.clientConnectionsTotal = 4;
        row.statistics.hostConnectsFailed = 2;
        row.statistics.clientBytesRead = 2048;
        for (const char* host : {"first", "second"}) {
            row.hostLabel = host;
            row.hostAddress = std::string("10.1.1.1:23 (") + host + ")";
            s.proxyRows.push_back(row);
        }
        row.proxyIndex = 1;
        row.proxyLabel = "backup";
        row.hostLabel = "ssh";
        // Clears the ssl flag left from the first service; otherwise the last row would show a T
        // next to its S and H.
        row.flags = ProxyRowFlags{};
        row.flags.suspended = 1;
        row.flags.hostSsh = 1;
        s.proxyRows.push_back(row);
        s.sessions.push_back({42, "127.0.0.1:4000-7 <script>alert(1)</script>", "main", "", "Not connected", ""});
        return 0;
    });
    Start();
    Response response = Send("GET", "/vars.html");
    ASSERT_EQ(response.status, 200);
    const std::string& body = response.body;
    EXPECT_EQ(Line(body, "before"), "");
    EXPECT_EQ(Line(body, "days"), "1");
    EXPECT_EQ(Line(body, "time"), "01:01:01");
    EXPECT_EQ(Line(body, "clients"), "12/3");
    EXPECT_EQ(Line(body, "kb"), "4/5242880");
    EXPECT_EQ(Line(body, "levels"), ",,,,,checked");
    EXPECT_EQ(Line(body, "capture"), "checked,");
    EXPECT_EQ(Line(body, "filter"), "10.0.0.0/8");
    EXPECT_EQ(Line(body, "downloads"), "qxlog.txt,qxcap.txt");
    EXPECT_EQ(Line(body, "header"), "Quillarch Version 4.0.1  (4.0.100)");
    EXPECT_EQ(Line(body, "unknown"), "Unknown variable: no-such-thing");
    EXPECT_EQ(Line(body, "restart"), "");
    // A proxy service with two host services renders two rows of one index;
    // a row template's exec is refused.
    EXPECT_EQ(Line(body, "rows"), "[1|main&lt;i&gt;|first|127.0.0.1:3270|10.1.1.1:23 (first)|4|2|2|T]"
                                  "[1|main&lt;i&gt;|second|127.0.0.1:3270|10.1.1.1:23 (second)|4|2|2|T]"
                                  "[2|backup|ssh|127.0.0.1:3270|10.1.1.1:23 (second)|4|2|2|SH]");
    // Three rows were rendered with the template's service-restart in them, and none may have
    // asked for a restart.
    EXPECT_EQ(m_app->Locked([](FakeSystem& s) { return s.restartRequests; }), 0);
    EXPECT_EQ(Line(body, "sessions"),
              std::string("[") + kTag + "42|127.0.0.1:4000-7 &lt;script&gt;alert(1)&lt;/script&gt;|main||Not connected|]");
    // The assignment's value is returned because Locked passes on what the lambda gives. The same
    // page is then fetched again, so the condition must be asked anew for each request.
    m_app->Locked([](FakeSystem& s) { return s.restartPending = 1; });
    EXPECT_EQ(Line(Send("GET", "/vars.html").body, "restart"), "yes");
}

// Every page of the shipped archive renders whole, without an unknown name
// or a directive left in it, in the states the console shows: empty, with
// rows, after commands with notes and refusals, with editor errors.
TEST_F(WebConsoleTest, ShippedPagesRenderWholeInEveryState)
{
    Start(true);
    const std::vector<std::string> pages = {"main.html",     "sessions.html", "logging.html", "config.html",
                                            "restart.html",  "sshkeys.html",  "about.html",   "restartstatus.html"};
    // Applied to each answer in each state. "Unknown variable" is the text an unknown echo name
    // leaves, "<!--#" would be a directive that was not cut out, and "<script>alert" would be a
    // value that reached the page unescaped.
    auto check = [&](const std::string& state, const Response& response, const std::string& page) {
        EXPECT_EQ(response.status, 200) << state << " " << page;
        EXPECT_EQ(response.body.find("Unknown variable"), std::string::npos) << state << " " << page;
        EXPECT_EQ(response.body.find("<!--#"), std::string::npos) << state << " " << page;
        EXPECT_EQ(response.body.find("<script>alert"), std::string::npos) << state << " " << page;
    };
    for (const std::string& page : pages)
        check("empty", Send("GET", "/" + page), page);
    m_app->Properties().SetInt("Proxy.count", 1);
    // Markup is put into the label, the session identity, the filter and the file. The filter also
    // begins with a quote and the file with a closing textarea tag, so each would break out of the
    // place where the page shows it if it were not escaped.
    m_app->Locked([](FakeSystem& s) {
        ProxyStatusRow row;
        row.proxyLabel = "<script>alert(1)</script>";
        row.hostLabel = "h";
        s.proxyRows.push_back(row);
        s.sessions.push_back({1, "<script>alert(1)</script>", "p", "h", "t", "t"});
        s.captureFilters = "\"><script>alert(1)</script>";
        s.configFile = "</textarea><script>alert(1)</script>\n";
        return 0;
    });
    // Each page is fetched with rows, then with commands in a GET, which are refused, and then
    // with a post whose log level is markup, so that notes quoting the submitted value are covered
    // too.
    for (const std::string& page : pages) {
        check("rows", Send("GET", "/" + page), page);
        check("refused", Send("GET", "/" + page + "?SUBMIT=1&LOGGING=5&prxstop-1=x&SAVE=1&CONFIGDATA=x"), page);
        check("posted", Send("POST", "/" + page, "SUBMIT=1&LOGGING=%3Cscript%3Ealert(1)%3C%2Fscript%3E"), page);
    }
    Response errors = Send("POST", "/config.html", "SUBMIT=1&VALIDATE=1&CONFIGDATA=%3Cscript%3Ealert(1)%3C%2Fscript%3E");
    check("errors", errors, "config.html");
    EXPECT_NE(errors.body.find("<li>Line 1: "), std::string::npos) << errors.body;
    EXPECT_NE(errors.body.find("class=\"errors\""), std::string::npos);
    // The restart stays pending from here on, so the pages that depend on it are rendered in that
    // state.
    m_app->Locked([](FakeSystem& s) { return s.restartPending = 1; });
    for (const char* page : {"restart.html", "config.html", "restartstatus.html"})
        check("restarting", Send("GET", std::string("/") + page), page);
    // The status page gives the run's tag together with the pending mark in one fixed piece of
    // text, so both must be filled in.
    EXPECT_NE(Send("GET", "/restartstatus.html").body.find(std::string("instance=") + kTag + " pending=1"),
              std::string::npos);
}

}  // namespace
