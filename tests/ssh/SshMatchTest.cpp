/*
 * Pins down the results of three matching functions: a wildcard match of one text, a match against
 * a comma-separated list in which "!" negates, and the choice of the first client name that the
 * server also offers. Tables of inputs and exact return values drive the larger tests, and the
 * failing row is named in the message or trace. The name tests need a session, since the chosen
 * name is a block that its allocation tracker counts and the caller must give back.
 */
#include "ssh/SshMatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "SshTestSession.h"

namespace {

using ssh_test::TestSession;

struct WildcardCase {
    const char* text;
    const char* pattern;
    int expected;
};

TEST(SshMatchTest, WildcardMatchesTheWholeText)
{
    const WildcardCase cases[] = {
        {"", "", 1},
        {"a", "", 0},
        {"", "*", 1},
        {"", "?", 0},
        {"a", "a*", 1},
        {"abc", "a*", 1},
        {"ab", "a*?", 1},
        {"a", "a*?", 0},
        // A "*" followed by another wildcard never tries the empty rest.
        {"a", "a**", 0},
        {"ab", "a**", 1},
        {"abc", "abc", 1},
        {"abc", "ab", 0},
        {"ab", "abc", 0},
        {"abc", "ABC", 0},
        {"abc", "a?c", 1},
        {"ac", "a?c", 0},
        {"abbbc", "a*c", 1},
        {"abcd", "a*c", 0},
        // After a "*" each later occurrence of the next character is tried.
        {"abab", "a*b", 1},
        {"abcabd", "*abd", 1},
        {"aXbYc", "a*b*c", 1},
        {"Java MindTerm 1.2", "*MindTerm*", 1},
        {"2.1 foo", "2.1 *", 1},
        {"2.1", "2.1 *", 0},
    };
    for (const WildcardCase& c : cases)
        EXPECT_EQ(wildcard_match(c.text, c.pattern), c.expected) << "text '" << c.text << "' pattern '" << c.pattern << "'";
}

struct ListCase {
    const char* text;
    const char* list;
    int toLower;
    int expected;
};

TEST(SshMatchTest, PatternListsWithNegation)
{
    // An empty text shows how commas are read: "a,,b" holds an empty middle sub-pattern that
    // matches it, but the comma ending "a," adds none. With toLower set the list is lowered and
    // the text is not, so "ABC*" takes "abcd" and refuses "ABCD".
    const ListCase cases[] = {
        {"abc", "a*,!ab?", 0, -1},
        {"abc", "x*,b*", 0, 0},
        {"abc", "*", 0, 1},
        {"abc", "!x*,a*", 0, 1},
        // A negated match wins wherever it stands in the list.
        {"abc", "!abc,a*", 0, -1},
        {"abc", "a*,b*,!*c", 0, -1},
        {"abc", "!x*", 0, 0},
        {"", "a,,b", 0, 1},
        {"", "a,b", 0, 0},
        {"", "a,", 0, 0},
        {"", "!", 0, -1},
        {"abcd", "ABC*", 1, 1},
        {"ABCD", "ABC*", 1, 0},
        {"ABCD", "ABC*", 0, 1},
    };
    for (const ListCase& c : cases)
        EXPECT_EQ(wildcard_match_list(c.text, c.list, strlen(c.list), c.toLower), c.expected)
            << "text '" << c.text << "' list '" << c.list << "' to_lower " << c.toLower;
}

TEST(SshMatchTest, ListEndsAtTheGivenLength)
{
    // The length argument cuts the list without a terminator: 2 leaves "a*", 5 leaves "a*,x*", and
    // the full length brings in "!xyz", which turns the result for "xyz" from 1 to -1.
    const char* list = "a*,x*,!xyz";
    EXPECT_EQ(wildcard_match_list("abc", list, 2, 0), 1);
    EXPECT_EQ(wildcard_match_list("xyz", list, 2, 0), 0);
    EXPECT_EQ(wildcard_match_list("xyz", list, 5, 0), 1);
    EXPECT_EQ(wildcard_match_list("xyz", list, strlen(list), 0), -1);
    EXPECT_EQ(wildcard_match_list("abc", list, 0, 0), 0);
}

TEST(SshMatchTest, SubPatternOf1023CharactersFailsTheWholeList)
{
    std::string fits(1022, 'x');
    std::string tooLong(1023, 'x');
    EXPECT_EQ(wildcard_match_list(fits.c_str(), fits.c_str(), fits.size(), 0), 1);
    EXPECT_EQ(wildcard_match_list(tooLong.c_str(), tooLong.c_str(), tooLong.size(), 0), 0);
    // The "*" before the long sub-pattern would give 1 and the "!*" after it -1; the 0 shows that
    // the failure overrides both.
    std::string negatedAfter = "*," + tooLong + ",!*";
    EXPECT_EQ(wildcard_match_list("abc", negatedAfter.c_str(), negatedAfter.size(), 0), 0);
}

struct CommonNameCase {
    const char* client;
    const char* server;
    const char* chosen;  // null: none
    // Offset in the client list just past the chosen name and a comma after it, or the list's
    // length when none is chosen. Choosing "aes128-cbc" before another name gives 10 + 1 = 11.
    size_t next;
};

TEST(SshMatchTest, FirstCommonNameFollowsTheClientsOrder)
{
    std::string fortyNames;
    for (int i = 1; i <= 40; ++i)
        fortyNames += "name" + std::to_string(i) + ",";
    // Taken before pop_back, so that a comma stands between name40 and name41.
    std::string fortyOneNames = fortyNames + "name41";
    fortyNames.pop_back();
    const CommonNameCase cases[] = {
        {"aes128-cbc,3des-cbc", "3des-cbc,aes128-cbc", "aes128-cbc", 11},
        {"aes128-cbc,3des-cbc", "3des-cbc", "3des-cbc", 19},
        {"aes128-cbc,3des-cbc", "blowfish-cbc", nullptr, 19},
        // Names compare whole and case-sensitively.
        {"aes128,aes128-cbc", "aes128-cbc", "aes128-cbc", 17},
        {"AES128-CBC", "aes128-cbc", nullptr, 10},
        // An empty name ends either list.
        {"none,,3des-cbc", "3des-cbc", nullptr, 14},
        {"3des-cbc", "none,,3des-cbc", nullptr, 8},
        {"3des-cbc,", "3des-cbc", "3des-cbc", 9},
        {"", "3des-cbc", nullptr, 0},
        // Every server name counts, however long the host's list.
        {"name41,name40", fortyOneNames.c_str(), "name41", 7},
        {"name41", fortyOneNames.c_str(), "name41", 6},
        {"name41", fortyNames.c_str(), nullptr, 6},
    };
    for (const CommonNameCase& c : cases) {
        TestSession session;
        int tracked = session.TrackedBlocks();
        // A value that no row expects, so a call that left next unset would show, also where no
        // name is found.
        size_t next = 12345;
        char* chosen = first_common_name(session.get(), c.client, c.server, &next);
        SCOPED_TRACE(std::string("client '") + c.client + "' server '" + c.server + "'");
        if (c.chosen) {
            ASSERT_NE(chosen, nullptr);
            EXPECT_STREQ(chosen, c.chosen);
            EXPECT_EQ(session.TrackedBlocks(), tracked + 1);
        } else {
            EXPECT_EQ(chosen, nullptr);
            EXPECT_EQ(session.TrackedBlocks(), tracked);
        }
        EXPECT_EQ(next, c.next);
        xfree(session.get(), chosen);
    }
}

TEST(SshMatchTest, FirstCommonNameWithoutNextPosition)
{
    TestSession session;
    int tracked = session.TrackedBlocks();
    char* chosen = first_common_name(session.get(), "hmac-md5,hmac-sha1", "hmac-sha1", nullptr);
    ASSERT_NE(chosen, nullptr);
    EXPECT_STREQ(chosen, "hmac-sha1");
    xfree(session.get(), chosen);
    EXPECT_EQ(session.TrackedBlocks(), tracked);
}

}  // namespace
