/*
 * Runs the service's command line against a temporary registry and home folder, and checks its
 * result, its output and what it leaves behind. Arguments supplies a writable argument vector, and
 * the fixture's Run passes it to ParseServiceCommandLine while capturing standard output. Registry
 * keys, the properties file and the process-wide home directory carry state from one Run to the
 * next within a test. Many tests rely on this, so the order of their runs matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "TestSupport.h"
#include "app/MaxUserPort.h"
#include "app/ProcessGlobals.h"
#include "app/ServiceBuildMain.h"
#include "app/ServiceControl.h"
#include "platform/KeyStore.h"
#include "platform/ServiceManager.h"
#include "runtime/PropertyStore.h"

namespace {

constexpr char kWorkingDirectory[] = "Working Directory";

// Reads in binary mode, so the CR LF line ends stay visible to the tests. A file that cannot be
// opened gives an empty text.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// An argument vector that the command line may write into, as it may into the process's own.
class Arguments {
public:
    // All strings are stored before the first pointer is taken, because a growing vector moves its
    // strings and would leave the pointers dangling. As in main, the program name comes first and
    // a null pointer ends the vector.
    Arguments(std::initializer_list<std::string> arguments)
    {
        m_storage.push_back("DVQuillarchService");
        m_storage.insert(m_storage.end(), arguments);
        for (std::string& argument : m_storage)
            m_argv.push_back(argument.data());
        m_argv.push_back(nullptr);
    }
    // Leaves out the closing null pointer, as argc does.
    int Count() const { return static_cast<int>(m_storage.size()); }
    char** Vector() { return m_argv.data(); }
    // Reads through the pointers handed to the command line, so it shows anything written over an
    // argument.
    std::string At(int index) const { return m_argv[static_cast<size_t>(index)]; }

private:
    std::vector<std::string> m_storage;
    std::vector<char*> m_argv;
};

class ServiceCommandLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetBuildKind(BuildKind::Service);
        // Must be set before any Run, so that the code under test opens the same registry file as
        // m_store.
        setenv(KeyStore::kPathVariable, m_dir.Path("registry").c_str(), 1);
        mkdir(m_home.c_str(), 0700);
        // Registers the home up front; otherwise a run would register the current directory and
        // add its own messages to the output.
        ASSERT_TRUE(m_store.SetString(kProgramKey, kWorkingDirectory, m_home.c_str()));
    }
    // The variable, the exit request and the build kind belong to the whole process, so they are
    // put back for the tests that follow.
    void TearDown() override
    {
        unsetenv(KeyStore::kPathVariable);
        exitRequest.store(0);
        SetBuildKind(BuildKind::Console);
    }

    // Runs the command line; returns its result and keeps its standard output.
    int Run(Arguments& arguments)
    {
        ::testing::internal::CaptureStdout();
        // Only this call lies between start and end of the capture, and each run replaces the
        // output of the one before.
        int result = ParseServiceCommandLine(arguments.Count(), arguments.Vector());
        m_output = ::testing::internal::GetCapturedStdout();
        return result;
    }
    // For callers that do not need to look at the argument vector after the run.
    int Run(std::initializer_list<std::string> list)
    {
        Arguments arguments(list);
        return Run(arguments);
    }
    std::string Properties() const { return m_home + "/Quillarch.properties"; }
    // The service counts as installed when its registry key exists.
    bool Installed() { return m_store.KeyExists("SYSTEM\\CurrentControlSet\\Services\\DVQuillarchService"); }

    // Declared first because the home path and the store below are initialised from it.
    test_support::TempDir m_dir;
    std::string m_home = m_dir.Path("home");
    KeyStore m_store{m_dir.Path("registry")};
    std::string m_output;
};

TEST(ServiceVerbTest, VerbsAreJudgedByTheirLetters)
{
    struct Case {
        const char* text;
        ServiceVerb verb;
    };
    // Case is ignored. A leading i or u decides alone, so "inert" means install. After an s the
    // third letter decides: "SXA" starts, "slob" stops, and "stun" or the too short "st" are no
    // verbs.
    const Case cases[] = {
        {"Install", ServiceVerb::Install}, {"i", ServiceVerb::Install},       {"INSTALLATION", ServiceVerb::Install},
        {"inert", ServiceVerb::Install},   {"Uninstall", ServiceVerb::Uninstall}, {"u", ServiceVerb::Uninstall},
        {"Start", ServiceVerb::Start},     {"sta", ServiceVerb::Start},       {"SXA", ServiceVerb::Start},
        {"stop", ServiceVerb::Stop},       {"STOP", ServiceVerb::Stop},       {"sToP", ServiceVerb::Stop},
        {"slob", ServiceVerb::Stop},       {"st", ServiceVerb::None},         {"s", ServiceVerb::None},
        {"stun", ServiceVerb::None},       {"restart", ServiceVerb::None},    {"", ServiceVerb::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseActionVerb(c.text), c.verb) << c.text;
}

TEST_F(ServiceCommandLineTest, ExitCodesAndMessages)
{
    struct Case {
        std::initializer_list<std::string> arguments;
        int result;
        const char* output;  // expected within standard output
    };
    // The rows give -1 when options are accepted without an action. An action that was tried gives
    // 0 even if it failed, as with "start" on a service that is not installed, and an unknown verb
    // alone gives 1. In "stop" followed by "bogus" the first verb stands and is carried out.
    const Case cases[] = {
        {{"-h"}, 1, ""},
        {{"-z"}, 0, ""},
        {{"-c"}, 0, ""},  // a missing value is an unrecognised option
        {{"-v"}, 0, "DVQuillarchService Version 4.0.1  (4.0.100)\nThe service is not installed\n"},
        {{"-a", "bogus"}, 1, "Unvalid action verb: bogus.\n"},
        {{"-a", "st"}, 1, "Unvalid action verb: st.\n"},
        {{"-a", "stop", "-a", "bogus"}, 0, "Quillarch service service could not be stopped.\n"},
        {{"-a", "start"}, 0, "Quillarch service could not be started.\nThe service is not installed\n"},
        {{"-b", "anything"}, -1, ""},
        {{"-i"}, -1, ""},
        {{"-c", std::string(1024, 'c')}, 1, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(c.arguments), c.result) << *c.arguments.begin();
        EXPECT_NE(m_output.find(c.output), std::string::npos) << *c.arguments.begin() << ": " << m_output;
    }
    EXPECT_FALSE(Installed());
}

TEST_F(ServiceCommandLineTest, AnInvalidVerbEndsBeforeAnyActionUnlessAValidOneCameFirst)
{
    // The unknown verb comes first, so the run ends with 1 and the install after it is never
    // reached.
    EXPECT_EQ(Run({"-a", "bogus", "-a", "install"}), 1);
    EXPECT_FALSE(Installed());
    EXPECT_FALSE(Exists(Properties()));

    // With the order turned round, the install is already accepted, so the unknown verb changes
    // neither the result nor the output.
    EXPECT_EQ(Run({"-a", "install", "-a", "bogus"}), 0);
    EXPECT_EQ(m_output, "Quillarch service now installed.\n");
    ASSERT_TRUE(Installed());
    const char* key = "SYSTEM\\CurrentControlSet\\Services\\DVQuillarchService";
    std::string text;
    EXPECT_TRUE(m_store.GetString(key, "ImagePath", &text));
    // Compared with the service manager's own answer, since the path depends on where the test
    // program was built.
    EXPECT_EQ(text, ServiceManager::OwnProgramPath());
    EXPECT_TRUE(m_store.GetString(key, "DisplayName", &text));
    EXPECT_EQ(text, "Dorvalin Quillarch Service");
    EXPECT_TRUE(m_store.GetString(key, "Description", &text));
    EXPECT_EQ(text, "Dorvalin Quillarch supports the persistence of Telnet and SSH sessions.");
    uint32_t start = 0;
    EXPECT_TRUE(m_store.GetDword(key, "Start", &start));
    EXPECT_EQ(start, kServiceAutoStart);

    EXPECT_EQ(Run({"-v"}), 0);
    EXPECT_NE(m_output.find("The service is currently installed\n"), std::string::npos);
    // Installing twice is reported in the output only; the result is still 0.
    EXPECT_EQ(Run({"-a", "i"}), 0);
    EXPECT_EQ(m_output, "Quillarch service could not be installed.\nThe service is already installed\n");
}

TEST_F(ServiceCommandLineTest, OptionsAreMergedIntoThePropertiesFile)
{
    // Kept in a named object, so that the vector can be inspected after the run.
    Arguments arguments{"-c", "my.cfg", "-l", "debug", "-u", "admin:s3cret!", "-s", "cert.pem", "-k", "key.pem"};
    EXPECT_EQ(Run(arguments), -1);
    // The account no longer shows in the argument vector.
    EXPECT_EQ(arguments.At(6), "xxxxxxxxxxxxx");

    std::string text = ReadText(Properties());
    // Neither half of the account may appear as plain text; the file holds it only in scrambled
    // form.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("admin"), std::string::npos);
    struct stat info;
    ASSERT_EQ(stat(Properties().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Loads the file through the property store, so the checks depend on keys and values and not
    // on their layout in the file.
    CPropertyStore store;
    ASSERT_EQ(store.LoadFile(Properties().c_str()), 1);
    char value[256];
    store.GetString("HomeDirectory", value, sizeof value);
    EXPECT_EQ(std::string(value), m_home);
    store.GetString("ConfigFile", value, sizeof value);
    EXPECT_STREQ(value, "my.cfg");
    store.GetString("ServerCertFile", value, sizeof value);
    EXPECT_STREQ(value, "cert.pem");
    store.GetString("ServerCertKeyFile", value, sizeof value);
    EXPECT_STREQ(value, "key.pem");
    // The level is stored as a number, and "debug" becomes 5. The -1 is the default for a missing
    // key, so it cannot pass for a stored level.
    EXPECT_EQ(store.GetInt("LogLevel.from.cmdline", -1), 5);
    unsigned char account[64];
    ASSERT_EQ(store.GetScrambled("Web.pass", account, sizeof account), 14);  // with its terminating zero
    EXPECT_EQ(std::string(reinterpret_cast<char*>(account)), "admin:s3cret!");

    // -i alone rewrites the home directory and keeps every other key.
    ASSERT_TRUE(m_store.SetString(kProgramKey, kWorkingDirectory, m_dir.Path("second").c_str()));
    // The changed registry value sends this run to another home, whose properties file does not
    // exist yet. The settings of the first run stay behind in the old home.
    EXPECT_EQ(Run({"-i"}), -1);
    EXPECT_TRUE(IsInteractive());
    CPropertyStore second;
    ASSERT_EQ(second.LoadFile((m_dir.Path("second") + "/Quillarch.properties").c_str()), 1);
    EXPECT_EQ(second.GetInt("LogLevel.from.cmdline", -1), -1);  // a fresh file in the new home
    // -w leads back to the first home, so the new level is merged into the existing file. "9"
    // names no level and is stored as 0, while the configuration file and the account from the
    // first run must survive.
    EXPECT_EQ(Run({"-w", m_home, "-i", "-l", "9"}), -1);
    CPropertyStore merged;
    ASSERT_EQ(merged.LoadFile(Properties().c_str()), 1);
    EXPECT_EQ(merged.GetInt("LogLevel.from.cmdline", -1), 0);  // no level named
    merged.GetString("ConfigFile", value, sizeof value);
    EXPECT_STREQ(value, "my.cfg");
    EXPECT_EQ(merged.GetScrambled("Web.pass", account, sizeof account), 14);
}

TEST_F(ServiceCommandLineTest, IgnoredOptionAndNoArgumentsLeaveEverythingAlone)
{
    // -b takes a value and is then ignored, so not even the properties file is created.
    EXPECT_EQ(Run({"-b", "xyz"}), -1);
    EXPECT_FALSE(Exists(Properties()));
    EXPECT_FALSE(IsInteractive());

    // Without arguments not even the registry is read.
    unsetenv(KeyStore::kPathVariable);
    // The path lies in a folder that does not exist. The folder must still be missing after the
    // run, which shows that no registry file was created there.
    setenv(KeyStore::kPathVariable, m_dir.Path("untouched/registry").c_str(), 1);
    EXPECT_EQ(Run({}), -1);
    EXPECT_FALSE(Exists(m_dir.Path("untouched")));
}

TEST_F(ServiceCommandLineTest, InstallStartsAfreshAndUninstallRemovesEverything)
{
    {
        // The inner block closes the stream, so the old line is on disk before the install runs.
        std::ofstream old(Properties());
        old << "Other=kept until install\n";
    }
    // Unlike a run with options alone, an install discards the existing properties and writes only
    // those given now.
    EXPECT_EQ(Run({"-a", "Install", "-c", "x.cfg"}), 0);
    std::string text = ReadText(Properties());
    EXPECT_EQ(text.find("Other"), std::string::npos);
    EXPECT_NE(text.find("ConfigFile=x.cfg\r\n"), std::string::npos);
    // Adds a value that the install did not write, so the uninstall has to remove the whole key
    // and not just its own values.
    ASSERT_TRUE(m_store.SetDword(kProgramKey, kNoAskMaxUserPortValue, 1));

    EXPECT_EQ(Run({"-a", "uninstall"}), 0);
    EXPECT_EQ(m_output, "Quillarch service now uninstalled.\n");
    EXPECT_FALSE(Installed());
    EXPECT_FALSE(Exists(Properties()));
    EXPECT_FALSE(m_store.KeyExists(kProgramKey));

    // The uninstall also removed the registered home, so -w names it again; otherwise the current
    // directory would become the default home.
    EXPECT_EQ(Run({"-w", m_home, "-a", "u"}), 0);
    const std::string failed = "Quillarch service service could not be uninstalled.\nThe service is not installed\n";
    ASSERT_GE(m_output.size(), failed.size());
    // Compares only the end of the output, because messages about the home directory may come
    // before it.
    EXPECT_EQ(m_output.substr(m_output.size() - failed.size()), failed);
}

TEST_F(ServiceCommandLineTest, HomeDirectoryIsMadeAbsoluteCreatedAndRegistered)
{
    std::string nested = m_dir.Path("a/b/c");
    // The path passes through "c" and back although none of these folders exists yet. It has to be
    // reduced to a/b/c before it is created, printed and registered.
    EXPECT_EQ(Run({"-w", nested + "/../c"}), -1);
    EXPECT_EQ(m_output, "Registered new home directory: '" + nested + "'\n");
    EXPECT_STREQ(HomeDirectory(), nested.c_str());
    std::string registered;
    EXPECT_TRUE(m_store.GetString(kProgramKey, kWorkingDirectory, &registered));
    EXPECT_EQ(registered, nested);
    EXPECT_TRUE(Exists(nested + "/Quillarch.properties"));

    // A removed home is created again when it is read.
    rmdir(m_home.c_str());
    ASSERT_TRUE(m_store.SetString(kProgramKey, kWorkingDirectory, m_home.c_str()));
    EXPECT_EQ(ReadWorkingDirectory(), 1);
    EXPECT_TRUE(Exists(m_home));

    std::ofstream(m_dir.Path("file")) << "x";
    // A plain file stands where a parent folder is needed, so this path cannot be created.
    std::string unusable = m_dir.Path("file/home");
    EXPECT_EQ(Run({"-w", unusable}), 1);
    EXPECT_EQ(m_output, "Unable to register home directory '" + unusable + "'\n");
    // A name this long is refused as well. Neither refusal may touch the registry, so the home
    // registered before them is still there.
    EXPECT_EQ(Run({"-w", "/" + std::string(300, 'h')}), 1);
    EXPECT_TRUE(m_store.GetString(kProgramKey, kWorkingDirectory, &registered));
    EXPECT_EQ(registered, m_home);

    // A registered value that is no usable directory leaves the home empty.
    ASSERT_TRUE(m_store.SetString(kProgramKey, kWorkingDirectory, unusable.c_str()));
    EXPECT_EQ(ReadWorkingDirectory(), 0);
    EXPECT_STREQ(HomeDirectory(), "");
}

TEST_F(ServiceCommandLineTest, TheCurrentDirectoryBecomesTheDefaultHome)
{
    // Without this value the command line falls back to the current directory, which the test
    // moves to m_home.
    ASSERT_TRUE(m_store.DeleteValue(kProgramKey, kWorkingDirectory));
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(m_home.c_str()), 0);
    // "-b" is ignored but still makes the command line read the registry, which it does not do
    // without arguments. The result is checked only after changing back, so a failed check cannot
    // leave later tests in a folder about to be deleted.
    int result = Run({"-b", "x"});
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(m_output, "Registered '" + m_home + "' as the default home directory\nUse the -w option to override\n");
    std::string registered;
    EXPECT_TRUE(m_store.GetString(kProgramKey, kWorkingDirectory, &registered));
    EXPECT_EQ(registered, m_home);
}

TEST_F(ServiceCommandLineTest, MakeDirectoryPathCreatesMissingParents)
{
    std::ofstream(m_dir.Path("plain")) << "x";
    struct Case {
        std::string path;
        int result;
    };
    // A folder that already exists counts as success, so the path with the trailing slash works
    // although the row before it created the same folder. A plain file fails both as the last part
    // and as a parent.
    const Case cases[] = {
        {"", 1},
        {m_home, 1},
        {m_dir.Path("x/y/z"), 1},
        {m_dir.Path("x/y/z/"), 1},
        {m_dir.Path("plain"), 0},
        {m_dir.Path("plain/sub"), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MakeDirectoryPath(c.path.c_str()), c.result) << c.path;
    // Confirms that the folders were really created, not just reported as such.
    EXPECT_TRUE(Exists(m_dir.Path("x/y/z")));
}

}  // namespace
