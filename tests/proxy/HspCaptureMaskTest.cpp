/*
 * Checks that masking a captured HSP frame hides secret values and keeps the rest readable. Mask()
 * runs MaskHspFrame into a separate buffer of equal size, and the expected text is the untouched
 * first 42 bytes followed by the masked body.
 */
#include "proxy/HspCaptureMask.h"

#include <gtest/gtest.h>

#include <string>

#include "HspTestSupport.h"

namespace {

std::string Mask(const std::string& frame)
{
    std::string output(frame.size(), '?');
    EXPECT_EQ(MaskHspFrame(reinterpret_cast<const unsigned char*>(frame.data()), frame.size(),
                           reinterpret_cast<unsigned char*>(output.data())),
              frame.size());
    return output;
}

TEST(HspCaptureMaskTest, SecretValuesBecomeStarsOfTheSameLength)
{
    // Names and values alternate, so in host;sessionid;sessionid;1234 the first sessionid is the
    // value of host and stays, while 1234 becomes four stars.
    struct Case {
        std::string body;
        std::string masked;
    } cases[] = {
        {"host;10.1.2.3:23;sessionid;0123abcd;sshusername;726f6f74;sshpassword;7077;sshkey;ab;encryptioncheck;"
         "ffee;nonce;0102",
         "host;10.1.2.3:23;sessionid;********;sshusername;********;sshpassword;****;sshkey;**;encryptioncheck;"
         "****;nonce;0102"},
        {"SessionID;abc;termtype;vt100", "SessionID;***;termtype;vt100"},
        {"hspver;2;status;1;sessionid;fedcba;errorstatus;0", "hspver;2;status;1;sessionid;******;errorstatus;0"},
        {"host;sessionid;sessionid;1234", "host;sessionid;sessionid;****"},
        {"sessionid", "sessionid"},
        {"sessionid;", "sessionid;"},
    };
    for (const Case& c : cases) {
        std::string frame = hsp_test::Frame(c.body);
        EXPECT_EQ(Mask(frame), frame.substr(0, 42) + c.masked) << c.body;
    }
}

TEST(HspCaptureMaskTest, BytesThatAreNotAFrameAreAllMasked)
{
    // Without a frame around it nothing is taken as a field, so all 14 bytes become stars, the
    // name included.
    EXPECT_EQ(Mask("sessionid;0123"), "**************");
    EXPECT_EQ(Mask(std::string(50, 'x')), std::string(50, '*'));
    EXPECT_EQ(Mask(""), "");
}

}  // namespace
