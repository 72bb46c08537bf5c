/*
 * Runs the command-line scanner CGetOpt over a table of argument lists and checks each result, the
 * option arguments, the final index and the text on standard error. ArgumentVector turns a list of
 * strings into a writable argc and argv pair, which the scanner reads in place. One parameterised
 * test walks through the steps of a table row, and separate tests cover the last letter examined,
 * overwriting an argument, resetting and null inputs. The scanner keeps its place between calls,
 * so the order of the calls matters throughout.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/GetOpt.h"

namespace {

constexpr int kEnd = -1;

// One call of GetOpt: its result and, for a letter, the argument (null when
// the option takes none).
struct Step {
    int result;
    // Compared only after an option letter. In steps that expect '?', ':' or kEnd it is a
    // placeholder.
    const char* argument;
};

struct GetOptCase {
    const char* name;
    std::vector<std::string> arguments;  // after the program name
    const char* optstring;
    int opterr;
    std::vector<Step> steps;  // ends with kEnd
    // Index into the whole vector of the next word to scan, with the program name at 0. After
    // "-c", "file" it is 3, one past the last word.
    int finalOptind;
    const char* standardError;
};

// gtest finds this by argument-dependent lookup and prints the case name in place of the raw bytes
// of the structure.
void PrintTo(const GetOptCase& c, std::ostream* out)
{
    *out << c.name;
}

// An argument vector with writable strings, as main receives it.
class ArgumentVector {
public:
    explicit ArgumentVector(const std::vector<std::string>& arguments)
    {
        m_storage.push_back(MakeText("prog"));
        for (const std::string& argument : arguments)
            m_storage.push_back(MakeText(argument));
        for (std::vector<char>& text : m_storage)
            m_pointers.push_back(text.data());
        // argv ends with a null pointer at index argc. Count() leaves it out because it goes by
        // m_storage.
        m_pointers.push_back(nullptr);
    }
    int Count() const { return static_cast<int>(m_storage.size()); }
    char** Vector() { return m_pointers.data(); }

private:
    static std::vector<char> MakeText(const std::string& text)
    {
        std::vector<char> bytes(text.begin(), text.end());
        bytes.push_back('\0');
        return bytes;
    }
    // Owns the characters that m_pointers refers to. A copied ArgumentVector would still point
    // into the original's storage, so pass it by reference.
    std::vector<std::vector<char>> m_storage;
    std::vector<char*> m_pointers;
};

const char* const kOptions = "c:i";

// The name becomes part of the gtest test name. In "-icx", "y" the letter i takes nothing and c
// takes the rest of its own word, "x", so "y" is left unread and the final index is 2. The scan
// may consume the word that ends it: "--" moves the index on, while a lone "-" or a plain word
// does not. A leading colon in the option string turns a missing argument into ':' and silences
// the messages.
const GetOptCase kCases[] = {
    {"ArgumentInNextWord", {"-c", "file"}, kOptions, 1, {{'c', "file"}, {kEnd, nullptr}}, 3, ""},
    {"ArgumentInSameWord", {"-cfile"}, kOptions, 1, {{'c', "file"}, {kEnd, nullptr}}, 2, ""},
    {"GroupedLettersThenArgument", {"-ic", "x"}, kOptions, 1, {{'i', nullptr}, {'c', "x"}, {kEnd, nullptr}}, 3, ""},
    {"GroupedLettersArgumentInSameWord", {"-icx", "y"}, kOptions, 1, {{'i', nullptr}, {'c', "x"}, {kEnd, nullptr}}, 2, ""},
    {"SeparateLetters", {"-i", "-c", "x"}, kOptions, 1, {{'i', nullptr}, {'c', "x"}, {kEnd, nullptr}}, 4, ""},
    {"DoubleDashEndsAndIsConsumed", {"-i", "--", "-c", "x"}, kOptions, 1, {{'i', nullptr}, {kEnd, nullptr}}, 3, ""},
    {"LongOptionLikeWordEndsAndIsConsumed", {"--config", "-i"}, kOptions, 1, {{kEnd, nullptr}}, 2, ""},
    {"UnknownOption", {"-z"}, kOptions, 1, {{'?', nullptr}, {kEnd, nullptr}}, 2, "prog: Illegal option -- z\n"},
    {"UnknownOptionInsideGroup", {"-zi"}, kOptions, 1, {{'?', nullptr}, {'i', nullptr}, {kEnd, nullptr}}, 2,
     "prog: Illegal option -- z\n"},
    {"ColonIsNeverAnOption", {"-:"}, kOptions, 1, {{'?', nullptr}, {kEnd, nullptr}}, 2, "prog: Illegal option -- :\n"},
    {"UnknownOptionSilentWithoutOpterr", {"-z"}, kOptions, 0, {{'?', nullptr}, {kEnd, nullptr}}, 2, ""},
    {"MissingArgumentAtEnd", {"-i", "-c"}, kOptions, 1, {{'i', nullptr}, {'?', nullptr}, {kEnd, nullptr}}, 3,
     "prog: option requires an argument -- c\n"},
    {"MissingArgumentSilentWithoutOpterr", {"-c"}, kOptions, 0, {{'?', nullptr}, {kEnd, nullptr}}, 2, ""},
    {"LeadingColonReportsMissingArgument", {"-c"}, ":c:i", 1, {{':', nullptr}, {kEnd, nullptr}}, 2, ""},
    {"LeadingColonSilencesUnknownOption", {"-z", "-i"}, ":c:i", 1, {{'?', nullptr}, {'i', nullptr}, {kEnd, nullptr}}, 3,
     ""},
    {"NextWordIsTakenEvenWhenItLooksLikeAnOption", {"-c", "-i"}, kOptions, 1, {{'c', "-i"}, {kEnd, nullptr}}, 3, ""},
    {"EmptyNextWordIsTheArgument", {"-c", ""}, kOptions, 1, {{'c', ""}, {kEnd, nullptr}}, 3, ""},
    {"DashAloneEndsWithoutBeingConsumed", {"-", "-i"}, kOptions, 1, {{kEnd, nullptr}}, 1, ""},
    {"NonOptionStopsTheScan", {"-i", "file", "-c", "x"}, kOptions, 1, {{'i', nullptr}, {kEnd, nullptr}}, 2, ""},
    {"NoArguments", {}, kOptions, 1, {{kEnd, nullptr}}, 1, ""},
    {"ServiceCommandLine", {"-a", "install", "-ic", "my.cfg", "-u", "admin:pw", "-l4"}, "a:b:c:hik:l:s:u:vw:", 1,
     {{'a', "install"}, {'i', nullptr}, {'c', "my.cfg"}, {'u', "admin:pw"}, {'l', "4"}, {kEnd, nullptr}}, 8, ""},
};

class GetOptTableTest : public testing::TestWithParam<GetOptCase> {};

TEST_P(GetOptTableTest, ScansAsBsdGetopt)
{
    const GetOptCase& c = GetParam();
    ArgumentVector arguments(c.arguments);
    CGetOpt scanner(arguments.Count(), arguments.Vector(), c.optstring, c.opterr);

    // Capture has to start before the first GetOpt call, since messages are written during the
    // scan.
    testing::internal::CaptureStderr();
    std::vector<int> results;
    for (const Step& step : c.steps) {
        int result = scanner.GetOpt();
        results.push_back(result);
        // After a wrong result the scanner's place no longer fits the later steps. Stopping here
        // leaves a shorter list, and the comparison with the expected list below reports the
        // failure.
        if (result != step.result)
            break;
        if (result == '?' || result == ':' || result == kEnd)
            continue;
        if (step.argument)
            EXPECT_STREQ(scanner.GetOptArg(), step.argument) << "option " << static_cast<char>(result);
        else
            EXPECT_EQ(scanner.GetOptArg(), nullptr) << "option " << static_cast<char>(result);
    }
    std::string standardError = testing::internal::GetCapturedStderr();

    std::vector<int> expected;
    for (const Step& step : c.steps)
        expected.push_back(step.result);
    // Comparing whole lists shows the sequence up to the first difference instead of a single
    // value.
    EXPECT_EQ(results, expected);
    EXPECT_EQ(scanner.GetOptInd(), c.finalOptind);
    EXPECT_EQ(standardError, c.standardError);
}

// gtest accepts only letters, digits and underscores in these names, and they must be unique
// within the suite.
INSTANTIATE_TEST_SUITE_P(Cases, GetOptTableTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<GetOptCase>& info) { return std::string(info.param.name); });

TEST(GetOptTest, ReportsTheLetterLastExamined)
{
    ArgumentVector arguments({"-iz"});
    CGetOpt scanner(arguments.Count(), arguments.Vector(), kOptions, 0);
    // Before the first call there is no letter to report, so the value is 0.
    EXPECT_EQ(scanner.GetOptOpt(), 0);
    EXPECT_EQ(scanner.GetOpt(), 'i');
    EXPECT_EQ(scanner.GetOptOpt(), 'i');
    EXPECT_EQ(scanner.GetOpt(), '?');
    EXPECT_EQ(scanner.GetOptOpt(), 'z');
}

TEST(GetOptTest, ArgumentPointsIntoTheVectorSoASecretCanBeWiped)
{
    ArgumentVector arguments({"-u", "admin:secret"});
    CGetOpt scanner(arguments.Count(), arguments.Vector(), "u:", 1);
    ASSERT_EQ(scanner.GetOpt(), 'u');
    char* value = scanner.GetOptArg();
    // The same address, not just equal text: the scanner hands out a pointer into argv and not a
    // copy. That is what lets the overwrite below reach the vector itself.
    ASSERT_EQ(value, arguments.Vector()[2]);
    memset(value, 'x', strlen(value));
    // "admin:secret" has 12 characters, hence 12 letters x. The terminating NUL is not touched.
    EXPECT_STREQ(arguments.Vector()[2], "xxxxxxxxxxxx");
}

TEST(GetOptTest, ResetStartsAfreshEvenInsideAGroup)
{
    ArgumentVector arguments({"-ic", "x", "-i"});
    CGetOpt scanner(arguments.Count(), arguments.Vector(), kOptions, 1);
    ASSERT_EQ(scanner.GetOpt(), 'i');
    // The scan stands inside "-ic"; a reset drops that place.
    scanner.Reset(3);
    // Index 3 is the last "-i", after "prog", "-ic" and "x". Had the old place been kept, the next
    // letter would have been 'c'.
    EXPECT_EQ(scanner.GetOpt(), 'i');
    EXPECT_EQ(scanner.GetOpt(), kEnd);

    // Going backwards is allowed too, and the group is read again from its first letter.
    scanner.Reset(1);
    EXPECT_EQ(scanner.GetOpt(), 'i');
    EXPECT_EQ(scanner.GetOpt(), 'c');
    EXPECT_STREQ(scanner.GetOptArg(), "x");
}

TEST(GetOptTest, NullVectorOrOptionStringEndAtOnce)
{
    // The count of 3 claims words that do not exist, so the null vector has to be noticed before
    // any word is read.
    CGetOpt noVector(3, nullptr, kOptions, 1);
    EXPECT_EQ(noVector.GetOpt(), kEnd);

    ArgumentVector arguments({"-i"});
    // Without an option string no letter is known, so 'i' gives '?'. The word is still consumed,
    // and the next call reaches the end.
    CGetOpt noOptions(arguments.Count(), arguments.Vector(), nullptr, 0);
    EXPECT_EQ(noOptions.GetOpt(), '?');
    EXPECT_EQ(noOptions.GetOpt(), kEnd);
}

}  // namespace
