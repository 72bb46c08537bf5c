/*
 * Checks text files that hold CR LF on disk while callers work with plain line feeds. The fixture
 * gives each file test a temporary folder; tests write through the text functions, then read the
 * raw bytes back to see what reached the disk. The in-place conversion is tested on its own, and
 * replacing a file is tested for its content, its mode and what a failure leaves behind.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "TestSupport.h"
#include "platform/TextFile.h"

namespace {

class TextFileTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.Made()); }
    std::string Path(const char* name) const { return m_folder.Path(name); }

    // Passes false for text mode so that carriage returns stay visible. The array that
    // ReadWholeFile hands out belongs to the caller, hence the delete[] after copying.
    static std::string ReadRaw(const std::string& path)
    {
        char* data;
        size_t length;
        if (!ReadWholeFile(path.c_str(), false, &data, &length))
            return "<unreadable>";
        std::string text(data, length);
        delete[] data;
        return text;
    }

    test_support::TempDir m_folder;
};

}  // namespace

TEST_F(TextFileTest, WritesLineFeedsAsCrLfWithOwnerOnlyMode)
{
    std::string path = Path("out.txt");
    int fd = OpenTextFileWrite(path.c_str(), true);
    ASSERT_GE(fd, 0);
    const char text[] = "one\ntwo\n\nthree";
    // The result counts the caller's bytes, not the added carriage returns: 14 go in and 17 reach
    // the file.
    EXPECT_EQ(WriteTextMode(fd, text, sizeof text - 1), sizeof text - 1);
    close(fd);
    EXPECT_EQ(ReadRaw(path), "one\r\ntwo\r\n\r\nthree");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TextFileTest, LargeWritesAreConvertedWhole)
{
    std::string path = Path("big.txt");
    std::string text;
    // Every third character is a line feed, 6667 of 20000, so the file must grow to 26667 bytes.
    for (int i = 0; i < 20000; ++i)
        text += (i % 3 == 0) ? '\n' : 'a';
    int fd = OpenTextFileWrite(path.c_str(), true);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(WriteTextMode(fd, text.data(), text.size()), text.size());
    close(fd);
    std::string raw = ReadRaw(path);
    std::string expected;
    for (char c : text)
        expected += (c == '\n') ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(raw, expected);
}

TEST_F(TextFileTest, AppendKeepsWhatWasThere)
{
    std::string path = Path("log.txt");
    int fd = OpenTextFileWrite(path.c_str(), true);
    WriteTextMode(fd, "a\n", 2);
    close(fd);
    // With false the existing content is kept; with true the first line would be lost.
    fd = OpenTextFileWrite(path.c_str(), false);
    WriteTextMode(fd, "b\n", 2);
    close(fd);
    EXPECT_EQ(ReadRaw(path), "a\r\nb\r\n");
}

TEST(CrLfToLfTest, ConvertsPairsOnly)
{
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\r\nb\r\n", "a\nb\n"},
        {"a\nb\n", "a\nb\n"},
        {"lone\rcr", "lone\rcr"},
        {"\r\r\n", "\r\n"},
        {"end\r", "end\r"},
        {"", ""},
    };
    for (auto& c : cases) {
        std::string buffer = c.in;
        // Converts in place and returns the new length; bytes past it are leftovers, so only the
        // first n are compared. In "\r\r\n" the first carriage return has no line feed after it
        // and stays.
        size_t n = CrLfToLf(buffer.data(), buffer.size());
        EXPECT_EQ(buffer.substr(0, n), c.out) << c.in;
    }
}

TEST_F(TextFileTest, ReadWholeFileInTextModeAcceptsBothLineEnds)
{
    std::string path = Path("mixed.txt");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    const char raw[] = "a\r\nb\nc";
    ASSERT_EQ(write(fd, raw, sizeof raw - 1), static_cast<ssize_t>(sizeof raw - 1));
    close(fd);
    char* data;
    size_t length;
    ASSERT_TRUE(ReadWholeFile(path.c_str(), true, &data, &length));
    EXPECT_EQ(std::string(data, length), "a\nb\nc");
    // The terminator lies just past the counted length.
    EXPECT_EQ(data[length], '\0');
    delete[] data;
    EXPECT_FALSE(ReadWholeFile(Path("missing").c_str(), true, &data, &length));
    // A failed read sets the pointer to null, so the earlier array had to be freed before this
    // call.
    EXPECT_EQ(data, nullptr);
}

TEST_F(TextFileTest, ReplaceFileWithTextSwapsInTheWholeNewText)
{
    std::string path = Path("settings.txt");
    ASSERT_EQ(ReplaceFileWithText(path.c_str(), "old\n", 4), 0);
    // The file already exists here, yet it must end up with the mode given in this call.
    ASSERT_EQ(ReplaceFileWithText(path.c_str(), "new\nlines\n", 10, 0640), 0);
    EXPECT_EQ(ReadRaw(path), "new\r\nlines\r\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(TextFileTest, ReplaceFileWithTextReportsFailureAndLeavesNoTemporaryFile)
{
    std::string missingFolder = Path("no/such/folder/file.txt");
    EXPECT_EQ(ReplaceFileWithText(missingFolder.c_str(), "x", 1), ENOENT);
    // Renaming over a folder fails after the temporary file was written: the
    // folder stays and the temporary file is gone.
    std::string folder = Path("taken");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    EXPECT_NE(ReplaceFileWithText(folder.c_str(), "x", 1), 0);
    std::string listing;
    // The -A option lists dot files too, so a leftover temporary file with a hidden name would
    // also show.
    FILE* ls = popen(("ls -A " + m_folder.Root()).c_str(), "r");
    char line[256];
    while (ls && fgets(line, sizeof line, ls))
        listing += line;
    if (ls)
        pclose(ls);
    EXPECT_EQ(listing, "taken\n");
}
