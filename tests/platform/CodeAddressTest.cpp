/*
 * Checks the lookup from a code address to its module, segment and offset, and to the symbol
 * around it. One address comes from this program, one from the C library and one from no module,
 * so success and refusal are both covered.
 */
#include "platform/CodeAddress.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void FunctionOfThisProgram() {}

TEST(CodeAddressTest, ProgramFunctionsLieInTheProgramFile)
{
    char resolved[PATH_MAX];
    // realpath follows the link to the program file, giving the form that ProgramFilePath has to
    // match.
    ASSERT_NE(realpath("/proc/self/exe", resolved), nullptr);
    EXPECT_STREQ(ProgramFilePath(), resolved);

    CodeLocation location{};
    auto address = reinterpret_cast<uintptr_t>(&FunctionOfThisProgram);
    ASSERT_TRUE(LocateCodeAddress(address, &location));
    EXPECT_STREQ(location.module, ProgramFilePath());
    EXPECT_GE(location.segment, 1);
    // The same segment holds the next byte, one further into it.
    CodeLocation next{};
    ASSERT_TRUE(LocateCodeAddress(address + 1, &next));
    EXPECT_EQ(next.segment, location.segment);
    EXPECT_EQ(next.offset, location.offset + 1);
}

TEST(CodeAddressTest, LibraryFunctionsNameTheirLibraryAndSymbol)
{
    auto address = reinterpret_cast<uintptr_t>(&sigdescr_np);
    CodeLocation location{};
    ASSERT_TRUE(LocateCodeAddress(address + 2, &location));
    EXPECT_NE(strstr(location.module, "libc.so"), nullptr) << location.module;

    // The address lies 2 bytes into the function, so the lookup must go back to the symbol's start
    // instead of needing an exact match.
    const char* name = nullptr;
    uintptr_t start = 0;
    ASSERT_TRUE(FindCodeSymbol(address + 2, &name, &start));
    EXPECT_STREQ(name, "sigdescr_np");
    EXPECT_EQ(start, address);
}

TEST(CodeAddressTest, AddressesOutsideEveryModuleAreNotFound)
{
    CodeLocation location{};
    EXPECT_FALSE(LocateCodeAddress(0x10, &location));
    const char* name = nullptr;
    uintptr_t start = 0;
    EXPECT_FALSE(FindCodeSymbol(0x10, &name, &start));
}

}  // namespace
