/*
 * Checks how account settings travel between server and browser as enciphered hexadecimal text,
 * and what the web services do with an update. The first tests call MakeAccountExchange and
 * ParseAccountUpdate directly, with Encipher and Decipher playing the browser's side. The
 * AccountUpdateTest cases then load an account into CWebServices and send it updates enciphered
 * under its current pass phrase. They follow the effect through the digest account, the
 * properties, the address filters, the log and the account file.
 */
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "tests/web/PageTestSupport.h"
#include "web/AccountCipher.h"
#include "web/AccountExchange.h"
#include "web/HttpText.h"
#include "web/WebServices.h"

namespace {

constexpr char kPassPhrase[] = "pass phrase of the exchange";

// The text enciphered with the key text, zero bytes filling the last block, in hexadecimal.
std::string Encipher(const std::string& text, const std::string& keyText)
{
    std::vector<unsigned char> bytes(text.begin(), text.end());
    // Rounds up to whole cipher blocks of 8 bytes: 13 characters become (13 + 7) / 8 * 8 = 16. A
    // text that is already whole gets no zero byte at its end.
    bytes.resize((bytes.size() + 7) / 8 * 8, 0);
    EXPECT_EQ(CryptAccountText(bytes.data(), keyText.c_str(), bytes.size(), 1), 1);
    std::string hex(2 * bytes.size() + 1, '\0');
    HexEncode(hex.data(), bytes.data(), bytes.size());
    hex.resize(2 * bytes.size());
    return hex;
}

// Turns the digits back into bytes in place, with the count from HexDecode as the new size. Filler
// at the end stays in the result, so callers have to allow for it.
std::string Decipher(const std::string& hex, const std::string& keyText)
{
    std::string bytes = hex;
    bytes.resize(static_cast<size_t>(HexDecode(bytes.data())));
    EXPECT_EQ(CryptAccountText(reinterpret_cast<unsigned char*>(bytes.data()), keyText.c_str(), bytes.size(), 0), 1);
    return bytes;
}

TEST(AccountExchange, TheExchangeCarriesTheAccountWithoutItsPassword)
{
    std::string hex = MakeAccountExchange(1, "admin", {"10.0.0.0/8", "127.0.0.1"}, kPassPhrase);
    std::string text = Decipher(hex, kPassPhrase);
    // The lines come to 40 characters, and with eight line feeds to 48. The exchange is filled
    // with line feeds rather than zero bytes, and a text that already ends on a block boundary
    // gets a whole block of them. The line after the user is empty, where an update carries the
    // password.
    std::string expected = std::string(" Vexo2\nTRUE\nadmin\n\n10.0.0.0/8\n127.0.0.1\n") + std::string(8, '\n');
    expected.resize(expected.size() / 8 * 8);
    EXPECT_EQ(text, expected);
    // Compares the first 15 characters, 7 + 6 + 2 for the three lines, so the filler does not
    // matter.
    EXPECT_EQ(Decipher(MakeAccountExchange(0, "u", {}, kPassPhrase), kPassPhrase).substr(0, 15), " Vexo2\nFALSE\nu\n");
    EXPECT_NE(Decipher(hex, "another pass phrase"), expected);
}

struct UpdateCase {
    const char* name;
    std::string text;
    bool accepted;
    // A refusal's message holds this; an accepted update's values follow.
    std::string why;
    int keptEnciphered;
    std::string user;
    std::string password;
    std::string passPhrase;
    std::vector<std::string> filters;
};

TEST(AccountExchange, UpdatesAreTakenWholeOrRefusedWithAReason)
{
    // One character more than the 127 a value may have.
    const std::string longValue(128, 'v');
    // A field ends with a semicolon and a line feed. The order is x, the enciphering choice, user,
    // password and pass phrase, then filters, one to a line without a semicolon. Three fields are
    // enough, and the filters may follow them directly. Blanks around a filter and empty filter
    // lines are dropped. The x shows that the text was deciphered with the right pass phrase, so a
    // wrong first field gives the same message as a wrong pass phrase.
    const UpdateCase cases[] = {
        {"all fields", "x;\nTRUE;\nnew;\npw;\nphrase;\n10.0.0.0/8\n 127.0.0.1 \n\n", true, "", 1, "new", "pw", "phrase",
         {"10.0.0.0/8", "127.0.0.1"}},
        {"empty values are unchanged", "x;\n;\n;\n;\n;\n", true, "", 0, "", "", "", {}},
        {"three fields, then filters", "x;\ntrue;\nuser;\n192.168.0.0/16\n", true, "", 1, "user", "", "",
         {"192.168.0.0/16"}},
        {"CR LF counts as LF", "x;\r\nFALSE;\r\n;\r\npw;\r\n;\r\n10.1.2.3\r\n", true, "", 0, "", "pw", "",
         {"10.1.2.3"}},
        {"first field not x", "y;\nTRUE;\nuser;\n", false, "does not decipher", 0, "", "", "", {}},
        {"too few fields", "x;\nTRUE;\n", false, "too few fields", 0, "", "", "", {}},
        {"no field end at all", "x\nTRUE\n", false, "does not decipher", 0, "", "", "", {}},
        {"enciphering choice", "x;\nYES;\nuser;\n", false, "neither TRUE nor FALSE", 0, "", "", "", {}},
        {"user with a colon", "x;\n;\na:b;\n;\n;\n", false, "colon", 0, "", "", "", {}},
        {"user too long", "x;\n;\n" + longValue + ";\n;\n;\n", false, "longer than 127", 0, "", "", "", {}},
        {"password too long", "x;\n;\n;\n" + longValue + ";\n;\n", false, "longer than 127", 0, "", "", "", {}},
        {"password with a control character", "x;\n;\n;\npw\tx;\n;\n", false, "control characters", 0, "", "", "", {}},
        {"pass phrase that reads as an address", "x;\n;\n;\n;\n10.0.0.0/8;\n", false, "must not read as an address",
         0, "", "", "", {}},
        {"one filter not an address", "x;\n;\n;\n;\n;\n10.0.0.0/8\nexample.com\n", false, "'example.com'",
         0, "", "", "", {}},
        {"a filter cut after its slash", "x;\n;\n;\n;\n;\n10.0.0.1/\n", false, "not an address", 0, "", "", "", {}},
        {"the only filter not an address", "x;\n;\n;\n;\n;\nnot an address\n", false, "not an address",
         0, "", "", "", {}},
    };
    for (const UpdateCase& c : cases) {
        SCOPED_TRACE(c.name);
        AccountUpdate update;
        std::string why;
        bool accepted = ParseAccountUpdate(Encipher(c.text, kPassPhrase).c_str(), kPassPhrase, update, why);
        // Stops the test on a mismatch, since the checks below make sense only for the outcome the
        // case expects.
        ASSERT_EQ(accepted, c.accepted) << why;
        if (!accepted) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
            continue;
        }
        EXPECT_EQ(update.keptEnciphered, c.keptEnciphered);
        EXPECT_EQ(update.user, c.user);
        EXPECT_EQ(update.password, c.password);
        EXPECT_EQ(update.passPhrase, c.passPhrase);
        EXPECT_EQ(update.filters, c.filters);
    }
}

