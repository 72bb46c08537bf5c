/*
 * Checks the scanner that cuts configuration text into tokens, along with the keyword lookup and
 * the value parsers for booleans, durations and byte counts. Tokenize runs a scanner to the end of
 * a text and renders the tokens as one string, so the three tables of cases can state input and
 * result side by side. The single tests after them look at what that string cannot show: the
 * scanner's position, a token that is pushed back, and the length limit. The last tests call the
 * keyword and value functions directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/ConfigTokenizer.h"

namespace {

// Gives the short names used in the expected strings. A type without a case of its own is printed
// as K and its number, which is how keywords appear: listen has index 8 in the keyword list, so it
// reads K8. Renumbering keywords therefore changes the tables below.
std::string TypeName(int type)
{
    switch (type) {
    case CFG_TOKEN_END:
        return "END";
    case CFG_TOKEN_END_IN_COMMENT:
        return "EIC";
    case CFG_TOKEN_COMMA:
        return ",";
    case CFG_TOKEN_NUL_BYTE:
        return "NUL";
    case CFG_TOKEN_STRAY_COMMENT_END:
        return "STRAY";
    case CFG_TOKEN_UNCLOSED_QUOTE:
        return "QUOTE";
    case CFG_TOKEN_TOO_LONG:
        return "LONG";
    case CFG_TOKEN_VALUE:
        return "V";
    default:
        return "K" + std::to_string(type);
    }
}

// All tokens of a text up to the end, one "type[:text]@line" each, blank separated.
std::string Tokenize(const std::string& text)
{
    // The length is passed explicitly, so a NUL byte inside the text is scanned like the other
    // bytes and does not end it.
    ConfigScanner scanner(text.data(), text.size());
    ConfigToken token;
    std::string out;
    // The limit turns a scanner that never reports an end into a failed test instead of an endless
    // loop. A case must therefore produce its end token within 200 calls.
    for (int count = 0; count < 200; ++count) {
        int type = NextConfigToken(scanner, token);
        EXPECT_EQ(type, token.type);
        if (!out.empty())
            out += ' ';
        out += TypeName(type);
        // Only values carry their text. Keywords and errors show just type and line, so their
        // stored text needs separate tests.
        if (type == CFG_TOKEN_VALUE)
            out += ":" + std::string(token.text);
        out += "@" + std::to_string(token.line);
        // A text can end in two ways, normally or inside an open block comment, and both must stop
        // the loop.
        if (type == CFG_TOKEN_END || type == CFG_TOKEN_END_IN_COMMENT)
            return out;
    }
    ADD_FAILURE() << "no end after 200 tokens";
    return out;
}

// The input is a std::string because some cases contain NUL bytes, which a plain C string would
// cut off. The name becomes part of the test name, so it must be unique within its table and hold
// only letters, digits and underscores.
struct TokenCase {
    const char* name;
    std::string text;
    const char* expected;
};

class TokenizerTable : public testing::TestWithParam<TokenCase> {};

TEST_P(TokenizerTable, GivesTokensWithTheirLines)
{
    EXPECT_EQ(Tokenize(GetParam().text), GetParam().expected) << GetParam().text;
}

// Quotes group text only when they open a token: "x, y" becomes one value without its quotes, but
// ab"c d"e is split at the blank and keeps them. Quoting also turns a keyword into a value. A
// comma is a token of its own, with or without blanks around it. The literal is split after \xff
// because the following b would otherwise be read as another hex digit.
const TokenCase kSeparatorsAndQuoting[] = {
    {"Empty", "", "END@1"},
    {"OnlyBlanks", " \t\r\n ", "END@2"},
    {"CommaBetweenValues", "a,b", "V:a@1 ,@1 V:b@1 END@1"},
    {"BlankBeforeComma", "a ,b", "V:a@1 ,@1 V:b@1 END@1"},
    {"BlankAfterComma", "a, b", "V:a@1 ,@1 V:b@1 END@1"},
    {"TwoCommas", "a,,b", "V:a@1 ,@1 ,@1 V:b@1 END@1"},
    {"QuotedStretchKeepsBlanksAndCommas", "\"x, y\" z", "V:x, y@1 V:z@1 END@1"},
    {"QuotesInsideAValueStay", "ab\"c d\"e", "V:ab\"c d\"@1 V:e@1 END@1"},
    {"EmptyQuotes", "\"\" x", "V:@1 V:x@1 END@1"},
    {"QuotedComma", "\",\"", "V:,@1 END@1"},
    {"QuotedKeywordIsAValue", "\"listen\"", "V:listen@1 END@1"},
    {"KeywordsIgnoreCase", "LISTEN Listen listen", "K8@1 K8@1 K8@1 END@1"},
    {"ReconnectAlias", "reconnect reconnect-string RECONNECT", "K13@1 K13@1 K13@1 END@1"},
    {"KeywordsAndValues", "proxyservice P listen 10.0.0.1:2300 server H1, H2",
     "K11@1 V:P@1 K8@1 V:10.0.0.1:2300@1 K15@1 V:H1@1 ,@1 V:H2@1 END@1"},
    {"ByteFFIsOrdinaryInsideAToken", "a\xff" "b c", "V:a\xff" "b@1 V:c@1 END@1"},
    {"ByteFFIsOrdinaryOutsideAToken", "a \xff x", "V:a@1 V:\xff@1 V:x@1 END@1"},
    {"ByteFFAtTheEnd", "a \xff", "V:a@1 V:\xff@1 END@1"},
};
INSTANTIATE_TEST_SUITE_P(SeparatorsAndQuoting, TokenizerTable, testing::ValuesIn(kSeparatorsAndQuoting),
                         [](const auto& info) { return std::string(info.param.name); });

const TokenCase kComments[] = {
    {"NestedBlockComments", "/* a /* b */ c */ d", "V:d@1 END@1"},
    {"BlockCommentInOneToken", "/*x*/ d", "V:d@1 END@1"},
    {"ShortestWholeComment", "/**/ d", "V:d@1 END@1"},
    {"CommaInsideBlockComment", "/* a, b */ c", "V:c@1 END@1"},
    {"LineCommentHidesCommentEnd", "/* a // b */ c", "EIC@1"},
    {"LineCommentHidesCommentEndUntilNextEnd", "/* a // b */ c\n*/ d", "V:d@2 END@2"},
    {"CommentEndGluedToAWordDoesNotClose", "/* note*/ x", "EIC@1"},
    {"UnclosedCommentNamesItsOpeningLine", "x\n/* a\n/* b */\nc\n", "V:x@1 EIC@2"},
    {"LineCommentEndedByBlank", "foo // note\nbar", "V:foo@1 V:bar@2 END@2"},
    {"LineCommentEndedByLineFeed", "foo //note\nbar", "V:foo@1 V:bar@2 END@2"},
    {"LineCommentWithCommaAfterIt", "//x,y\nz", "V:z@2 END@2"},
    {"LineCommentAtTheEnd", "a // b", "V:a@1 END@1"},
    {"HashAndSemicolonComments", "# one\n; two\nx", "V:x@3 END@3"},
    {"HashAndSemicolonOnlyAsWholeTokens", "#x ;x a#b", "V:#x@1 V:;x@1 V:a#b@1 END@1"},
    {"QuotedCommentMarkersAreValues", "\"//x\" \"#\"", "V://x@1 V:#@1 END@1"},
    {"QuoteInsideLineCommentIsIgnored", "// \"x\ny", "V:y@2 END@2"},
    {"QuotedStretchInsideBlockCommentHidesCommentEnd", "/* \"a */ b\" */ c", "V:c@1 END@1"},
    {"OnlyComments", "# a\n/* b */\n// c\n", "END@4"},
};
INSTANTIATE_TEST_SUITE_P(Comments, TokenizerTable, testing::ValuesIn(kComments),
                         [](const auto& info) { return std::string(info.param.name); });

