/*
 * Checks the MD5 class against published digests and against itself: a message cut into several
 * updates must hash like the same message in one. The helpers follow the order the class needs,
 * update as often as wanted, then finalize, then hex_digest. One test breaks that order on purpose
 * and reads the complaint from standard output, and another shows that init makes a finalized
 * object usable again.
 */
#include "runtime/MD5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Needs a finalized object; before that, hex_digest leaves the buffer alone and gives an empty
// text.
std::string HexOf(MD5& md5)
{
    char text[MD5::kHexDigestSize];
    return md5.hex_digest(text);
}

std::string DigestInOneUpdate(const std::string& message)
{
    MD5 md5;
    md5.update(message.data(), message.size());
    md5.finalize();
    return HexOf(md5);
}

struct KnownDigest {
    const char* message;
    const char* digest;
};

TEST(MD5Test, MatchesTheRfc1321TestSuiteInLowerCaseHex)
{
    const KnownDigest suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const KnownDigest& known : suite)
        EXPECT_EQ(DigestInOneUpdate(known.message), known.digest) << '"' << known.message << '"';
}

// Every split point of messages around the block and padding boundaries
// (55, 56, 63, 64, 65, 119, 120, 128 bytes) gives the one-update digest.
TEST(MD5Test, TwoUpdatesSplitAnywhereGiveTheSameDigest)
{
    for (size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 130u}) {
        std::string message;
        // Steps of 7 modulo 26 run through the whole alphabet before repeating, and 26 does not
        // divide 64, so neighbouring blocks differ and lost or moved bytes change the digest.
        for (size_t i = 0; i < length; ++i)
            message.push_back(static_cast<char>('A' + i * 7 % 26));
        std::string whole = DigestInOneUpdate(message);
        for (size_t split = 0; split <= length; ++split) {
            MD5 md5;
            md5.update(message.data(), split);
            md5.update(message.data() + split, length - split);
            md5.finalize();
            EXPECT_EQ(HexOf(md5), whole) << "length " << length << " split " << split;
        }
    }
}

TEST(MD5Test, SixtyFourSingleBytesEqualOneBlock)
{
    std::string block(64, 'q');
    MD5 bytewise;
    for (char c : block)
        bytewise.update(&c, 1);
    bytewise.finalize();
    EXPECT_EQ(HexOf(bytewise), DigestInOneUpdate(block));
}

TEST(MD5Test, MisuseIsReportedOnStandardOutputAndChangesNothing)
{
    MD5 md5;
    // A known content, so that a write by the refused hex_digest call shows.
    char text[MD5::kHexDigestSize] = "untouched";
    testing::internal::CaptureStdout();
    std::string early = md5.hex_digest(text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "MD5::hex_digest:  Can't get digest if you haven't finalized the digest!\n");
    EXPECT_EQ(early, "");
    EXPECT_STREQ(text, "untouched");

    // The same object goes on: the refused call must not have finalized or spoiled it, as the
    // digest of "abc" at the end proves.
    md5.update("abc", 3);
    md5.finalize();
    testing::internal::CaptureStdout();
    md5.finalize();
    md5.update("more", 4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "MD5::finalize:  Already finalized this digest!\n"
              "MD5::update:  Can't update a finalized digest!\n");
    EXPECT_EQ(HexOf(md5), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5Test, InitStartsANewMessage)
{
    MD5 md5;
    md5.update("abc", 3);
    md5.finalize();
    md5.init();
    md5.update("a", 1);
    md5.finalize();
    EXPECT_EQ(HexOf(md5), "0cc175b9c0f1b6a831c399e269772661");
}

}  // namespace
