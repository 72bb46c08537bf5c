/*
 * Checks loading, validating, reading and storing of the configuration file, and how its path is
 * found. The fixture gives each test an empty temporary folder and a fake log, and its helpers
 * work on raw bytes so that line ends can be compared exactly. Loading puts the parsed statements
 * into a property store, while validation reports errors without being given one. Files hold CR LF
 * line ends and the text in memory plain line feeds, so reading and storing convert in opposite
 * directions. Failures are checked both by return value and by the messages they leave in the log
 * or on the console.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ConfigTestSupport.h"
#include "config/ConfigFile.h"
#include "runtime/LogLevel.h"

namespace {

using config_test::FakeLog;
using config_test::Messages;
using config_test::Value;
using namespace std::string_literals;

class ConfigFileTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder.Made()); }

    std::string Path(const std::string& name) const { return folder.Path(name); }
    void Write(const std::string& name, const std::string& bytes) const
    {
        std::ofstream(Path(name), std::ios::binary) << bytes;
    }
    std::string Read(const std::string& name) const
    {
        std::ifstream file(Path(name), std::ios::binary);
        std::stringstream bytes;
        bytes << file.rdbuf();
        return bytes.str();
    }
    std::vector<std::string> Names() const { return folder.Names(); }
    mode_t Mode(const std::string& name) const
    {
        // The structure is zeroed so that a failed stat yields mode 0, which matches none of the
        // expected modes.
        struct stat status {};
        stat(Path(name).c_str(), &status);
        return status.st_mode & 0777;
    }

    test_support::TempDir folder;
    FakeLog log;
};

TEST_F(ConfigFileTest, LoadingAMissingFileFailsWithItsMessages)
{
    std::string path = Path("none.cfg");
    CPropertyStore store;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(LoadConfigFile(path.c_str(), store, &log), 0);
    // The message for a missing file goes to standard output, not to standard error, although it
    // is logged at error level.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Configuration file " + path + " not found\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(log.Lines()[0].level, LOG_INFO);
    EXPECT_EQ(log.Lines()[0].text, "Loading configuration file " + path);
    EXPECT_EQ(log.Lines()[1].level, LOG_ERROR);
    EXPECT_EQ(log.Lines()[1].text, "Configuration file " + path + " not found");
}

TEST_F(ConfigFileTest, LoadsACrLfFileIntoTheStore)
{
    Write("q.cfg", "loglevel 5\r\nhostservice H\r\n  connect 1.2.3.4:23\r\nproxyservice P\r\n"
                   "  listen 10.0.0.1:2300\r\n  server H\r\n");
    CPropertyStore store;
    EXPECT_EQ(LoadConfigFile(Path("q.cfg").c_str(), store, &log), 1);
    EXPECT_EQ(Value(store, "LogLevel.from.cfg"), "5");
    EXPECT_EQ(Value(store, "Host.0.ip"), "1.2.3.4");
    EXPECT_EQ(Value(store, "Proxy.0.label.lineno"), "4");
    EXPECT_EQ(Value(store, "Proxy.0.hostservices"), "\"H\"");
    EXPECT_TRUE(log.Contains("Loading configuration file " + Path("q.cfg")));
    EXPECT_TRUE(log.Contains("Configured proxy services: 1"));
}

TEST_F(ConfigFileTest, LoadsASampleWithEveryStatement)
{
    CPropertyStore store;
    ASSERT_EQ(LoadConfigFile(QUILLARCH_TEST_DATA "/config/every-statement.cfg", store, &log), 1);
    EXPECT_EQ(Value(store, "Proxy.count"), "2");
    EXPECT_EQ(Value(store, "Host.count"), "2");
    EXPECT_EQ(Value(store, "Xlate.count"), "2");
    EXPECT_EQ(Value(store, "Restart.count"), "2");
    EXPECT_EQ(Value(store, "Host.1.ipresolve"), "1");
    EXPECT_EQ(Value(store, "Proxy.1.unrestrictedmode"), "1");
    EXPECT_EQ(Value(store, "Proxy.0.label.lineno"), "28");
    EXPECT_TRUE(log.Contains("fix-in: Translation table (ASCII) 91=173;93=189;"));
}

TEST_F(ConfigFileTest, AnInvalidFileReportsEveryErrorAtErrorLevel)
{
    Write("bad.cfg", "loglevel 4\r\n\r\nhostservice H connect 1.2.3.4:23\r\n codeset latin\r\n\0x\r\n"s);
    CPropertyStore store;
    testing::internal::CaptureStderr();
    EXPECT_EQ(LoadConfigFile(Path("bad.cfg").c_str(), store, &log), 0);
    std::string printed = testing::internal::GetCapturedStderr();
    const std::string first = "Line 4: Error: Invalid value for 'codeset': 'latin'";
    const std::string second = "Line 5: Error: Invalid NUL byte in configuration data";
    EXPECT_EQ(printed, first + "\n" + second + "\n");
    std::vector<std::string> errorLines;
    // The log also receives entries at other levels, so the error entries are picked out before
    // comparing. They must match the console text line for line and in the same order.
    for (const FakeLog::Line& line : log.Lines())
        if (line.level == LOG_ERROR)
            errorLines.push_back(line.text);
    EXPECT_EQ(errorLines, (std::vector<std::string>{first, second}));
}

TEST_F(ConfigFileTest, ValidateConfigFileChecksTheFileOnly)
{
    Write("good.cfg", "hostservice H connect 1.2.3.4:23\n");
    Write("bad.cfg", "hostservice H\n");
    EXPECT_EQ(ValidateConfigFile(Path("good.cfg").c_str(), &log), 1);
    EXPECT_TRUE(log.Contains("Validating configuration file " + Path("good.cfg")));
    testing::internal::CaptureStderr();
    EXPECT_EQ(ValidateConfigFile(Path("bad.cfg").c_str(), &log), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Line 1: Error: Host service 'H' has no connect address configured\n");
    // The capture keeps the not-found message out of the test output. Its text is dropped because
    // the loading test already checks it.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ValidateConfigFile(Path("none.cfg").c_str(), &log), 0);
    testing::internal::GetCapturedStdout();
}

// A typo in a capture mask stops the start and cancels a restart, naming its
// line: the running filters would otherwise end up empty and capture every
// client.
TEST_F(ConfigFileTest, ABadCaptureMaskFailsTheLoadAndTheRestartCheck)
{
    Write("typo.cfg", "loglevel 4\n\ncapture on include 10.0.0.1/\n");
    const std::string error = "Line 3: Error: Invalid CIDR mask for 'include': '10.0.0.1/'\n";
    CPropertyStore store;
    testing::internal::CaptureStderr();
    EXPECT_EQ(LoadConfigFile(Path("typo.cfg").c_str(), store, &log), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), error);
    // Reading the captured text ends the capture, so the second call needs its own.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ValidateConfigFile(Path("typo.cfg").c_str(), &log), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), error);
}

TEST_F(ConfigFileTest, ValidateConfigTextClearsTheListAndKeepsTheNewErrors)
{
    CErrorList errors;
    errors.Add(1, "old");
    EXPECT_EQ(ValidateConfigText("loglevel 4\nloglevel x", errors, &log), 0);
    EXPECT_EQ(Messages(errors), std::vector<std::string>{"Line 2: Error: Invalid log level: x"});
    // Valid text leaves the list empty, and the log may be null.
    EXPECT_EQ(ValidateConfigText("loglevel 4", errors, nullptr), 1);
    EXPECT_EQ(errors.Count(), 0);
}

TEST_F(ConfigFileTest, ReadsTheWholeFileWithLineFeedsOnly)
{
    std::string big;
    // The comments add up to about 43,000 bytes, so a reader that stops after a small first block
    // would fail the comparison.
    for (int i = 0; i < 2000; ++i)
        big += "// comment line " + std::to_string(i) + "\r\n";
    Write("big.cfg", big + "loglevel 3\r\n");
    ConfigText text;
    ASSERT_EQ(ReadCurrentConfigFile(Path("big.cfg").c_str(), &text, &log), 1);
    std::string expected;
    for (int i = 0; i < 2000; ++i)
        expected += "// comment line " + std::to_string(i) + "\n";
    expected += "loglevel 3\n";
    EXPECT_EQ(std::string(text.data.get(), text.length), expected);
    // The terminator lies just past the counted length, so the data can also be used as a C
    // string.
    EXPECT_EQ(text.data[text.length], '\0');
    EXPECT_TRUE(log.Contains("Loading configuration file " + Path("big.cfg")));

    // The same object is reused, so the second read has to replace the earlier content. An empty
    // file counts as success, with length 0 and an empty string rather than a null pointer.
    Write("empty.cfg", "");
    ASSERT_EQ(ReadConfigFile(Path("empty.cfg").c_str(), &text, true, nullptr), 1);
    EXPECT_EQ(text.length, 0u);
    EXPECT_STREQ(text.data.get(), "");
}

TEST_F(ConfigFileTest, ReadingAFolderFails)
{
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
    ConfigText text;
    EXPECT_EQ(ReadConfigFile(Path("sub").c_str(), &text, false, &log), 0);
    // After a failure the data pointer is null, so callers must check the return value before
    // using the text.
    EXPECT_EQ(text.data, nullptr);
    EXPECT_TRUE(log.Contains("Configuration file " + Path("sub") + " unable to read"));
}

TEST_F(ConfigFileTest, StoringWritesCrLfThroughATemporaryFile)
{
    Write("q.cfg", "old text\r\n");
    // The mode is set explicitly so that the check below does not depend on the umask of whoever
    // runs the test.
    ASSERT_EQ(chmod(Path("q.cfg").c_str(), 0644), 0);
    EXPECT_EQ(StoreConfigFile(Path("q.cfg").c_str(), "loglevel 4\nhostservice H\n", &log), 1);
    EXPECT_EQ(Read("q.cfg"), "loglevel 4\r\nhostservice H\r\n");
    EXPECT_EQ(Mode("q.cfg"), 0644u) << "the file keeps its permission bits";
    EXPECT_EQ(Names(), std::vector<std::string>{"q.cfg"}) << "no temporary file is left";
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_EQ(log.Lines()[0].level, LOG_CRITICAL);
    EXPECT_EQ(log.Lines()[0].text, "Storing new configuration file: " + Path("q.cfg"));

    EXPECT_EQ(StoreConfigFile(Path("new.cfg").c_str(), "loglevel 2\n", &log), 1);
    EXPECT_EQ(Read("new.cfg"), "loglevel 2\r\n");
    // With no old file whose bits could be kept, the new one is readable and writable by its owner
    // alone.
    EXPECT_EQ(Mode("new.cfg"), 0600u);
}

TEST_F(ConfigFileTest, AFailedStoreIsReportedAndLeavesNoTrace)
{
    std::string missingFolder = Path("nowhere/q.cfg");
    EXPECT_EQ(StoreConfigFile(missingFolder.c_str(), "loglevel 4\n", &log), 0);
    EXPECT_TRUE(log.Contains("Cannot overwrite configuration file " + missingFolder + ". " +
                             "No such file or directory (2)"));

    // A folder in the file's place: the temporary file is written, the rename fails.
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
    EXPECT_EQ(StoreConfigFile(Path("sub").c_str(), "loglevel 4\n", &log), 0);
    EXPECT_EQ(Names(), std::vector<std::string>{"sub"}) << "the temporary file is removed";
}

TEST_F(ConfigFileTest, AnUnwritableFolderIsReported)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    Write("q.cfg", "old\n");
    // Without write permission on the folder no temporary file can be created in it, even though
    // q.cfg itself could still be written.
    ASSERT_EQ(chmod(folder.Root().c_str(), 0500), 0);
    EXPECT_EQ(StoreConfigFile(Path("q.cfg").c_str(), "new\n", &log), 0);
    // The permission comes back before the checks, so that the folder's entries can be removed
    // again whatever their outcome.
    chmod(folder.Root().c_str(), 0700);
    EXPECT_EQ(Read("q.cfg"), "old\n");
    EXPECT_TRUE(log.Contains("Cannot overwrite configuration file " + Path("q.cfg") + ". Permission denied (13)"));
}

// A null configFile or home means that the property is not set at all, which differs from the
// empty string that one case sets.
struct PathCase {
    const char* configFile;
    const char* home;
    const char* expected;
};

TEST(CurrentConfigFilePathTest, ResolvesTheNameAgainstTheHomeDirectory)
{
    // A relative name is joined to the home directory with a single slash, whether or not the home
    // ends in one, and a missing or empty name falls back to Quillarch.cfg. An absolute name
    // ignores the home, and without a home the name stays relative.
    const PathCase cases[] = {
        {nullptr, nullptr, "Quillarch.cfg"},
        {nullptr, "/srv/q", "/srv/q/Quillarch.cfg"},
        {nullptr, "/srv/q/", "/srv/q/Quillarch.cfg"},
        {"", "/srv/q", "/srv/q/Quillarch.cfg"},
        {"other.cfg", "/srv/q", "/srv/q/other.cfg"},
        {"conf/other.cfg", "/srv/q", "/srv/q/conf/other.cfg"},
        {"/etc/q.cfg", "/srv/q", "/etc/q.cfg"},
        {"other.cfg", nullptr, "other.cfg"},
    };
    for (const PathCase& c : cases) {
        CPropertyStore store;
        if (c.configFile)
            store.SetString("ConfigFile", c.configFile);
        if (c.home)
            store.SetString("HomeDirectory", c.home);
        // Null is replaced by a readable word because streaming a null character pointer is
        // undefined.
        EXPECT_EQ(CurrentConfigFilePath(store), c.expected) << (c.configFile ? c.configFile : "(none)");
    }
}

}  // namespace
