/*
 * Checks CRegex, a wrapper over PCRE, from compiling a pattern to reading out its groups. Compile
 * and Exec leave a pattern, a match count and an error text in the object, and GetMatchCount,
 * GetSubstring and GetErrorText read them, so the order of calls decides what is seen. Exact codes
 * and texts are compared, mostly from tables of cases.
 */
#include "runtime/Regex.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RegexTest, CompileFailureNamesPcreMessageAndOffset)
{
    struct Case {
        const char* pattern;
        const char* text;
    };
    // The texts are compared byte for byte, trailing blanks included. The offset is where PCRE
    // gave up: the one-character pattern "(" ends at offset 1.
    const Case cases[] = {
        {"(", "missing ) at offset 1     "},
        {"ab[", "missing terminating ] for character class at offset 3     "},
        {"a{2,1}", "numbers out of order in {} quantifier at offset 5     "},
    };
    for (const Case& c : cases) {
        CRegex regex;
        EXPECT_EQ(regex.Compile(c.pattern, 0, nullptr), -1) << c.pattern;
        EXPECT_STREQ(regex.GetErrorText(), c.text);
        // Nothing compiled: a match is refused by PCRE itself.
        EXPECT_EQ(regex.Exec("abc", 0, 2), PCRE_ERROR_NULL);
        EXPECT_STREQ(regex.GetErrorText(), "Null Arg");
    }
    CRegex regex;
    EXPECT_EQ(regex.Compile(nullptr, 0, nullptr), -1);
}

TEST(RegexTest, ExecReportsMatchCountAndErrorsByCode)
{
    struct Case {
        const char* name;
        const char* pattern;
        int compileOptions;
        const char* subject;
        int execOptions;
        int pairs;
        int result;
        int matchCount;
        const char* errorText;
    };
    // The match count includes the whole match, so one group gives 2 and no group gives 1. Three
    // groups with room for two pairs also give 2, still with result 0.
    const Case cases[] = {
        {"one group", "ID=(\\w+)", 0, "xx ID=T123 yy", 0, 2, 0, 2, ""},
        {"no group", "ID=\\w+", 0, "xx ID=T123 yy", 0, 2, 0, 1, ""},
        {"more groups than pairs", "(a)(b)(c)", 0, "abc", 0, 2, 0, 2, ""},
        {"no pairs asked", "(a)", 0, "a", 0, 0, 0, 0, ""},
        {"no match", "ID=(\\w+)", 0, "nothing here", 0, 2, PCRE_ERROR_NOMATCH, 0, "No match"},
        {"99 pairs still allowed", "(a)", 0, "a", 0, 99, 0, 2, ""},
        {"100 pairs refused", "(a)", 0, "a", 0, 100, -8, 0,
         "No enough memory to hold matches. Recompile with larger array"},
        {"bad option", "a", 0, "a", 0x7fff0000, 2, PCRE_ERROR_BADOPTION, 0, "Bad Option"},
        {"bad UTF-8", "a", PCRE_UTF8, "\xff\xfe", 0, 2, PCRE_ERROR_BADUTF8, 0, "Bad UTF8"},
        {"negative pairs", "a", 0, "a", 0, -1, PCRE_ERROR_BADCOUNT, 0, "Assert"},
        {"subject ends at its zero", "b", 0, "a\0b", 0, 2, PCRE_ERROR_NOMATCH, 0, "No match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRegex regex;
        ASSERT_EQ(regex.Compile(c.pattern, c.compileOptions, nullptr), 0);
        EXPECT_STREQ(regex.GetErrorText(), "");
        EXPECT_EQ(regex.Exec(c.subject, c.execOptions, c.pairs), c.result);
        EXPECT_EQ(regex.GetMatchCount(), c.matchCount);
        EXPECT_STREQ(regex.GetErrorText(), c.errorText);
    }
}

TEST(RegexTest, SubstringsAreCutToTheBufferAndCheckedAgainstTheMatchCount)
{
    CRegex regex;
    ASSERT_EQ(regex.Compile("(x)|(LU[0-9]+)", 0, nullptr), 0);
    const char* subject = "term LU0123456789 end";
    // Group 1 belongs to the alternative that was not taken, yet the count is 3: PCRE counts up to
    // the highest group that matched, here group 2, plus the whole match.
    ASSERT_EQ(regex.Exec(subject, 0, 3), 0);
    ASSERT_EQ(regex.GetMatchCount(), 3);
    char buffer[64];
    EXPECT_STREQ(regex.GetSubstring(subject, 0, buffer, sizeof buffer), "LU0123456789");
    // A group that took no part gives an empty text.
    EXPECT_STREQ(regex.GetSubstring(subject, 1, buffer, sizeof buffer), "");
    // The size includes the terminating zero: 5 leaves four characters, 1 leaves an empty text,
    // and 0 has no room even for the zero, so it gives nullptr.
    EXPECT_STREQ(regex.GetSubstring(subject, 2, buffer, 5), "LU01");
    EXPECT_STREQ(regex.GetSubstring(subject, 2, buffer, 1), "");
    // Valid indexes run from 0 to the match count less one, here 0 to 2.
    EXPECT_EQ(regex.GetSubstring(subject, 3, buffer, sizeof buffer), nullptr);
    EXPECT_EQ(regex.GetSubstring(subject, -1, buffer, sizeof buffer), nullptr);
    EXPECT_EQ(regex.GetSubstring(subject, 0, buffer, 0), nullptr);

    // A failed match forgets the earlier one.
    EXPECT_EQ(regex.Exec("none", 0, 3), PCRE_ERROR_NOMATCH);
    EXPECT_EQ(regex.GetSubstring(subject, 0, buffer, sizeof buffer), nullptr);
}

TEST(RegexTest, RecompilingAndFreeingReplaceThePattern)
{
    CRegex regex;
    ASSERT_EQ(regex.Compile("first", 0, nullptr), 0);
    ASSERT_EQ(regex.Compile("second", 0, nullptr), 0);
    // The old pattern would match this subject, so a miss shows that the second Compile replaced
    // it.
    EXPECT_EQ(regex.Exec("first", 0, 1), PCRE_ERROR_NOMATCH);
    EXPECT_EQ(regex.Exec("the second", 0, 1), 0);
    EXPECT_EQ(regex.GetMatchCount(), 1);
    regex.Free();
    EXPECT_EQ(regex.GetMatchCount(), 0);
    EXPECT_EQ(regex.Exec("the second", 0, 1), PCRE_ERROR_NULL);
    // A failed compilation leaves no pattern behind either.
    ASSERT_EQ(regex.Compile("second", 0, nullptr), 0);
    EXPECT_EQ(regex.Compile("(", 0, nullptr), -1);
    EXPECT_EQ(regex.Exec("the second", 0, 1), PCRE_ERROR_NULL);
}

}  // namespace
