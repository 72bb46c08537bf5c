#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The SSH client reaches the proxy session only through its host interface:
// no file of ssh/ or of its rooms may include a header of app/, config/,
// console/ or proxy/.
TEST(SshIncludes, NoFileIncludesTheProxyOrTheApplication)
{
    const std::filesystem::path folder = std::filesystem::path(QUILLARCH_TEST_DATA) / ".." / ".." / "ssh";
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    const std::vector<std::string> forbidden = {"\"app/", "\"proxy/", "\"config/", "\"console/", "\"web/"};
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            if (line.rfind("#include", 0) != 0)
                continue;
            for (const std::string& prefix : forbidden)
                EXPECT_EQ(line.find(prefix), std::string::npos) << entry.path().filename() << ":" << number << ": " << line;
        }
    }
    EXPECT_GT(files, 0);
}

}  // namespace
