/*
 * Checks how the web server's account is loaded from a file or straight from "Web.pass", and how
 * it is enciphered, saved and read back. The fixture gives the tests a temporary home folder and
 * an application whose properties and log they inspect; Load makes a new CAccountFile, which then
 * serves for Save and WriteText. In the file, the first line that is no comment is the account,
 * the next the pass phrase, and the rest are address filters. Enciphered lines depend on a key
 * file in the same home, so several tests create, damage or remove that key between a save and a
 * load.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/web/PageTestSupport.h"
#include "web/AccountCipher.h"
#include "web/AccountFile.h"
#include "web/AccountFileKey.h"

using page_test::FakeWebApplication;
using page_test::FileMode;
using page_test::ReadFile;
using page_test::WriteFile;

namespace {

// The first line of an enciphered file. On a file still in clear it asks for the lines to be
// enciphered at the next load.
constexpr char kMarker[] = "#Encrypted for added security. Use HTTP interface to manage";

// Splits at line feeds and keeps a carriage return as part of its line. A line feed at the very
// end adds no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A home directory, the application's view of it, and "Web.pass".
class AccountFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_temp.Made());
        m_application = std::make_unique<FakeWebApplication>(m_temp.Root());
    }

    // Stores the value with its terminating zero, hence the size plus one. Tests that do not call
    // it get the file http.cfg.
    void SetPass(const std::string& pass)
    {
        m_application->Properties().SetScrambled("Web.pass", reinterpret_cast<const unsigned char*>(pass.c_str()),
                                                 static_cast<unsigned>(pass.size() + 1));
    }
    std::string Path(const std::string& name) const { return m_temp.Path("home/" + name); }
    std::vector<std::string> HomeNames() const { return page_test::FolderNames(m_temp.Path("home")); }
    void WriteAccount(const std::string& text, const std::string& name = "http.cfg")
    {
        ASSERT_TRUE(WriteFile(Path(name), text));
    }

    // Each load starts from a new object, so nothing is carried over from an earlier one but the
    // files and properties. The object stays in m_file because a test may go on to save through it
    // or ask for its path.
    int Load(WebAccount& account, int notKeptEnciphered = 0)
    {
        m_file = std::make_unique<CAccountFile>(m_application.get());
        return m_file->Load(account, notKeptEnciphered);
    }
    // Answers -1 while the property is not set, which keeps that apart from a stored 0.
    int WebCode() { return m_application->Properties().GetInt("Web.code", -1); }
    bool Logged(const std::string& text) { return m_application->Log().Contains(text); }

    // The order matters at the end of a test: the account file is destroyed first, then the
    // application it points to, then the folder.
    test_support::TempDir m_temp;
    std::unique_ptr<FakeWebApplication> m_application;
    std::unique_ptr<CAccountFile> m_file;
};

TEST_F(AccountFileTest, MissingPassReadsHttpCfgInTheHome)
{
    WriteAccount("admin:secret\n");
    WebAccount account;
    ASSERT_EQ(Load(account), 1);
    EXPECT_STREQ(account.user, "admin");
    EXPECT_STREQ(account.password, "secret");
    // With no pass phrase line in the file, the password followed by " 2" takes its place.
    EXPECT_STREQ(account.passPhrase, "secret 2");
    EXPECT_TRUE(account.filters.empty());
    EXPECT_EQ(m_file->GetPath(), Path("http.cfg"));
    EXPECT_EQ(WebCode(), 0);
    EXPECT_TRUE(Logged("HTTP service: Reading acct info file '" + Path("http.cfg") + "' "));
    EXPECT_EQ(ReadFile(Path("http.cfg")), "admin:secret\n") << "a clear file without the marker stays as it is";
}

TEST_F(AccountFileTest, PassGivenStraightIsTheAccount)
{
    SetPass("web:pw:with:colons");
    WebAccount account;
    ASSERT_EQ(Load(account), 1);
    EXPECT_STREQ(account.user, "web");
    // The text is split at its first colon, so a password may hold further colons while a user
    // cannot.
    EXPECT_STREQ(account.password, "pw:with:colons");
    EXPECT_STREQ(m_file->GetPath(), "");
    // There is no file to write to, so Save and WriteText both answer 0 and the account lasts for
    // this run only.
    EXPECT_EQ(m_file->Save(account), 0);
    EXPECT_TRUE(Logged("HTTP service configuration updates not permanent"));
    EXPECT_EQ(m_file->WriteText("a:b\n"), 0);
    EXPECT_FALSE(page_test::FileMode(Path("http.key")) >= 0) << "no key is made without an account file";
}

TEST_F(AccountFileTest, LoadFailuresStopTheWebServer)
{
    struct Case {
        const char* what;
        const char* pass;
        const char* file;  // null: no file
        std::string message;
    };
    const Case cases[] = {
        {"no file", nullptr, nullptr,
         "HTTP service acct info file '" + Path("http.cfg") +
             "' cannot be opened. Service not started. No such file or directory (2)"},
        {"pass neither account nor file", "justaname", nullptr,
         "-u command line option not uid:password or @file. HTTP Service not started."},
        {"account line without colon", nullptr, "admin\nphrase\n",
         "HTTP service account info file format error. Service not started."},
        {"pass phrase reads as an address", nullptr, "admin:pw\n10.0.0.0/8\n",
         "HTTP service admin acct info format error. Service not started."},
        {"only comments", nullptr, "# one\n#Encrypted\n\n",
         "HTTP service acct info file '" + Path("http.cfg") + "' cannot be read. Service not started."},
        {"no filter reads as an address", nullptr, "admin:pw\nphrase\n10.0.0.1/\nlocalhost\n300.1.1.1\n",
         "HTTP service acct info file '" + Path("http.cfg") +
             "' has no valid filter address. Service not started."},
        {"enciphered line of a bad length", nullptr, "admin:pw\n::::0011\n",
         "HTTP service account info file format error. Service not started."},
        {"a folder", "@folder", nullptr,
         "HTTP service acct info file '" + Path("folder") + "' cannot be opened. Service not started. Invalid argument (22)"},
    };
    // Made once and left in place for the last case; opening a folder as the account file must
    // fail like a missing file does.
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
    for (const Case& c : cases) {
        // A new application brings an empty log and no "Web.pass", and the old file is removed, so
        // a message or setting of the case before cannot satisfy this one.
        m_application = std::make_unique<FakeWebApplication>(m_temp.Root());
        unlink(Path("http.cfg").c_str());
        if (c.pass)
            SetPass(c.pass);
        if (c.file)
            WriteAccount(c.file);
        WebAccount account;
        testing::internal::CaptureStderr();
        EXPECT_EQ(Load(account), 0) << c.what;
        std::string console = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(Logged(c.message)) << c.what;
        EXPECT_NE(console.find("HTTP service not started.\n"), std::string::npos) << c.what << ": " << console;
        // One error for the failed load itself. The filter case adds one for each of its three
        // unreadable addresses, which makes four.
        EXPECT_EQ(m_application->Log().TextsAt(LOG_ERROR).size(), 1u + (std::string(c.what) ==
                                                                          "no filter reads as an address" ? 3 : 0))
            << c.what;
        // A failed load must leave the account empty, even when the user had already been read, as
        // in the cases with a bad second line.
        EXPECT_STREQ(account.user, "") << c.what;
    }
}

TEST_F(AccountFileTest, FiltersThatReadAreKeptOthersAreLogged)
{
    WriteAccount("admin:pw\nphrase\n192.168.1.0/24\nnot-an-address\n10.1.2.3\n");
    WebAccount account;
    ASSERT_EQ(Load(account), 1);
    EXPECT_STREQ(account.passPhrase, "phrase");
    // One readable filter is enough for the load to succeed; the bad line between the two is
    // skipped and the order of the others kept.
    EXPECT_EQ(account.filters, (std::vector<std::string>{"192.168.1.0/24", "10.1.2.3"}));
    EXPECT_TRUE(Logged("HTTP service: Loaded access filter 192.168.1.0/24\n"));
    EXPECT_TRUE(Logged("HTTP service: Ignoring invalid filter address 'not-an-address'."));
}

TEST_F(AccountFileTest, MarkedClearFileIsEncipheredAtLoad)
{
    // Marker, comment, account, pass phrase and filter, all in clear and ended with CR LF. The
    // load rewrites them as four lines, since the comment is not kept.
    WriteAccount(std::string(kMarker) + "\r\n# note\r\nadmin:secret\r\nphrase\r\n10.0.0.0/8\r\n");
    WebAccount account;
    ASSERT_EQ(Load(account), 1);
    EXPECT_EQ(WebCode(), 1);
    EXPECT_EQ(account.keptEnciphered, 1);

    std::string text = ReadFile(Path("http.cfg"));
    std::vector<std::string> lines = SplitLines(text);
    ASSERT_EQ(lines.size(), 4u) << text;
    EXPECT_EQ(lines[0], std::string(kMarker) + "\r") << "written with CR LF, comments of the old file dropped";
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, 4), "::::") << i;
    // Looks through the whole file rather than single lines, so clear text left behind anywhere
    // would be found.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(FileMode(Path("http.cfg")), 0600);
    EXPECT_TRUE(Logged("HTTP service configuration file '" + Path("http.cfg") + "' updated. IP filter count: 1"));

    // The second load has to decipher what the first one wrote, with the key file made on the way.
    WebAccount again;
    ASSERT_EQ(Load(again), 1);
    EXPECT_STREQ(again.user, "admin");
    EXPECT_STREQ(again.password, "secret");
    EXPECT_STREQ(again.passPhrase, "phrase");
    EXPECT_EQ(again.filters, std::vector<std::string>{"10.0.0.0/8"});
    EXPECT_EQ(WebCode(), 1);
}

TEST_F(AccountFileTest, LetterUKeepsAMarkedClearFileAsItIs)
{
    const std::string text = std::string(kMarker) + "\nadmin:secret\n";
    WriteAccount(text);
    WebAccount account;
    // With 1 as the second argument the marked file is left in clear, and both "Web.code" and
    // keptEnciphered answer 0.
    ASSERT_EQ(Load(account, 1), 1);
    EXPECT_EQ(WebCode(), 0);
    EXPECT_EQ(account.keptEnciphered, 0);
    EXPECT_EQ(ReadFile(Path("http.cfg")), text);
}

TEST_F(AccountFileTest, SaveAndLoadRoundTripEveryValue)
{
    WriteAccount("first:pw\n");
    WebAccount account;
    ASSERT_EQ(Load(account), 1);
    snprintf(account.user, sizeof account.user, "%s", "new user");
    // These values hold what has a meaning in a clear file: the colon that splits the account and
    // the # that starts a comment. They survive because the lines are enciphered whole.
    snprintf(account.password, sizeof account.password, "%s", "p@ss:w#rd \"quoted\"");
    snprintf(account.passPhrase, sizeof account.passPhrase, "%s", "#starts like a comment");
    account.filters = {"127.0.0.1", "10.0.0.0/8", "0.0.0.0/0"};
    ASSERT_EQ(m_file->Save(account), 1);
    EXPECT_TRUE(Logged("HTTP service configuration file '" + Path("http.cfg") + "' updated. IP filter count: 3"));
    // The marker, the account, the pass phrase and three filters.
    EXPECT_EQ(SplitLines(ReadFile(Path("http.cfg"))).size(), 6u);

    WebAccount loaded;
    ASSERT_EQ(Load(loaded), 1);
    EXPECT_STREQ(loaded.user, "new user");
    EXPECT_STREQ(loaded.password, "p@ss:w#rd \"quoted\"");
    EXPECT_STREQ(loaded.passPhrase, "#starts like a comment");
    EXPECT_EQ(loaded.filters, account.filters);
    EXPECT_EQ(WebCode(), 1) << "a saved file carries the marker";
    EXPECT_EQ(HomeNames(), (std::vector<std::string>{"http.cfg", "http.key"})) << "no temporary file is left";
}

TEST_F(AccountFileTest, KeyFileIsMadeOnceWithOwnerOnlyAccess)
{
    // The marker makes the load encipher the file, and for that a key is needed, so the key file
    // comes into being here.
    WriteAccount(std::string(kMarker) + "\nadmin:pw\n");
    WebAccount account;
    ASSERT_EQ(Load(account), 1);
    std::string key = ReadFile(Path(kAccountKeyFileName));
    EXPECT_EQ(FileMode(Path(kAccountKeyFileName)), 0600);
    // 40 hexadecimal digits and a line feed; the next check finds the first other character at
    // index 40, which is that line feed.
    ASSERT_EQ(key.size(), 41u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), 40u);
    EXPECT_EQ(key[40], '\n');
    EXPECT_TRUE(Logged("HTTP service created account key file '" + Path(kAccountKeyFileName) + "'"));

    char first[kAccountKeyTextSize];
    char second[kAccountKeyTextSize];
    // The last argument is 1 in one call and 0 in the other. While the key file exists both read
    // it and give the same text.
    ASSERT_EQ(LoadAccountFileKey(m_application.get(), first, 1), 1);
    ASSERT_EQ(LoadAccountFileKey(m_application.get(), second, 0), 1);
    EXPECT_STREQ(first, second);
    // The key text has 32 characters although the file holds 40 digits, so the two cannot be
    // compared directly.
    EXPECT_EQ(strlen(first), 32u);
    EXPECT_EQ(ReadFile(Path(kAccountKeyFileName)), key) << "the key is never replaced";

    // Another installation makes another key.
    test_support::TempDir other;
    FakeWebApplication otherApplication(other.Root());
    char otherKey[kAccountKeyTextSize];
    ASSERT_EQ(LoadAccountFileKey(&otherApplication, otherKey, 1), 1);
    EXPECT_STRNE(otherKey, first);
}

TEST_F(AccountFileTest, FileOfAnotherKeyFailsTheFormatCheck)
{
    // The first load enciphers the lines under the key it makes; the file then depends on that
    // key.
    WriteAccount(std::string(kMarker) + "\nadmin:pw\nphrase\n");
    WebAccount account;
    ASSERT_EQ(Load(account), 1);
    // A lost key: the next load makes a new one, under which the lines are garbage.
    ASSERT_EQ(unlink(Path(kAccountKeyFileName).c_str()), 0);
    WebAccount again;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Load(again), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Logged("HTTP service account info file format error. Service not started."));
}

TEST_F(AccountFileTest, DamagedKeyFileIsNeverReplaced)
{
    WriteAccount("admin:pw\n");
    ASSERT_TRUE(WriteFile(Path(kAccountKeyFileName), "not a key\n"));
    WebAccount account;
    // The key is needed for enciphered lines, so a clear file loads in spite of the damage, while
    // the save below has to encipher and therefore fails.
    ASSERT_EQ(Load(account), 1) << "clear lines read without a key";
    EXPECT_TRUE(Logged("HTTP service account key file '" + Path(kAccountKeyFileName) + "' is damaged"));
    EXPECT_EQ(m_file->Save(account), 0);
    EXPECT_TRUE(Logged("HTTP service configuration file '" + Path("http.cfg") + "' not updated"));
    // The failed save must leave both files byte for byte as they were: a new key would make lines
    // enciphered under the old one unreadable.
    EXPECT_EQ(ReadFile(Path("http.cfg")), "admin:pw\n");
    EXPECT_EQ(ReadFile(Path(kAccountKeyFileName)), "not a key\n");
}

TEST_F(AccountFileTest, KeyFileOpenToOthersIsReported)
{
    // Forty digits and a line feed form a well-made key, so the mode set next is the one thing to
    // report.
    ASSERT_TRUE(WriteFile(Path(kAccountKeyFileName), std::string(40, 'a') + "\n"));
    ASSERT_EQ(chmod(Path(kAccountKeyFileName).c_str(), 0644), 0);
    char keyText[kAccountKeyTextSize];
    // The open mode is logged but does not stop the key from being used.
    ASSERT_EQ(LoadAccountFileKey(m_application.get(), keyText, 1), 1);
    EXPECT_TRUE(Logged("HTTP service account key file '" + Path(kAccountKeyFileName) +
                       "' is open to other users; it should be mode 0600"));
}

TEST_F(AccountFileTest, FailedSaveLeavesNoTemporaryFile)
{
    WriteAccount("admin:pw\n");
    WebAccount account;
    ASSERT_EQ(Load(account), 1);
    // A folder where the file was: the rename over it fails.
    ASSERT_EQ(unlink(Path("http.cfg").c_str()), 0);
    ASSERT_EQ(mkdir(Path("http.cfg").c_str(), 0700), 0);
    // Shows afterwards that the failed save left the folder and its content alone.
    ASSERT_TRUE(WriteFile(Path("http.cfg/keep"), "x"));
    EXPECT_EQ(m_file->Save(account), 0);
    EXPECT_TRUE(Logged("HTTP service configuration file '" + Path("http.cfg") + "' not updated"));
    // The key file may stay after the failure; a temporary file beside it would appear as a third
    // name.
    EXPECT_EQ(HomeNames(), (std::vector<std::string>{"http.cfg", "http.key"}));
    EXPECT_EQ(ReadFile(Path("http.cfg/keep")), "x");
}

TEST_F(AccountFileTest, WriteTextEnciphersAllButComments)
{
    SetPass("@wizard.cfg");
    WriteAccount("old:pw\n", "wizard.cfg");
    WebAccount account;
    ASSERT_EQ(Load(account), 1);
    // The text mixes line ends, has blank lines and ends without a line feed. The blank lines are
    // dropped, the comment stays in clear, and the three other lines are enciphered below the
    // marker, which makes five.
    ASSERT_EQ(m_file->WriteText("# made by the wizard\r\nwiz:secret\n\n  \nphrase\n192.168.0.0/16"), 1);
    EXPECT_TRUE(Logged("HTTP service configuration file '" + Path("wizard.cfg") + "' updated."));
    std::vector<std::string> lines = SplitLines(ReadFile(Path("wizard.cfg")));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], std::string(kMarker) + "\r");
    EXPECT_EQ(lines[1], "# made by the wizard\r");
    for (size_t i = 2; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, 4), "::::") << i;

    WebAccount loaded;
    ASSERT_EQ(Load(loaded), 1);
    EXPECT_STREQ(loaded.user, "wiz");
    EXPECT_STREQ(loaded.password, "secret");
    EXPECT_STREQ(loaded.passPhrase, "phrase");
    EXPECT_EQ(loaded.filters, std::vector<std::string>{"192.168.0.0/16"});
}

TEST_F(AccountFileTest, AccountFileIsBoundedInSize)
{
    std::string text = "admin:pw\nphrase\n";
    // Stops at the first size above the limit, at most 9 bytes past it. The lines themselves are
    // well formed, so the size is the one reason left for the refusal.
    while (text.size() <= CAccountFile::kMaxFileSize)
        text += "10.0.0.1\n";
    WriteAccount(text);
    WebAccount account;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Load(account), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Logged("HTTP service acct info file '" + Path("http.cfg") + "' cannot be read. Service not started."));
}

TEST_F(AccountFileTest, LongValuesAreCut)
{
    SetPass(std::string(200, 'u') + ":" + std::string(200, 'p'));
    WebAccount account;
    ASSERT_EQ(Load(account), 1);
    EXPECT_EQ(std::string(account.user), std::string(127, 'u'));
    EXPECT_EQ(std::string(account.password), std::string(127, 'p'));
    // The pass phrase is the password followed by " 2", but 127 characters of the password already
    // fill it, so the ending is cut off and the two come out equal.
    EXPECT_EQ(std::string(account.passPhrase), std::string(127, 'p'));
}

}  // namespace
