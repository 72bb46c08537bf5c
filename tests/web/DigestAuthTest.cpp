#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "web/DigestAuth.h"

namespace {

struct DigestVector {
    const char* user;
    const char* realm;
    const char* password;
    const char* method;
    const char* uri;
    const char* nonce;
    const char* nc;
    const char* cnonce;
    const char* qop;
    const char* ha1;
    const char* response;
};

const DigestVector kVectors[] = {
#include "web/DigestVectors.inc"
};

TEST(DigestCalc, MatchesAnswersComputedIndependently)
{
    for (const DigestVector& v : kVectors) {
        char ha1[33];
        DigestCalcHA1(v.user, v.realm, v.password, ha1);
        EXPECT_STREQ(ha1, v.ha1) << v.user << " " << v.uri;
        char response[33];
        DigestCalcResponse(ha1, v.nonce, v.nc, v.cnonce, v.qop, v.method, v.uri, response);
        EXPECT_STREQ(response, v.response) << v.user << " " << v.uri;
    }
}

// The parameters after parsing, absent ones as "-".
std::string Summary(const DigestParams& p)
{
    auto show = [](const char* value) { return std::string(value ? value : "-"); };
    return show(p.username) + "|" + show(p.realm) + "|" + show(p.nonce) + "|" + show(p.uri) + "|" +
           show(p.response) + "|" + show(p.opaque) + "|" + show(p.qop) + "|" + show(p.nc) + "|" + show(p.cnonce);
}

TEST(DigestParams, CutsQuotedAndUnquotedValues)
{
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        // curl's form.
        {"username=\"admin\", realm=\"Dorvalin Quillarch\", nonce=\"n1\", uri=\"/main.html\", cnonce=\"c1\", "
         "nc=00000001, qop=auth, response=\"r1\", opaque=\"o1\"",
         "admin|Dorvalin Quillarch|n1|/main.html|r1|o1|auth|00000001|c1"},
        // Blanks on both sides of commas and equals signs; names in any case.
        {"  USERNAME = \"u\" ,Realm=r ,  ,nonce= \"n\",URI=\"/a b\"", "u|r|n|/a b|-|-||-|-"},
        // A later pair of the same name wins; unknown names are ignored.
        {"username=a, algorithm=MD5, username=b", "b|-|-|-|-|-||-|-"},
        // A backslash in a quoted value takes the next character as it is.
        {"username=\"a\\\"b\\\\c\", realm=\"x,y\"", "a\"b\\c|x,y|-|-|-|-||-|-"},
        // Other backslashes stay, as in a path that holds one.
        {"uri=\"/..\\x.txt\"", "-|-|-|/..\\x.txt|-|-||-|-"},
        // An unclosed quote runs to the end.
        {"username=\"open, realm=r", "open, realm=r|-|-|-|-|-||-|-"},
        // Words without a value are skipped.
        {"stray, username=u", "u|-|-|-|-|-||-|-"},
        {"username", "-|-|-|-|-|-||-|-"},
        {"=x, uri=/p", "-|-|-|/p|-|-||-|-"},
        {"", "-|-|-|-|-|-||-|-"},
        {"qop=\"\"", "-|-|-|-|-|-||-|-"},
    };
    for (const Case& c : cases) {
        char text[512];
        snprintf(text, sizeof text, "%s", c.text);
        DigestParams params;
        ParseDigestParams(text, params);
        EXPECT_EQ(Summary(params), c.expected) << c.text;
    }
}

TEST(DigestParams, TakesAtMost45Pairs)
{
    std::string text;
    for (int i = 0; i < 45; ++i)
        text += "x" + std::to_string(i) + "=1, ";
    text += "username=late";
    DigestParams params;
    ParseDigestParams(text.data(), params);
    EXPECT_EQ(params.username, nullptr);
    EXPECT_EQ(params.count, 45);
}

TEST(DigestParams, ParsingAgainClearsEarlierValues)
{
    char first[] = "username=u, nc=1";
    char second[] = "realm=r";
    DigestParams params;
    ParseDigestParams(first, params);
    ParseDigestParams(second, params);
    EXPECT_EQ(Summary(params), "-|r|-|-|-|-||-|-");
}

}  // namespace
