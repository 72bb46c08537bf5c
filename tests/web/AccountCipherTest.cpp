/*
 * Checks the cipher for account lines and the reader and writer built on it, against fixed vectors
 * and by round trips. A line is either clear text or four colons followed by upper-case
 * hexadecimal digits, which stand for blocks of 48 bytes holding the text among filler. ReadAll
 * drives the reader over a whole text the way a caller would, keeping the status, text and
 * enciphered flag of the lines it returns. The later tests take written lines apart again to check
 * their length, their layout and that equal texts give different lines.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "web/AccountCipher.h"
#include "web/HttpText.h"

namespace {

// Vectors from tests/tools/account_cipher_vectors.py.
constexpr char kKeyText[] = "5f4dcc3b5aa765d61d8327deb882cf99";
constexpr char kAccountLine[] =
    "::::0016BB059B261963E06B8B8054404E2438F4748E051360FDDFE751E18A182932CAFA320F9677E307C03A659D9C376583";
constexpr char kFilterLine[] =
    "::::B4AC39E164CC214E63FEA3F34886AE255F065A6DB180A2880E35A9923788DF1866C6ACD7D5BC2AD0C9CE6813597E23E6";

std::string Hex(const unsigned char* bytes, size_t count)
{
    // One character more than the digits leaves room for a terminating zero, which the resize then
    // drops.
    std::string out(2 * count + 1, '\0');
    HexEncode(out.data(), bytes, count);
    out.resize(2 * count);
    return out;
}

struct ReadResult {
    int status;
    std::string text;
    int enciphered;
};

// Every line of the text as ReadAccountLine gives it, up to the end or the first bad line.
std::vector<ReadResult> ReadAll(const std::string& text, const char* keyText, size_t outSize = 1024)
{
    std::vector<ReadResult> results;
    // The reader holds the current position and the end of the text, so successive calls continue
    // where the last one stopped.
    AccountTextReader reader{text.data(), text.data() + text.size()};
    std::vector<char> out(outSize);
    for (int i = 0; i < 100; ++i) {
        // Starts at a value that is neither 0 nor 1, so a flag the reader did not set stands out
        // in the results.
        int enciphered = -1;
        int status = ReadAccountLine(out.data(), reader, keyText, outSize, &enciphered);
        if (status == kAccountLineEnd)
            break;
        // The buffer is used for its text just when a line was read; for a bad line an empty text
        // is recorded instead of whatever the buffer holds.
        results.push_back({status, status == kAccountLineRead ? out.data() : "", enciphered});
        if (status == kAccountLineBad)
            break;
    }
    return results;
}

TEST(AccountCipher, TripleDesWithTheKeyTextRepeated)
{
    unsigned char blocks[] = "block00!block01!";
    ASSERT_EQ(CryptAccountText(blocks, kKeyText, 16, 1), 1);
    EXPECT_EQ(Hex(blocks, 16), "7C096DF8D0E283E8F2441C7382C261D9");
    ASSERT_EQ(CryptAccountText(blocks, kKeyText, 16, 0), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(blocks), 16), "block00!block01!");

    unsigned char shortKey[] = "12345678";
    // The three characters are repeated eight times to fill 24, which is why the written-out key
    // text further down gives the same block.
    ASSERT_EQ(CryptAccountText(shortKey, "abc", 8, 1), 1);
    EXPECT_EQ(Hex(shortKey, 8), "C78A2BE1519B2FBC");

    // A key text of 24 characters or more is used up to its 24th character.
    unsigned char a[] = "12345678";
    unsigned char b[] = "12345678";
    ASSERT_EQ(CryptAccountText(a, "abcabcabcabcabcabcabcabc", 8, 1), 1);
    // X, Y and Z are characters 25 to 27 and must not change the result.
    ASSERT_EQ(CryptAccountText(b, "abcabcabcabcabcabcabcabcXYZ", 8, 1), 1);
    EXPECT_EQ(Hex(a, 8), "C78A2BE1519B2FBC");
    EXPECT_EQ(Hex(b, 8), "C78A2BE1519B2FBC");
}

TEST(AccountCipher, EmptyKeyTextAndPartialBlock)
{
    unsigned char zeroKey[8] = {};
    unsigned char nullKey[8] = {};
    ASSERT_EQ(CryptAccountText(zeroKey, "", 8, 1), 1);
    ASSERT_EQ(CryptAccountText(nullKey, nullptr, 8, 1), 1);
    EXPECT_EQ(Hex(zeroKey, 8), Hex(nullKey, 8));

    // A partial last block is enciphered as a block filled with zero bytes.
    unsigned char partial[16] = {'a', 'b', 'c', 0x77, 0x77, 0x77, 0x77, 0x77};
    unsigned char whole[8] = {'a', 'b', 'c', 0, 0, 0, 0, 0};
    // A count of 3 still writes a whole block of 8 bytes, so the buffer must have room for it. The
    // 0x77 bytes behind "abc" must not reach the cipher, or the result would differ from the
    // zero-filled block.
    ASSERT_EQ(CryptAccountText(partial, kKeyText, 3, 1), 1);
    ASSERT_EQ(CryptAccountText(whole, kKeyText, 8, 1), 1);
    EXPECT_EQ(Hex(partial, 8), Hex(whole, 8));
}

TEST(AccountCipher, TrimWhitespace)
{
    const std::pair<std::string, std::string> cases[] = {
        {"  text \t\r\n", "text"}, {"\r\n", ""}, {"", ""}, {"a b", "a b"}, {"\tx", "x"},
    };
    for (const auto& [input, expected] : cases) {
        std::string buffer = input;
        // The text is moved to the start of the buffer and its new length returned: "  text
        // \t\r\n" gives 4. Blanks inside the text stay, as in "a b".
        EXPECT_EQ(TrimWhitespace(buffer.data()), expected.size()) << input;
        EXPECT_EQ(std::string(buffer.c_str()), expected) << input;
    }
}

TEST(AccountCipher, ReadsClearCommentAndEncipheredLines)
{
    std::string text = std::string("  # comment  \r\n\r\n   \n") + kAccountLine + "\r\n" + "clear text\n" + kFilterLine;
    std::vector<ReadResult> lines = ReadAll(text, kKeyText);
    // Blank lines give no result but comments do, and the last line counts although no line end
    // follows it: comment, enciphered, clear, enciphered.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "# comment");
    EXPECT_EQ(lines[0].enciphered, 0);
    EXPECT_EQ(lines[1].text, "admin:secret");
    EXPECT_EQ(lines[1].enciphered, 1);
    EXPECT_EQ(lines[2].text, "clear text");
    EXPECT_EQ(lines[2].enciphered, 0);
    EXPECT_EQ(lines[3].text, "10.0.0.0/8");
    EXPECT_EQ(lines[3].enciphered, 1);
}

TEST(AccountCipher, BadLinesAreFormatErrors)
{
    std::string line(kAccountLine);
    std::string body = line.substr(4);
    struct Case {
        const char* what;
        std::string line;
        const char* keyText;
    };
    // A good line has 96 digits for 48 bytes. The cases have 0, 94, 97 and 112 digits; 112 digits
    // are 56 bytes, whole cipher blocks but no multiple of 48. The line with a G has the right
    // length, so its digits alone are at fault, and the one under another key fails on what it
    // deciphers to.
    const Case cases[] = {
        {"no digits", "::::", kKeyText},
        {"too short", "::::" + body.substr(0, 94), kKeyText},
        {"odd digit count", "::::" + body + "0", kKeyText},
        {"not a whole block", "::::" + body + body.substr(0, 16), kKeyText},
        {"not hexadecimal", "::::" + body.substr(0, 95) + "G", kKeyText},
        {"another key", line, "00000000000000000000000000000000"},
        {"no key", line, nullptr},
        {"too long", std::string(kMaxAccountLineLength + 1, 'a'), kKeyText},
    };
    for (const Case& c : cases) {
        std::vector<ReadResult> lines = ReadAll(c.line + "\n", c.keyText);
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(lines[0].status, kAccountLineBad) << c.what;
    }
    // The longest line allowed still reads.
    std::vector<ReadResult> longest = ReadAll(std::string(kMaxAccountLineLength, 'a'), kKeyText, 4096);
    ASSERT_EQ(longest.size(), 1u);
    EXPECT_EQ(longest[0].text.size(), kMaxAccountLineLength);
}

TEST(AccountCipher, LinesAreCutToTheOutputSize)
{
    std::vector<ReadResult> clear = ReadAll("abcdefgh\n", kKeyText, 5);
    ASSERT_EQ(clear.size(), 1u);
    // The output size counts the terminating zero, so 5 leaves four characters. For enciphered
    // lines the cut applies to the deciphered text.
    EXPECT_EQ(clear[0].text, "abcd");
    std::vector<ReadResult> enciphered = ReadAll(kAccountLine, kKeyText, 6);
    ASSERT_EQ(enciphered.size(), 1u);
    EXPECT_EQ(enciphered[0].text, "admin");
}

TEST(AccountCipher, EncipheredLineLengthsFollowTheBlockRule)
{
    // Five bytes come before the text and a zero byte after it, so a text needs its length plus 6.
    // 42 + 6 = 48 fills one block of 96 digits, 43 needs a second block; 90 + 6 = 96 fills two, 91
    // needs a third.
    const std::pair<size_t, size_t> cases[] = {{0, 96}, {42, 96}, {43, 192}, {90, 192}, {91, 288}};
    for (const auto& [textLength, digits] : cases) {
        std::string out;
        ASSERT_EQ(WriteAccountLine(std::string(textLength, 'x').c_str(), kKeyText, out, 1), 1);
        // The four colons, the digits and the line feed.
        EXPECT_EQ(out.size(), 4 + digits + 1) << textLength;
        EXPECT_EQ(out.substr(0, 4), "::::");
        EXPECT_EQ(out.back(), '\n');
        EXPECT_EQ(out.find_first_not_of("0123456789ABCDEF", 4), out.size() - 1) << "upper-case digits only";
    }
}

TEST(AccountCipher, WrittenBlockHoldsSequenceTextZeroAndFiller)
{
    std::string out;
    ASSERT_EQ(WriteAccountLine("admin:secret", kKeyText, out, 1), 1);
    // Cuts off the four colons in front and the line feed at the end: 101 - 5 = 96 digits.
    std::string hex = out.substr(4, out.size() - 5);
    int count = HexDecode(hex.data());
    ASSERT_EQ(count, 48);
    auto* block = reinterpret_cast<unsigned char*>(hex.data());
    ASSERT_EQ(CryptAccountText(block, kKeyText, 48, 0), 1);
    // The filler counts up from the first byte, and a position taken by the text still counts.
    // With a first byte of 250, byte 18 is 268 - 256 = 12, hence the cast to unsigned char. The 12
    // characters of the text take bytes 5 to 16 and the zero byte 17.
    unsigned char s = block[0];
    for (int j = 0; j < 48; ++j) {
        if (j >= 5 && j < 5 + 12)
            EXPECT_EQ(block[j], static_cast<unsigned char>("admin:secret"[j - 5]));
        else if (j == 17)
            EXPECT_EQ(block[j], 0);
        else
            EXPECT_EQ(block[j], static_cast<unsigned char>(s + j)) << j;
    }
}

TEST(AccountCipher, EqualTextsGiveDifferentLinesThatReadBack)
{
    std::set<std::string> lines;
    std::string all;
    for (int i = 0; i < 4; ++i) {
        std::string out;
        ASSERT_EQ(WriteAccountLine("same text", kKeyText, out, 1), 1);
        lines.insert(out);
        all += out;
    }
    // Text and key are the same four times, so the lines can differ only through their filler; a
    // repeated line would leave fewer entries in the set.
    EXPECT_EQ(lines.size(), 4u);
    std::vector<ReadResult> read = ReadAll(all, kKeyText);
    ASSERT_EQ(read.size(), 4u);
    for (const ReadResult& result : read)
        EXPECT_EQ(result.text, "same text");

    std::string clear;
    // With a last argument of 0 the text is written in clear, with just a line feed added.
    ASSERT_EQ(WriteAccountLine("# note", kKeyText, clear, 0), 1);
    EXPECT_EQ(clear, "# note\n");
}

}  // namespace
