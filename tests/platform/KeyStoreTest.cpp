/*
 * Exercises the file-backed key store through its public calls and through the raw bytes it leaves
 * on disk. Every fixture test gets its own temporary directory, so stores built on the same path
 * share nothing but that file. Tests typically write through one store, then read through a second
 * one or open the file directly, which separates what was persisted from what an object might
 * remember. The later tests cover damaged input, threads writing at once, declined updates and the
 * choice of the file's location.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/KeyStore.h"

namespace {

constexpr char kKey[] = "Software\\Dorvalin\\Quillarch";

class KeyStoreTest : public ::testing::Test {
protected:
    // Binary mode keeps CR and LF as they are, so comparisons with the result are byte for byte.
    std::string ReadFile() const
    {
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Replaces the whole content. The stream closes on return, so the bytes are in the file before
    // the store looks at it.
    void WriteFile(const std::string& text) const
    {
        std::ofstream out(m_path, std::ios::binary);
        out << text;
    }

    // Declaration order matters: the path is made from the directory, and the store from the path.
    test_support::TempDir m_dir;
    std::string m_path = m_dir.Path("registry");
    KeyStore m_store{m_path};
};

TEST_F(KeyStoreTest, MissingFileIsAnEmptyStore)
{
    KeyStore::Tree tree;
    EXPECT_TRUE(m_store.Read(&tree));
    EXPECT_FALSE(m_store.KeyExists(kKey));
    std::string text;
    // Reading a missing file succeeds with an empty tree, but asking it for a value fails, and
    // ENOENT tells this apart from a damaged file.
    EXPECT_FALSE(m_store.GetString(kKey, "Working Directory", &text));
    EXPECT_EQ(m_store.LastError(), ENOENT);
}

TEST_F(KeyStoreTest, NamesCompareWithoutCaseAndValuesKeepTheirType)
{
    ASSERT_TRUE(m_store.SetString(kKey, "Working Directory", "/srv/home"));
    ASSERT_TRUE(m_store.SetDword("SOFTWARE\\DORVALIN\\QUILLARCH", "NoAskMaxUserPort", 1));

    KeyStore other(m_path);  // a fresh reader sees what was written
    std::string text;
    uint32_t number = 0;
    EXPECT_TRUE(other.GetString("software\\dorvalin\\quillarch", "WORKING DIRECTORY", &text));
    EXPECT_EQ(text, "/srv/home");
    EXPECT_TRUE(other.GetDword(kKey, "noaskmaxuserport", &number));
    EXPECT_EQ(number, 1u);
    // A value read as the other type counts as missing.
    EXPECT_FALSE(other.GetDword(kKey, "Working Directory", &number));
    EXPECT_FALSE(other.GetString(kKey, "NoAskMaxUserPort", &text));

    // Writing under another spelling replaces, never duplicates.
    ASSERT_TRUE(m_store.SetDword(kKey, "noaskMAXUSERPORT", 0));
    KeyStore::Tree tree;
    ASSERT_TRUE(other.Read(&tree));
    const KeyStore::Value* value = tree.FindValue(kKey, "NoAskMaxUserPort");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->number, 0u);
    std::string file = ReadFile();
    // Equal first and last positions mean the text does not occur twice, so neither the value nor
    // its key section was added again under the other spelling.
    EXPECT_EQ(file.find("NoAsk"), file.rfind("NoAsk"));
    EXPECT_EQ(file.find("[Software"), file.rfind("[Software"));
}

TEST_F(KeyStoreTest, TextsWithQuotesBackslashesAndLineBreaksSurvive)
{
    // These hold the characters the file format itself uses. The path ends in a backslash, which
    // unescaped would swallow the closing quote, and a raw line feed would split the entry in two.
    const std::vector<std::string> texts = {"", "C:\\path\\", "say \"hi\"", "two\nlines\r\n", " spaced ", "=;[x]"};
    for (size_t i = 0; i < texts.size(); ++i) {
        // The name needs escaping as well: for i = 2 it is value "2" =, whose inner quotes and
        // equals sign must not end the name early.
        std::string name = "value \"" + std::to_string(i) + "\" =";
        ASSERT_TRUE(m_store.SetString(kKey, name.c_str(), texts[i].c_str())) << i;
    }
    KeyStore other(m_path);
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string name = "value \"" + std::to_string(i) + "\" =";
        std::string text;
        ASSERT_TRUE(other.GetString(kKey, name.c_str(), &text)) << i;
        EXPECT_EQ(text, texts[i]) << i;
    }
}

TEST_F(KeyStoreTest, FileIsPrivateAndWrittenWhole)
{
    ASSERT_TRUE(m_store.SetDword(kKey, "A", 0xDEADBEEF));
    struct stat info;
    ASSERT_EQ(stat(m_path.c_str(), &info), 0);
    // The mask drops the file type bits, leaving read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(ReadFile().find("\"A\"=dword:deadbeef"), std::string::npos);
    // Only the store and its lock file remain: no temporary file is left behind.
    EXPECT_EQ(m_dir.Names(), (std::vector<std::string>{"registry", "registry.lock"}));
}

TEST_F(KeyStoreTest, ParentsExistWithTheirSubkeysAndGoWithThem)
{
    // Only the full path is written; its parents exist because something lies below them.
    ASSERT_TRUE(m_store.SetString("SYSTEM\\CurrentControlSet\\Services\\Svc", "ImagePath", "/bin/x"));
    ASSERT_TRUE(m_store.SetString("SYSTEM\\CurrentControlSet\\Services\\Svc\\Sub", "x", "y"));
    // Shares the text prefix of Svc but is a sibling, so deleting Svc must match whole path
    // components.
    ASSERT_TRUE(m_store.SetString("SYSTEM\\CurrentControlSet\\Services\\SvcOther", "x", "y"));
    EXPECT_TRUE(m_store.KeyExists("system\\currentcontrolset"));
    EXPECT_FALSE(m_store.KeyExists("SYSTEM\\Current"));

    ASSERT_TRUE(m_store.DeleteKey("SYSTEM\\CurrentControlSet\\Services\\svc"));
    EXPECT_FALSE(m_store.KeyExists("SYSTEM\\CurrentControlSet\\Services\\Svc\\Sub"));
    EXPECT_TRUE(m_store.KeyExists("SYSTEM\\CurrentControlSet\\Services\\SvcOther"));
    EXPECT_FALSE(m_store.DeleteKey("SYSTEM\\CurrentControlSet\\Services\\Svc"));
    EXPECT_EQ(m_store.LastError(), ENOENT);

    ASSERT_TRUE(m_store.SetDword(kKey, "One", 1));
    EXPECT_TRUE(m_store.DeleteValue(kKey, "ONE"));
    EXPECT_FALSE(m_store.DeleteValue(kKey, "One"));
    EXPECT_TRUE(m_store.KeyExists(kKey));  // an emptied key stays
}

TEST_F(KeyStoreTest, NamesThatCannotBeStoredAreRefused)
{
    EXPECT_FALSE(m_store.SetString("", "x", "y"));
    EXPECT_EQ(m_store.LastError(), EINVAL);
    EXPECT_FALSE(m_store.SetString("Bad\nKey", "x", "y"));
    EXPECT_FALSE(m_store.SetDword(kKey, "bad\rname", 1));
    // The refused name was not cut at its line break and stored as a shorter key.
    EXPECT_FALSE(m_store.KeyExists("Bad"));
}

TEST_F(KeyStoreTest, DamagedFileIsNeverOverwritten)
{
    const std::vector<std::string> damaged = {
        "\"orphan\"=dword:00000001\n",            // a value before any key
        "[K]\n\"v\"=dword:1\n",                   // short number
        "[K]\n\"v\"=\"open\n",                    // unterminated text
        "[K]\n\"v\"=\"bad \\q escape\"\n",        // unknown escape
        "[K]\nnot a value line\n",
        "[K\n",
    };
    // A damaged file must fail both reading and writing. Had SetDword taken it for an empty store,
    // it would have replaced the text with just the new value.
    for (const std::string& text : damaged) {
        WriteFile(text);
        EXPECT_FALSE(m_store.KeyExists("K")) << text;
        EXPECT_EQ(m_store.LastError(), EBADMSG) << text;
        EXPECT_FALSE(m_store.SetDword("K", "w", 2)) << text;
        EXPECT_EQ(ReadFile(), text);
    }
    // CR LF line ends, comments and blank lines are fine.
    WriteFile("; comment\r\n\r\n[K]\r\n\"v\"=dword:0000002A\r\n\"t\"=\"x\"\r\n");
    uint32_t number = 0;
    EXPECT_TRUE(m_store.GetDword("k", "V", &number));
    // Hexadecimal 2A is 2 * 16 + 10 = 42, so upper-case digits are read although the store writes
    // lower-case ones.
    EXPECT_EQ(number, 42u);
}

TEST_F(KeyStoreTest, ConcurrentWritersLoseNoUpdate)
{
    // Four threads write 15 values each, 60 distinct names from w0.0 to w3.14. An update that read
    // the file before another's write and saved after it would drop that name.
    constexpr int kThreads = 4;
    constexpr int kWritesEach = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            KeyStore store(m_path);  // each writer has its own lock descriptor
            for (int i = 0; i < kWritesEach; ++i) {
                std::string name = "w" + std::to_string(t) + "." + std::to_string(i);
                store.SetDword(kKey, name.c_str(), static_cast<uint32_t>(i));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    KeyStore::Tree tree;
    ASSERT_TRUE(m_store.Read(&tree));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kWritesEach; ++i) {
            std::string name = "w" + std::to_string(t) + "." + std::to_string(i);
            EXPECT_NE(tree.FindValue(kKey, name.c_str()), nullptr) << name;
        }
}

TEST_F(KeyStoreTest, UpdateWritesNothingWhenTheChangeDeclines)
{
    ASSERT_TRUE(m_store.SetDword(kKey, "Kept", 7));
    std::string before = ReadFile();
    // The callback changes the tree in memory to 8 and then returns false. Update must discard
    // that change, pass on the callback's error and leave the file's bytes alone.
    EXPECT_FALSE(m_store.Update([](KeyStore::Tree& tree, int* error) {
        tree.SetDword(kKey, "Kept", 8);
        *error = EEXIST;
        return false;
    }));
    EXPECT_EQ(m_store.LastError(), EEXIST);
    EXPECT_EQ(ReadFile(), before);
}

TEST(KeyStoreLocationTest, EnvironmentChoosesTheFile)
{
    const char* saved = getenv(KeyStore::kPathVariable);
    // Copied because the setenv calls below may invalidate the pointer from getenv. Afterwards the
    // pointer serves only to tell an unset variable from an empty one.
    std::string restore = saved ? saved : "";
    setenv(KeyStore::kPathVariable, "/tmp/elsewhere/registry", 1);
    EXPECT_EQ(KeyStore::Location(), "/tmp/elsewhere/registry");
    // An empty variable counts as unset and gives the default path.
    setenv(KeyStore::kPathVariable, "", 1);
    EXPECT_EQ(KeyStore::Location(), KeyStore::kDefaultPath);
    if (saved)
        setenv(KeyStore::kPathVariable, restore.c_str(), 1);
    else
        unsetenv(KeyStore::kPathVariable);
}

}  // namespace
