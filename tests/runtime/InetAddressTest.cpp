/*
 * Checks CInetAddress and its helper functions for IPv4: parsing text with an optional port, CIDR
 * prefixes and matching, comparing, and conversion to and from socket addresses. Most tests run a
 * table of texts through a fresh object and compare the getters, since the address, port, mask and
 * formatted text have to change together. A failed parse must leave an object that reads as unset.
 * Addresses are held in network byte order, and a local helper turns them into dotted text without
 * using the code under test.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "runtime/InetAddress.h"

namespace {

// INET_ADDRSTRLEN has room for the longest dotted text and its NUL. The result is copied into the
// string before the local buffer goes away.
std::string Dotted(uint32_t networkAddress)
{
    in_addr address;
    address.s_addr = networkAddress;
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &address, text, sizeof text);
}

// Takes the port in host order and stores it in network order, as sockaddr_in requires. The rest
// of the structure is zeroed.
sockaddr_in SockAddr(const char* dotted, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, dotted, &address.sin_addr);
    return address;
}

// For a refused text the expected text is empty and the port 0, and ok serves for both the return
// value and IsSet.
struct ParseCase {
    const char* text;
    int numericOnly;
    int ok;
    const char* expectedText;
    int port;
};

// Hosts that are not names are judged without any look-up, so names allowed
// is safe here without a network; only "localhost" is ever resolved.
TEST(InetAddressParse, Texts)
{
    const ParseCase cases[] = {
        {"10.1.2.3:23", 1, 1, "10.1.2.3:23", 23},
        {"10.1.2.3", 1, 1, "10.1.2.3", 0},
        {"010.001.002.003", 1, 1, "10.1.2.3", 0},
        {"010.001.000.001:0023", 1, 1, "10.1.0.1:23", 23},
        {"0.0.0.0:8080", 1, 1, "0.0.0.0:8080", 8080},
        {"1.2.3.4:", 1, 1, "1.2.3.4", 0},
        {"1.2.3.4:2x", 1, 1, "1.2.3.4:2", 2},
        {"127.0.0.1:70000", 1, 1, "127.0.0.1:4464", 4464},
        {"1.2.3.4:-1", 1, 1, "1.2.3.4:65535", 65535},
        {"1.2.3.4junk:5", 1, 1, "1.2.3.4:5", 5},
        {"10.1.2", 0, 0, "", 0},
        {"10", 0, 0, "", 0},
        {"1.2.3.4.5", 0, 0, "", 0},
        {"", 0, 0, "", 0},
        {":80", 0, 0, "", 0},
        {"1..2.3", 1, 0, "", 0},
        {"1.2.3.300", 1, 0, "", 0},
        {"255.255.255.255", 1, 0, "", 0},
        {"localhost", 1, 0, "", 0},
    };
    for (const ParseCase& c : cases) {
        CInetAddress address;
        EXPECT_EQ(address.Parse(c.text, c.numericOnly), c.ok) << c.text;
        EXPECT_STREQ(address.GetText(), c.expectedText) << c.text;
        EXPECT_EQ(address.GetPort(), c.port) << c.text;
        EXPECT_EQ(address.IsSet(), c.ok) << c.text;
    }
}

TEST(InetAddressParse, ResolvesLocalhost)
{
    CInetAddress address;
    ASSERT_EQ(address.Parse("localhost:23", 0), 1);
    EXPECT_TRUE(address.IsSet());
    // The name may resolve to any address in the loopback block, so only the first byte is
    // checked: ntohl puts it in the top eight bits.
    EXPECT_EQ(ntohl(address.GetAddress()) >> 24, 127u);
    EXPECT_EQ(address.GetPort(), 23);
    EXPECT_EQ(std::string(address.GetText()), Dotted(address.GetAddress()) + ":23");
}

TEST(InetAddressParse, FailureClearsTheEarlierValue)
{
    CInetAddress address;
    // ParseCidr is used first because it sets the mask and prefix as well, which gives the failed
    // Parse something to clear.
    ASSERT_EQ(address.ParseCidr("10.0.0.0/8"), 1);
    EXPECT_EQ(address.Parse("10.0.0", 1), 0);
    EXPECT_FALSE(address.IsSet());
    EXPECT_STREQ(address.GetText(), "");
    EXPECT_EQ(address.GetMask(), 0u);
    EXPECT_EQ(address.HasPrefix(), 0);
}

TEST(InetAddressParse, ResolveKeepsThePort)
{
    CInetAddress address;
    ASSERT_EQ(address.Parse("10.0.0.1:99", 1), 1);
    // Only the host is replaced, so port 99 from the earlier Parse shows up again in the text.
    ASSERT_EQ(address.Resolve("010.0.0.2", 1), 1);
    EXPECT_STREQ(address.GetText(), "10.0.0.2:99");
    EXPECT_EQ(address.Resolve("not-a-quad", 1), 0);
    EXPECT_FALSE(address.IsSet());
    EXPECT_STREQ(address.GetText(), "");
}

TEST(NormalizeDottedQuad, Texts)
{
    struct Case {
        const char* text;
        const char* expected;  // null for INADDR_NONE
    };
    // Looser than Parse: "1.2.3.4.5" yields its first four numbers here but is refused there. In
    // "127.1" inet_addr lets the last number fill the remaining three bytes, giving 127.0.0.1. The
    // number 4294967296 is 2 to the power 32 and would turn into 0 if it were cut to 32 bits, so
    // it must be refused by range.
    const Case cases[] = {
        {"010.001.002.003", "10.1.2.3"},
        {"1.2.3.4", "1.2.3.4"},
        {"1.2.3.4junk", "1.2.3.4"},
        {"1.2.3.4.5", "1.2.3.4"},
        {" 1.2.3.4", "1.2.3.4"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.254", "255.255.255.254"},
        // Texts that are not four decimal numbers go to inet_addr as they are.
        {"0x7f.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"1.2.3.256", nullptr},
        {"4294967296.0.0.1", nullptr},
        {"255.255.255.255", nullptr},
        {"abc", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        uint32_t address = NormalizeDottedQuad(c.text);
        if (c.expected)
            EXPECT_EQ(Dotted(address), c.expected) << c.text;
        else
            EXPECT_EQ(address, INADDR_NONE) << c.text;
    }
}

struct CidrCase {
    const char* text;
    int ok;
    const char* cidrText;
    const char* mask;
    int prefix;
    // Whether the text itself carried a prefix. A bare address gets prefix 32 and a full mask, but
    // is formatted without "/32".
    int given;
};

TEST(InetAddressCidr, Texts)
{
    // The prefix is one or two digits from 0 to 32: "/08" is read as 8, while "/008" is refused. A
    // prefix of 12 sets 8 bits in the first byte and 4 in the second, which gives 255.240.0.0.
    // Ports and host names are not accepted in this form.
    const CidrCase cases[] = {
        {"192.168.0.0/16", 1, "192.168.0.0/16", "255.255.0.0", 16, 1},
        {"192.168.0.7", 1, "192.168.0.7", "255.255.255.255", 32, 0},
        {"10.0.0.0/0", 1, "10.0.0.0/0", "0.0.0.0", 0, 1},
        {"10.0.0.1/32", 1, "10.0.0.1/32", "255.255.255.255", 32, 1},
        {"10.0.0.1/1", 1, "10.0.0.1/1", "128.0.0.0", 1, 1},
        {"172.16.0.0/12", 1, "172.16.0.0/12", "255.240.0.0", 12, 1},
        {"10.0.0.1/08", 1, "10.0.0.1/8", "255.0.0.0", 8, 1},
        {"010.0.0.1/8", 1, "10.0.0.1/8", "255.0.0.0", 8, 1},
        {"10.0.0.0/33", 0, "", "0.0.0.0", 0, 0},
        {"10.0.0.0/-1", 0, "", "0.0.0.0", 0, 0},
        {"10.0.0.1/", 0, "", "0.0.0.0", 0, 0},
        {"10.0.0.1/x", 0, "", "0.0.0.0", 0, 0},
        {"10.0.0.1/8x", 0, "", "0.0.0.0", 0, 0},
        {"10.0.0.1/ 8", 0, "", "0.0.0.0", 0, 0},
        {"10.0.0.1/008", 0, "", "0.0.0.0", 0, 0},
        {"10.0.0.0:80/8", 0, "", "0.0.0.0", 0, 0},
        {"10.0.0.0/8:80", 0, "", "0.0.0.0", 0, 0},
        {"10.0.0.0:80", 0, "", "0.0.0.0", 0, 0},
        {"10.0.0/8", 0, "", "0.0.0.0", 0, 0},
        {"localhost/8", 0, "", "0.0.0.0", 0, 0},
        {"/8", 0, "", "0.0.0.0", 0, 0},
        {"", 0, "", "0.0.0.0", 0, 0},
    };
    for (const CidrCase& c : cases) {
        CInetAddress address;
        EXPECT_EQ(address.ParseCidr(c.text), c.ok) << c.text;
        EXPECT_STREQ(address.FormatCidr(), c.cidrText) << c.text;
        EXPECT_EQ(Dotted(address.GetMask()), c.mask) << c.text;
        EXPECT_EQ(address.GetPrefixLength(), c.prefix) << c.text;
        EXPECT_EQ(address.HasPrefix(), c.given) << c.text;
        EXPECT_EQ(address.GetPort(), 0) << c.text;
    }
}

TEST(InetAddressCidr, Matching)
{
    struct Case {
        const char* mask;
        const char* address;
        int expected;
    };
    const Case cases[] = {
        {"192.168.0.0/16", "192.168.44.1", 1},
        {"192.168.0.0/16", "192.169.0.1", 0},
        {"192.168.0.7/16", "192.168.200.200", 1},
        {"10.0.0.0/0", "1.2.3.4", 1},
        {"10.0.0.0/0", "255.255.255.254", 1},
        {"10.0.0.5/32", "10.0.0.5", 1},
        {"10.0.0.5/32", "10.0.0.6", 0},
        {"10.0.0.5", "10.0.0.5:99", 1},
        {"10.0.0.5", "10.0.0.4", 0},
        {"172.16.0.0/12", "172.31.255.255", 1},
        {"172.16.0.0/12", "172.32.0.0", 0},
        {"128.0.0.0/1", "127.255.255.255", 0},
        {"128.0.0.0/1", "200.0.0.1", 1},
    };
    for (const Case& c : cases) {
        CInetAddress filter;
        CInetAddress peer;
        ASSERT_EQ(filter.ParseCidr(c.mask), 1) << c.mask;
        ASSERT_EQ(peer.Parse(c.address, 1), 1) << c.address;
        EXPECT_EQ(filter.MatchesCidr(peer), c.expected) << c.mask << " " << c.address;
    }
}

// With withPort at 0 only the addresses count. The last row shows that the values are compared and
// not the texts as typed.
TEST(InetAddress, EqualsWithAndWithoutPort)
{
    struct Case {
        const char* a;
        const char* b;
        int withPort;
        int expected;
    };
    const Case cases[] = {
        {"10.0.0.1:23", "10.0.0.1:23", 1, 1},
        {"10.0.0.1:23", "10.0.0.1:24", 1, 0},
        {"10.0.0.1:23", "10.0.0.1:24", 0, 1},
        {"10.0.0.1:23", "10.0.0.2:23", 0, 0},
        {"010.0.0.1", "10.0.0.1", 1, 1},
    };
    for (const Case& c : cases) {
        CInetAddress a;
        CInetAddress b;
        ASSERT_EQ(a.Parse(c.a, 1), 1);
        ASSERT_EQ(b.Parse(c.b, 1), 1);
        EXPECT_EQ(CInetAddress::Equals(a, b, c.withPort), c.expected) << c.a << " " << c.b;
    }
}

TEST(InetAddress, SocketAddressAndPortKeepTheTextCurrent)
{
    CInetAddress address;
    EXPECT_FALSE(address.IsSet());
    EXPECT_STREQ(address.GetText(), "");

    // The mask set here must survive SetFromSockAddr, which replaces the address and port only.
    ASSERT_EQ(address.ParseCidr("10.9.0.0/16"), 1);
    address.SetFromSockAddr(SockAddr("10.9.8.7", 2300));
    EXPECT_STREQ(address.GetText(), "10.9.8.7:2300");
    EXPECT_EQ(address.GetPort(), 2300);
    EXPECT_EQ(Dotted(address.GetMask()), "255.255.0.0");
    EXPECT_EQ(address.GetPrefixLength(), 16);

    address.SetPort(80);
    EXPECT_STREQ(address.GetText(), "10.9.8.7:80");
    // Port 0 stands for no port, so the colon goes from the text as well.
    address.SetPort(0);
    EXPECT_STREQ(address.GetText(), "10.9.8.7");

    sockaddr_in out;
    // Filling the structure with 0xAB first shows that GetSockAddr writes the padding too and does
    // not rely on a cleared structure.
    memset(&out, 0xAB, sizeof out);
    address.GetSockAddr(&out);
    EXPECT_EQ(out.sin_family, AF_INET);
    EXPECT_EQ(Dotted(out.sin_addr.s_addr), "10.9.8.7");
    EXPECT_EQ(out.sin_port, 0);
    const unsigned char zeros[sizeof out.sin_zero] = {};
    EXPECT_EQ(memcmp(out.sin_zero, zeros, sizeof zeros), 0);
}

TEST(InetAddress, AssignCopiesAddressMaskAndText)
{
    CInetAddress filter;
    ASSERT_EQ(filter.ParseCidr("192.168.0.0/16"), 1);
    CInetAddress copy;
    // The copy is checked through its text, its CIDR form and a match, which together need the
    // address, mask and prefix.
    copy.Assign(filter);
    EXPECT_STREQ(copy.GetText(), "192.168.0.0");
    EXPECT_STREQ(copy.FormatCidr(), "192.168.0.0/16");

    CInetAddress peer;
    ASSERT_EQ(peer.Parse("192.168.3.4", 1), 1);
    EXPECT_EQ(copy.MatchesCidr(peer), 1);
}

TEST(FormatInetAddress, SizesAndPorts)
{
    char out[32];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(FormatInetAddress(SockAddr("1.2.3.4", 5), out, 23), nullptr);
    EXPECT_EQ(out[0], 'x');
    EXPECT_STREQ(FormatInetAddress(SockAddr("255.255.255.255", 65535), out, 24), "255.255.255.255:65535");
    EXPECT_STREQ(FormatInetAddress(SockAddr("10.0.0.1", 0), out, sizeof out), "10.0.0.1");
    EXPECT_STREQ(FormatInetAddress(SockAddr("0.0.0.0", 1), out, sizeof out), "0.0.0.0:1");
}

TEST(GetLocalHostName, LengthOfWhatStandsInTheBuffer)
{
    // Size 1 has room for the NUL alone, so the length must be 0 there. Size 2 allows at most one
    // character of a longer name.
    for (size_t size : {1u, 2u, 256u}) {
        char buffer[256];
        memset(buffer, 'x', sizeof buffer);
        int length = GetLocalHostName(buffer, size);
        // The cast also catches a negative result, which would become a huge unsigned number. A
        // length below the size leaves room for the NUL, and the strnlen check below confirms that
        // it is there.
        EXPECT_LT(static_cast<size_t>(length), size);
        EXPECT_EQ(static_cast<size_t>(length), strnlen(buffer, size)) << size;
    }
    char buffer[256];
    EXPECT_GT(GetLocalHostName(buffer, sizeof buffer), 0);
}

}  // namespace