const TokenCase kLinesAndErrors[] = {
    {"LineFeeds", "a\nb\n\nc", "V:a@1 V:b@2 V:c@4 END@4"},
    {"CrLfLineEnds", "a\r\nb\r\n\r\nc\r\n", "V:a@1 V:b@2 V:c@4 END@5"},
    {"CrLfAfterLineComment", "a // x\r\nb", "V:a@1 V:b@2 END@2"},
    {"QuotedLineFeedIsCounted", "\"a\nb\" c\nd", "V:a\nb@1 V:c@2 V:d@3 END@3"},
    {"NulByteBetweenTokens", std::string("a\n\0\nb", 5), "V:a@1 NUL@2 V:b@3 END@3"},
    {"NulByteEndsATokenAndIsReported", std::string("ab\0cd", 5), "V:ab@1 NUL@1 V:cd@1 END@1"},
    {"NulByteAtTheEnd", std::string("a\0", 2), "V:a@1 NUL@1 END@1"},
    {"NulByteInsideBlockCommentKeepsTheComment", std::string("/* a\n\0 */ b", 11), "NUL@2 V:b@2 END@2"},
    {"NulByteInsideLineCommentKeepsTheComment", std::string("// a\0 b\nc", 9), "NUL@1 V:c@2 END@2"},
    {"StrayCommentEnd", "*/ a", "STRAY@1 V:a@1 END@1"},
    {"StrayCommentEndDoesNotSpoilLaterComments", "a\n*/\n/* b */ c", "V:a@1 STRAY@2 V:c@3 END@3"},
    {"CommentEndAfterClosedComment", "/* a */ */ b", "STRAY@1 V:b@1 END@1"},
    {"UnclosedQuoteAtTheEnd", "a \"b c", "V:a@1 QUOTE@1 END@1"},
    {"UnclosedQuoteNamesItsFirstLine", "a\n\"b\nc\n", "V:a@1 QUOTE@2 END@4"},
    {"LoneQuoteAtTheEnd", "a \"", "V:a@1 QUOTE@1 END@1"},
    {"UnclosedQuoteInsideBlockComment", "/* \"x */", "EIC@1"},
};
INSTANTIATE_TEST_SUITE_P(LinesAndErrors, TokenizerTable, testing::ValuesIn(kLinesAndErrors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigTokenizer, TokenRemembersItsLineWhileTheScannerHasMovedOn)
{
    const char text[] = "a\nb\nlast\nnext";
    ConfigScanner scanner(text);
    ConfigToken token;
    for (int i = 0; i < 3; ++i)
        NextConfigToken(scanner, token);
    EXPECT_STREQ(token.text, "last");
    EXPECT_EQ(token.line, 3);
    EXPECT_EQ(scanner.line, 4);
}

TEST(ConfigTokenizer, NulTerminatedTextEndsAtItsNul)
{
    // With one argument the scanner measures the text itself, and the terminating NUL is not part
    // of the length, so the end is a normal one and no NUL byte is reported.
    ConfigScanner scanner("a b");
    EXPECT_EQ(scanner.length, 3u);
    ConfigToken token;
    NextConfigToken(scanner, token);
    NextConfigToken(scanner, token);
    EXPECT_EQ(NextConfigToken(scanner, token), CFG_TOKEN_END);
}

TEST(ConfigTokenizer, LongTokens)
{
    std::string longest(ConfigToken::kMaxLength, 'x');
    EXPECT_EQ(Tokenize(longest + " y"), "V:" + longest + "@1 V:y@1 END@1");
    EXPECT_EQ(Tokenize(longest + "x\ny"), "LONG@1 V:y@2 END@2");
    // A comment is judged by its real end, not by what fits the record.
    EXPECT_EQ(Tokenize("/*" + std::string(3000, 'c') + "*/ d"), "V:d@1 END@1");
    EXPECT_EQ(Tokenize("//" + std::string(3000, 'c') + " e\nd"), "V:d@2 END@2");
    EXPECT_EQ(Tokenize("/* " + std::string(3000, 'c') + " */ d"), "V:d@1 END@1");

    ConfigToken token;
    // The record keeps the first kMaxLength characters and stays terminated, so its text can be
    // read even after the error.
    std::string tooLong(2000, 'z');
    ConfigScanner scanner(tooLong.c_str());
    EXPECT_EQ(NextConfigToken(scanner, token), CFG_TOKEN_TOO_LONG);
    EXPECT_EQ(strlen(token.text), ConfigToken::kMaxLength);
}

TEST(ConfigTokenizer, PushedBackTokenComesBackWhole)
{
    ConfigScanner scanner("a\nlisten b");
    ConfigToken token;
    NextConfigToken(scanner, token);
    ASSERT_EQ(NextConfigToken(scanner, token), CFG_KEYWORD_LISTEN);
    PushBackConfigToken(token, scanner);

    // Reading into a second record shows that type, text and line are all handed over, not just
    // the type. The scan then continues behind the pushed back token.
    ConfigToken other;
    EXPECT_EQ(NextConfigToken(scanner, other), CFG_KEYWORD_LISTEN);
    EXPECT_STREQ(other.text, "listen");
    EXPECT_EQ(other.line, 2);
    EXPECT_EQ(NextConfigToken(scanner, other), CFG_TOKEN_VALUE);
    EXPECT_STREQ(other.text, "b");
}

TEST(ConfigTokenizer, PushedBackIntoTheSameRecordReadsNoText)
{
    ConfigScanner scanner("x y");
    ConfigToken token;
    NextConfigToken(scanner, token);
    PushBackConfigToken(token, scanner);
    // The position is noted after the push back. Rereading must leave it unchanged and clear the
    // pending token, or the next call would return x again instead of y.
    size_t position = scanner.position;
    EXPECT_EQ(NextConfigToken(scanner, token), CFG_TOKEN_VALUE);
    EXPECT_STREQ(token.text, "x");
    EXPECT_EQ(scanner.position, position);
    EXPECT_EQ(scanner.pushedBack, nullptr);
    EXPECT_EQ(NextConfigToken(scanner, token), CFG_TOKEN_VALUE);
    EXPECT_STREQ(token.text, "y");
}

TEST(ConfigTokenizer, ErrorTypesHaveMessagesThatDoNotShowTheToken)
{
    const int errors[] = {CFG_TOKEN_NUL_BYTE, CFG_TOKEN_STRAY_COMMENT_END, CFG_TOKEN_UNCLOSED_QUOTE,
                          CFG_TOKEN_TOO_LONG};
    std::vector<std::string> seen;
    for (int type : errors) {
        ASSERT_TRUE(IsConfigTokenError(type)) << type;
        std::string text = ConfigTokenErrorText(type);
        EXPECT_EQ(text.rfind("Error: ", 0), 0u) << text;
        // The texts contain no percent sign, so they have no placeholder through which the
        // offending token could be printed. The loop below requires a different text for each
        // error type.
        EXPECT_EQ(text.find("%"), std::string::npos) << text;
        for (const std::string& other : seen)
            EXPECT_NE(text, other);
        seen.push_back(text);
    }
    // An end inside a comment is not in the error group, although the text is incomplete there, so
    // callers have to test for it separately. Index 0 is a keyword, and zero must not be taken for
    // an error.
    const int others[] = {0, CFG_KEYWORD_UNDELIVERABLE, CFG_TOKEN_END, CFG_TOKEN_VALUE, CFG_TOKEN_END_IN_COMMENT,
                          CFG_TOKEN_COMMA};
    for (int type : others) {
        EXPECT_FALSE(IsConfigTokenError(type)) << type;
        EXPECT_EQ(ConfigTokenErrorText(type), nullptr) << type;
    }
}

TEST(ConfigKeywords, EveryKeywordInAnyCase)
{
    // The position in this list must equal the keyword's number, as the loop compares the lookup
    // result with the index. A keyword added to the counted range needs its word at the matching
    // place here.
    const char* const keywords[CFG_KEYWORD_COUNT] = {
        "capture", "clear", "codeset", "connect", "encryption", "hostservice", "httpserver",
        "include", "listen", "loglevel", "pool-size", "proxyservice", "reconnect-buffer",
        "reconnect-string", "restart", "server", "ssh", "ssh-verify", "ssl",
        "stationid-template", "stationid-bufferlength", "table", "testmode", "timeout",
        "translate-fromhost", "translate-tohost", "undeliverable",
    };
    for (int index = 0; index < CFG_KEYWORD_COUNT; ++index) {
        std::string upper = keywords[index];
        // Upper case is made by hand for a to z only, so the result does not depend on the locale
        // and hyphens stay as they are.
        for (char& c : upper)
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        EXPECT_EQ(LookupConfigKeyword(keywords[index]), index) << keywords[index];
        EXPECT_EQ(LookupConfigKeyword(upper.c_str()), index) << upper;
    }
    // These words are not in the list above. Reconnect is a second spelling that gives the number
    // of reconnect-string, and writetimeout has a number outside the counted range.
    EXPECT_EQ(LookupConfigKeyword("Reconnect"), CFG_KEYWORD_RECONNECT_STRING);
    EXPECT_EQ(LookupConfigKeyword("writetimeout"), CFG_KEYWORD_WRITETIMEOUT);
    EXPECT_EQ(LookupConfigKeyword("WRITETIMEOUT"), CFG_KEYWORD_WRITETIMEOUT);
    // Near misses must fail: words cut short or extended, an underscore in place of the hyphen,
    // and bytes outside ASCII. An empty word is no keyword either.
    for (const char* word : {"", "listenx", "liste", "ssh_verify", "reconnect-", "write-timeout", "writetimeouts", "ssl1",
                             "1ssl", "listen:", "h1", "127.0.0.1:23", "s\xc3\xa9rver"})
        EXPECT_EQ(LookupConfigKeyword(word), -1) << word;
}

// Since writetimeout is numbered outside the counted range, comparing a type with
// CFG_KEYWORD_COUNT alone would miss it. The value -1 is included because the lookup returns it
// for an unknown word.
TEST(ConfigKeywords, LaterKeywordsAreKeywordsAndNoOtherTokenType)
{
    EXPECT_TRUE(IsConfigKeyword(CFG_KEYWORD_CAPTURE));
    EXPECT_TRUE(IsConfigKeyword(CFG_KEYWORD_UNDELIVERABLE));
    EXPECT_TRUE(IsConfigKeyword(CFG_KEYWORD_WRITETIMEOUT));
    for (int type : {-1, int{CFG_TOKEN_END}, int{CFG_TOKEN_VALUE}, int{CFG_TOKEN_END_IN_COMMENT}, int{CFG_TOKEN_COMMA},
                     int{CFG_TOKEN_NUL_BYTE}, int{CFG_TOKEN_TOO_LONG}})
        EXPECT_FALSE(IsConfigKeyword(type)) << type;
    // Quoted, the word is a value (a label may be spelled like a keyword).
    EXPECT_EQ(Tokenize("writeTimeout 5 \"writetimeout\""),
              "K" + std::to_string(CFG_KEYWORD_WRITETIMEOUT) + "@1 V:5@1 V:writetimeout@1 END@1");
}

struct ScanCase {
    const char* text;
    int expected;
};

// The whole word must match, ignoring case. A trailing blank or a leading zero makes it invalid,
// and -1 keeps that apart from a valid false, which is 0.
TEST(ConfigValues, Booleans)
{
    const ScanCase cases[] = {
        {"yes", 1}, {"On", 1}, {"true", 1}, {"1", 1}, {"TRUE", 1}, {"OFF", 0}, {"no", 0},
        {"False", 0}, {"0", 0}, {"2", -1}, {"y", -1}, {"", -1}, {"yes ", -1}, {"01", -1},
    };
    for (const ScanCase& c : cases)
        EXPECT_EQ(ParseBooleanValue(c.text), c.expected) << "'" << c.text << "'";
}

// A number without a unit means minutes, so 90 gives 90 * 60 = 5400 seconds. The limit applies to
// the result in seconds, not to the number typed: 35791394 minutes is 2147483640 and fits, while
// one minute more is 2147483700 and exceeds 2147483647. Likewise 24855 days fits and 24856 does
// not.
TEST(ConfigValues, Durations)
{
    const ScanCase cases[] = {
        {"90", 5400}, {"2h", 7200}, {"2H", 7200}, {"1D", 86400}, {"1d", 86400}, {"30s", 30},
        {"30S", 30}, {"5m", 300}, {"5M", 300}, {"5min", 300}, {"0", 0}, {"+5", 300},
        {"5x", -1}, {"x", -1}, {"", -1}, {"h", -1}, {"1 h", -1},
        // Negative durations are refused.
        {"-1", -1}, {"-5s", -1},
        // So are durations that do not fit 32 bits.
        {"2147483647s", 2147483647}, {"2147483648s", -1}, {"35791394", 2147483640}, {"35791395m", -1},
        {"24855d", 2147472000}, {"24856d", -1}, {"99999999999999999999999s", -1},
    };
    for (const ScanCase& c : cases)
        EXPECT_EQ(ParseDurationValue(c.text), c.expected) << "'" << c.text << "'";
}

// Here a number without a unit is taken as it is, k multiplies by 1024 and m by 1024 * 1024.
// Nothing may follow the unit, so 4kb is refused, whereas 5min is accepted as a duration. 2097151k
// is 2147482624 and fits, but 2048M is 2147483648, one too many.
TEST(ConfigValues, ByteCounts)
{
    const ScanCase cases[] = {
        {"0", 0}, {"2048", 2048}, {"+10", 10}, {"8k", 8192}, {"8K", 8192}, {"2m", 2097152}, {"2M", 2097152},
        {"x", -1}, {"", -1}, {"k", -1}, {"-1", -1}, {"5x", -1}, {"4kb", -1}, {"1 k", -1}, {"1g", -1},
        // Counts that do not fit 32 bits are refused.
        {"2147483647", 2147483647}, {"2147483648", -1}, {"2097151k", 2147482624}, {"2048M", -1},
        {"99999999999999999999999k", -1},
    };
    for (const ScanCase& c : cases)
        EXPECT_EQ(ParseByteCountValue(c.text), c.expected) << "'" << c.text << "'";
}

TEST(ConfigValues, FormatDuration)
{
    char buffer[64];
    EXPECT_STREQ(FormatDuration(90061, buffer, sizeof buffer), "1 days, 1 hrs, 1 mins, 1 secs");
    EXPECT_STREQ(FormatDuration(0, buffer, sizeof buffer), "0 days, 0 hrs, 0 mins, 0 secs");
    EXPECT_STREQ(FormatDuration(86400 * 3 + 59, buffer, sizeof buffer), "3 days, 0 hrs, 0 mins, 59 secs");
    // Eight bytes hold seven characters and the terminating NUL, so the text is cut after the
    // comma.
    EXPECT_STREQ(FormatDuration(90061, buffer, 8), "1 days,");

    // With size 0 not even a terminator may be written, which the unchanged xyz shows.
    char untouched[4] = {'x', 'y', 'z', '\0'};
    FormatDuration(90061, untouched, 0);
    EXPECT_STREQ(untouched, "xyz");
}

}  // namespace