TEST(AccountExchange, TextsThatDoNotDecipherAreRefused)
{
    std::string good = Encipher("x;\nTRUE;\nuser;\n", kPassPhrase);
    // Eight digits are 4 bytes, half a block. Sixteen G characters have the length of a whole
    // block, so the digits themselves are refused. The 4096 characters fill 512 blocks exactly,
    // which leaves no zero byte to end the text. The last case has proper fields but 11 + 4090 =
    // 4101 characters, so its length alone is at fault.
    const struct {
        const char* name;
        std::string hex;
        const char* passPhrase;
        const char* why;
    } cases[] = {
        {"empty", "", kPassPhrase, "whole number"},
        {"half a block", good.substr(0, 8), kPassPhrase, "whole number"},
        {"not hexadecimal", std::string(16, 'G'), kPassPhrase, "not hexadecimal"},
        {"another pass phrase", good, "another pass phrase", "does not decipher"},
        {"too long to read", Encipher(std::string(5000, 'x'), kPassPhrase), kPassPhrase, "too long"},
        {"no end within 4095 characters", Encipher(std::string(4096, 'x'), kPassPhrase), kPassPhrase, "too long"},
        {"longer than 4095 characters", Encipher("x;\n;\n;\n;\n;\n" + std::string(4090, '\n'), kPassPhrase),
         kPassPhrase, "too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountUpdate update;
        std::string why;
        EXPECT_FALSE(ParseAccountUpdate(c.hex.c_str(), c.passPhrase, update, why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

TEST(AccountExchange, FilterLinesPastTheNinetyNinthAreDropped)
{
    std::string text = "x;\n;\n;\n;\n;\n";
    for (int i = 0; i < 120; ++i)
        text += "10.0.0." + std::to_string(i) + "\n";
    AccountUpdate update;
    std::string why;
    ASSERT_TRUE(ParseAccountUpdate(Encipher(text, kPassPhrase).c_str(), kPassPhrase, update, why)) << why;
    ASSERT_EQ(update.filters.size(), 99u);
    EXPECT_EQ(update.filters.back(), "10.0.0.98");
    EXPECT_EQ(update.droppedFilterLines, 21);
}

// The web server's account with the browser's updates.
class AccountUpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_temp.Made());
        m_app = std::make_unique<page_test::FakeWebApplication>(m_temp.Root());
    }

    // Sets "Web.pass", including its terminating zero, and starts new web services on it. A second
    // call therefore shows what the file holds, not what the earlier services still had in memory.
    void Load(const std::string& pass)
    {
        m_app->Properties().SetScrambled("Web.pass", reinterpret_cast<const unsigned char*>(pass.c_str()),
                                         static_cast<unsigned>(pass.size() + 1));
        m_services = std::make_unique<CWebServices>(m_app.get());
        ASSERT_EQ(m_services->LoadAccountInfo(), 1);
    }

    // The update must be enciphered under the pass phrase the account has at that moment. The
    // default matches the second line of the files these tests write.
    int Update(const std::string& text, std::string& why, const std::string& passPhrase = kPassPhrase)
    {
        return m_services->UpdateAccount(Encipher(text, passPhrase).c_str(), why);
    }

    // Joins user and digest hash into one text, so a single comparison notices a change of either
    // the name or the password.
    std::string Ha1()
    {
        char user[CWebServices::kAccountTextSize];
        // Room for the 32 hexadecimal digits of an MD5 hash and a terminating zero.
        char ha1[33];
        char opaque[33];
        m_services->GetDigestAccount(user, ha1, opaque);
        return std::string(user) + " " + ha1;
    }

    // Members are destroyed in reverse order, so the services go before the application they point
    // to, and the application before its folder.
    test_support::TempDir m_temp;
    std::unique_ptr<page_test::FakeWebApplication> m_app;
    std::unique_ptr<CWebServices> m_services;
};

TEST_F(AccountUpdateTest, AnUpdateIsSavedEncipheredAndTakesEffect)
{
    ASSERT_TRUE(page_test::WriteFile(m_temp.Path("home/http.cfg"),
                                     "admin:old\n" + std::string(kPassPhrase) + "\n127.0.0.0/8\n"));
    Load("@http.cfg");
    std::string before = Ha1();
    std::string why;
    // An answer of 1 means the update was saved to the file; an account without a file answers 2.
    // The empty user and pass phrase fields leave those values as they were.
    ASSERT_EQ(Update("x;\nFALSE;\n;\nnew-password;\n;\n10.0.0.0/8\n", why), 1) << why;
    EXPECT_NE(Ha1(), before);
    // FALSE shows here in "Web.code"; the saved lines are enciphered all the same, as the checks
    // of the file show.
    EXPECT_EQ(m_app->Properties().GetInt("Web.code", -1), 0);
    EXPECT_EQ(m_services->CountAccessFilters(), 1);
    std::string file = page_test::ReadFile(m_temp.Path("home/http.cfg"));
    EXPECT_EQ(file.find("new-password"), std::string::npos);
    EXPECT_NE(file.find("::::"), std::string::npos);
    EXPECT_EQ(page_test::FileMode(m_temp.Path("home/http.cfg")), 0600);
    EXPECT_TRUE(m_app->Log().Contains("HTTP service configuration file '" + m_temp.Path("home/http.cfg") +
                                      "' updated. IP filter count: 1"));

    // The saved file loads back with the new account.
    Load("@http.cfg");
    EXPECT_NE(Ha1(), before);
    CInetAddress inside;
    ASSERT_TRUE(inside.Parse("10.1.1.1", 1));
    EXPECT_EQ(m_services->IsAddressAllowed(inside), 1);
}

TEST_F(AccountUpdateTest, ARefusedUpdateChangesNothing)
{
    ASSERT_TRUE(page_test::WriteFile(m_temp.Path("home/http.cfg"),
                                     "admin:old\n" + std::string(kPassPhrase) + "\n127.0.0.0/8\n"));
    Load("@http.cfg");
    std::string before = Ha1();
    std::string file = page_test::ReadFile(m_temp.Path("home/http.cfg"));
    std::string why;
    // User and password would be acceptable and the last line alone is bad, so a value applied
    // before the whole text was checked would show in the comparisons below.
    EXPECT_EQ(Update("x;\n;\nother;\nnew;\n;\nnot-an-address\n", why), 0);
    EXPECT_EQ(Ha1(), before);
    EXPECT_EQ(m_services->CountAccessFilters(), 1);
    EXPECT_EQ(page_test::ReadFile(m_temp.Path("home/http.cfg")), file);
    EXPECT_EQ(m_app->Log().LinesStartingWith("HTTP acct update format error: The address filter 'not-an-address'")
                  .size(),
              1u);
}

TEST_F(AccountUpdateTest, AnAccountFromTheCommandLineChangesForThisRunOnly)
{
    // A value without an @ is the account itself, so there is no file an update could be saved to.
    Load("admin:pw");
    std::string before = Ha1();
    std::string why;
    // Without a pass phrase of its own, the password and " 2" are the pass phrase.
    EXPECT_EQ(Update("x;\nTRUE;\noperator;\n;\n;\n", why, "pw 2"), 2) << why;
    EXPECT_NE(Ha1(), before);
    // Nine characters: the eight of the name and the blank that Ha1() puts after it.
    EXPECT_EQ(Ha1().substr(0, 9), "operator ");
    EXPECT_EQ(m_app->Properties().GetInt("Web.code", -1), 1);
    EXPECT_TRUE(m_app->Log().Contains("HTTP service configuration updates not permanent"));
}

}  // namespace
