/*
 * Runs the command line parser on made-up argument lists and checks what it leaves in three
 * places: the options structure, the property store and standard error. ArgumentVector supplies
 * arguments the parser may write to, Parse runs it while capturing the usage output, and Get reads
 * a stored key back. Each parse starts with fresh options and a fresh store, so a value found
 * there comes from that command line alone. Result 1 stands for an accepted command line and 0 for
 * one that ended in the usage text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/ConsoleCommandLine.h"
#include "runtime/PropertyStore.h"

namespace {

// Owns writable copies of the arguments, as the process would.
class ArgumentVector {
public:
    explicit ArgumentVector(std::vector<std::string> args) : m_storage(std::move(args))
    {
        // The pointers lead into the strings of m_storage, so that vector must not change once
        // they are taken. A copy of this object would still point at the strings of its source,
        // which is why Parse takes it by reference.
        for (auto& arg : m_storage)
            m_pointers.push_back(arg.data());
        // By the C convention argv ends with a null pointer, which argc does not count.
        m_pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(m_storage.size()); }
    char** argv() { return m_pointers.data(); }
    const std::string& operator[](size_t i) const { return m_storage[i]; }

private:
    std::vector<std::string> m_storage;
    std::vector<char*> m_pointers;
};

// A negative result from GetString becomes "<missing>", so a key that was never stored can be told
// from one stored with an empty value. The buffer has room for the longest value the tests store,
// 1023 characters.
std::string Get(CPropertyStore& store, const char* key)
{
    char buffer[2048];
    if (store.GetString(key, buffer, sizeof buffer) < 0)
        return "<missing>";
    return buffer;
}

struct Parsed {
    int result;
    std::string usage;
};

Parsed Parse(ArgumentVector& args, ConsoleOptions* options, CPropertyStore* store)
{
    // The capture has to begin before the parser runs and is ended by GetCapturedStderr, because
    // googletest allows only one capture of standard error at a time.
    testing::internal::CaptureStderr();
    int result = ParseCommandLine(args.argc(), args.argv(), options, store);
    return {result, testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(ConsoleCommandLineTest, StoresGivenOptionsWithTheAccountScrambled)
{
    ArgumentVector args({"Quillarch", "-w", "/tmp/q", "-l", "debug", "-u", "admin:pw"});
    ConsoleOptions options;
    CPropertyStore store;
    Parsed parsed = Parse(args, &options, &store);
    EXPECT_EQ(parsed.result, 1);
    EXPECT_EQ(parsed.usage, "");
    EXPECT_EQ(Get(store, "HomeDirectory"), "/tmp/q");
    EXPECT_EQ(store.GetInt("LogLevel.from.cmdline", -1), 5);
    // The account is kept only in its scrambled form, with its terminating zero.
    std::string stored = Get(store, "Web.pass");
    // Each byte takes two letters, and the terminating zero is scrambled too: 8 characters give 2
    // * 8 + 2 = 18.
    EXPECT_EQ(stored.size(), 2 * strlen("admin:pw") + 2);
    EXPECT_EQ(stored.find("admin"), std::string::npos);
    for (char c : stored) {
        EXPECT_GE(c, 'A');
        EXPECT_LE(c, 'Y');
    }
    unsigned char account[64];
    // The count includes the terminating zero, hence 9 for the 8 characters, and the buffer can be
    // compared as a C string.
    int n = store.GetScrambled("Web.pass", account, sizeof account);
    ASSERT_EQ(n, 9);
    EXPECT_STREQ(reinterpret_cast<char*>(account), "admin:pw");
    // Nothing else is stored, and no copy of the account stays behind.
    EXPECT_EQ(Get(store, "ConfigFile"), "<missing>");
    EXPECT_EQ(Get(store, "ServerCertFile"), "<missing>");
    EXPECT_EQ(options.webAccount[0], '\0');
    // Argument 6 is the value of -u. The parser receives a pointer into this very string, so
    // overwriting it in place shows up here.
    EXPECT_EQ(args[6].find("admin"), std::string::npos);
    EXPECT_EQ(args[6].size(), strlen("admin:pw"));
}

TEST(ConsoleCommandLineTest, EveryStoringOptionReachesItsKey)
{
    // The value of -c is attached to its letter here, while the others follow as separate
    // arguments; both forms have to work.
    ArgumentVector args({"Quillarch", "-cmy.cfg", "-s", "cert.pem", "-k", "key.pem", "-b", "F", "-l", "9"});
    ConsoleOptions options;
    CPropertyStore store;
    Parsed parsed = Parse(args, &options, &store);
    EXPECT_EQ(parsed.result, 1);
    // Without -w the home directory is stored as ".". It reaches the store here because other
    // options were given; with -w alone, or no option, it stays in the options structure.
    EXPECT_EQ(Get(store, "HomeDirectory"), ".");
    EXPECT_EQ(Get(store, "ConfigFile"), "my.cfg");
    EXPECT_EQ(Get(store, "ServerCertFile"), "cert.pem");
    EXPECT_EQ(Get(store, "ServerCertKeyFile"), "key.pem");
    EXPECT_EQ(Get(store, "AntiPatterns"), "F");
    // A level that names nothing is stored as 0: the configured level applies.
    EXPECT_EQ(store.GetInt("LogLevel.from.cmdline", -1), 0);
    EXPECT_EQ(Get(store, "Web.pass"), "<missing>");
}

TEST(ConsoleCommandLineTest, HomeDirectoryAloneFillsNothing)
{
    struct Case {
        std::vector<std::string> args;
        std::string home;
    } cases[] = {
        {{"Quillarch"}, "."},
        {{"Quillarch", "-w", "/srv/quillarch"}, "/srv/quillarch"},
        {{"Quillarch", "-w", "a", "-w", "b"}, "b"},
    };
    // With -w given twice the last value counts, so "a" is replaced by "b".
    for (auto& c : cases) {
        ArgumentVector args(c.args);
        ConsoleOptions options;
        CPropertyStore store;
        Parsed parsed = Parse(args, &options, &store);
        EXPECT_EQ(parsed.result, 1);
        EXPECT_STREQ(options.homeDirectory, c.home.c_str());
        EXPECT_EQ(Get(store, "HomeDirectory"), "<missing>");
    }
}

TEST(ConsoleCommandLineTest, RefusedCommandLinesPrintTheUsage)
{
    // One character more than the longest value accepted, which is 1023.
    const std::string longValue(1024, 'v');
    struct Case {
        std::vector<std::string> args;
        const char* message;  // expected before the usage text, or null
        bool storesConfig;
    } cases[] = {
        {{"Quillarch", "-h"}, nullptr, false},
        {{"Quillarch", "-v"}, nullptr, false},
        {{"Quillarch", "-x"}, "Illegal option -- x", false},
        {{"Quillarch", "-c", "q.cfg", "-h"}, nullptr, true},
        {{"Quillarch", "-c"}, "option requires an argument -- c", false},
        {{"Quillarch", "-c", longValue}, "longer than 1023 characters", false},
    };
    for (auto& c : cases) {
        ArgumentVector args(c.args);
        ConsoleOptions options;
        CPropertyStore store;
        Parsed parsed = Parse(args, &options, &store);
        EXPECT_EQ(parsed.result, 0) << c.args.back();
        EXPECT_NE(parsed.usage.find("Usage: Quillarch OPTIONS\n"), std::string::npos);
        if (c.message) {
            // A message that was not printed gives npos, the largest value, so this comparison
            // fails for a missing message as well as for one that comes too late.
            EXPECT_LT(parsed.usage.find(c.message), parsed.usage.find("Usage:")) << c.message;
        }
        // Options given before a refusing one are still stored.
        EXPECT_EQ(Get(store, "ConfigFile") == "q.cfg", c.storesConfig);
    }
}

TEST(ConsoleCommandLineTest, ValueOf1023CharactersIsAccepted)
{
    // Together with the refused value of 1024 characters this pins the limit from both sides.
    const std::string value(1023, 'c');
    ArgumentVector args({"Quillarch", "-c", value});
    ConsoleOptions options;
    CPropertyStore store;
    EXPECT_EQ(Parse(args, &options, &store).result, 1);
    EXPECT_EQ(Get(store, "ConfigFile"), value);
}

TEST(ConsoleCommandLineTest, UsageTextIsExact)
{
    // The whole output is compared, so the blank lines at both ends and the column spacing count
    // as well.
    testing::internal::CaptureStderr();
    PrintConsoleUsage();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\n"
              "Usage: Quillarch OPTIONS\n"
              "\n"
              "OPTIONS:\n"
              "-c <configfile>   Configuration file to use. Default: Quillarch.cfg\n"
              "-h                This usage information\n"
              "-k <keyfile>      X509 certificate private key file\n"
              "-l <loglevel>     Set logging level 1..5 (1=lowest, 5=highest)\n"
              "-s <certfile>     X509 server certificate file\n"
              "-u <httpacct>     HTTP service <userid>:<password> eg admin:kvtm\n"
              "                  or @<filename> to load HTTP account info from file\n"
              "-v                Show program version details\n"
              "-w <homedir>      Home directory to use\n"
              "\n");
}
