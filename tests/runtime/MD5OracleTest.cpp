// The runtime's own MD5 checked against OpenSSL's, which the runtime itself
// does not link: only its test program does.
#include "runtime/MD5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <openssl/evp.h>
#include <random>
#include <string>
#include <vector>

namespace {

// Gives the digest as lower-case hex, two digits a byte, the form hex_digest is compared in. A
// failed EVP_Digest comes back as a text that no digest can equal, so the caller's comparison
// fails and prints the reason.
std::string OpenSslMd5(const std::vector<unsigned char>& message)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(message.data(), message.size(), digest, &length, EVP_md5(), nullptr) != 1)
        return "EVP_Digest failed";
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

std::vector<unsigned char> RandomBytes(std::mt19937& random, size_t length)
{
    std::vector<unsigned char> bytes(length);
    for (unsigned char& b : bytes)
        b = static_cast<unsigned char>(random());
    return bytes;
}

// Feeds the pieces in order, then whatever is left in one last update, so {} means a single update
// and {64, 1} on 200 bytes means 64, 1 and 135. The pieces must not add up to more than the
// message, or the unsigned remainder wraps round.
std::string OwnMd5(const std::vector<unsigned char>& message, const std::vector<size_t>& pieces)
{
    MD5 md5;
    size_t done = 0;
    for (size_t piece : pieces) {
        md5.update(message.data() + done, piece);
        done += piece;
    }
    md5.update(message.data() + done, message.size() - done);
    md5.finalize();
    char text[MD5::kHexDigestSize];
    return md5.hex_digest(text);
}

TEST(MD5OracleTest, RandomMessagesOfEveryLengthUpToFiveBlocksMatchOpenSsl)
{
    std::mt19937 random(1321);
    // Lengths 0 to 321 cover each fill level of the 64-byte block, including both sides of the
    // 56-byte mark where the padding needs another block.
    for (size_t length = 0; length <= 5 * 64 + 1; ++length) {
        std::vector<unsigned char> message = RandomBytes(random, length);
        EXPECT_EQ(OwnMd5(message, {}), OpenSslMd5(message)) << "length " << length;
    }
    for (size_t length : {1000u, 4095u, 4096u, 65537u}) {
        std::vector<unsigned char> message = RandomBytes(random, length);
        EXPECT_EQ(OwnMd5(message, {}), OpenSslMd5(message)) << "length " << length;
    }
}

TEST(MD5OracleTest, IncrementalUpdatesSplitAtEveryBoundaryMatchOpenSsl)
{
    std::mt19937 random(56);
    std::vector<unsigned char> message = RandomBytes(random, 200);
    std::string expected = OpenSslMd5(message);
    for (size_t first = 0; first <= message.size(); ++first) {
        // Sizes just below, at and just above one block follow a first piece of 0 to 200 bytes, so
        // the second update meets a partly filled block at each offset.
        for (size_t second : {0u, 1u, 7u, 63u, 64u, 65u}) {
            if (first + second > message.size())
                continue;
            EXPECT_EQ(OwnMd5(message, {first, second}), expected) << first << "+" << second;
        }
    }
}

TEST(MD5OracleTest, RandomPiecesMatchOpenSsl)
{
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<unsigned char> message = RandomBytes(random, random() % 700);
        std::vector<size_t> pieces;
        size_t left = message.size();
        // A piece may be 0 bytes long, so the loop also stops at 50 pieces; OwnMd5 sends what is
        // left over.
        while (left > 0 && pieces.size() < 50) {
            size_t piece = random() % (left + 1);
            pieces.push_back(piece);
            left -= piece;
        }
        EXPECT_EQ(OwnMd5(message, pieces), OpenSslMd5(message)) << "round " << round;
    }
}

// Beyond 2^32 bits the length carries into the count's high word.
TEST(MD5OracleTest, MessageOfMoreThanFourGigabitsMatchesOpenSsl)
{
    std::mt19937 random(32);
    std::vector<unsigned char> chunk = RandomBytes(random, 1 << 20);
    // 512 chunks of 2^20 bytes are 2^29 bytes, exactly 2^32 bits. The extra round at i == kChunks
    // adds 100 bytes, so the count's low word ends at 800 and its high word at 1.
    constexpr int kChunks = 512;
    MD5 own;
    EVP_MD_CTX* oracle = EVP_MD_CTX_new();
    ASSERT_NE(oracle, nullptr);
    ASSERT_EQ(EVP_DigestInit_ex(oracle, EVP_md5(), nullptr), 1);
    for (int i = 0; i <= kChunks; ++i) {
        size_t length = i < kChunks ? chunk.size() : 100;
        own.update(chunk.data(), length);
        EVP_DigestUpdate(oracle, chunk.data(), length);
    }
    own.finalize();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(oracle, digest, &length);
    EVP_MD_CTX_free(oracle);
    ASSERT_EQ(length, MD5::kDigestSize);
    EXPECT_EQ(std::vector<unsigned char>(own.raw_digest(), own.raw_digest() + MD5::kDigestSize),
              std::vector<unsigned char>(digest, digest + length));
}

}  // namespace
