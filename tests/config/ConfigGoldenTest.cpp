#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/ConfigFile.h"
#include "runtime/PropertyStore.h"

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// A configuration that uses every statement turns into exactly the keys of the
// golden listing (the properties text form, one key per line, in key order).
// Any change to a key name, a default or a value's encoding shows up here.
TEST(ConfigGoldenTest, EveryStatementGivesTheGoldenPropertyListing)
{
    CPropertyStore store;
    ASSERT_EQ(LoadConfigFile(QUILLARCH_TEST_DATA "/config/every-statement.cfg", store, nullptr), 1);
    std::vector<char> text(1 << 20);
    int length = store.Serialize(text.data(), static_cast<int>(text.size()));
    ASSERT_GT(length, 0);
    const std::string golden = ReadFile(QUILLARCH_TEST_DATA "/config/every-statement.properties");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(std::string(text.data(), static_cast<size_t>(length - 1)), golden);
}
