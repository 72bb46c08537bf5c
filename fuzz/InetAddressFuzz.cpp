// libFuzzer target: address texts from the configuration, the web forms and
// HSP requests, through the address, CIDR and "host:port" parsers. A parsed
// value printed back must parse to the same value.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "FakeResolver.h"
#include "FuzzCheck.h"
#include "runtime/InetAddress.h"
#include "runtime/TextUtil.h"

namespace {

// Puts one text through the parsers and feeds each accepted result back in printed form, where it
// must give the same result again; a refused text ends its check early. DottedQuad is the
// reference the checks compare against: it takes an address in network order, converts it to host
// order and prints the octets from the highest down, at most 15 characters plus the terminator.
// The entry function takes its options from the first byte and passes on the rest as a C string,
// so a zero byte inside the input ends the text there.
std::string DottedQuad(uint32_t networkAddress)
{
    uint32_t a = ntohl(networkAddress);
    char text[20];
    snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return text;
}

void CheckAddress(const char* text, int numericOnly)
{
    CInetAddress address;
    if (!address.Parse(text, numericOnly))
        return;
    FUZZ_CHECK(address.IsSet());
    std::string printed = address.GetText();
    std::string expected = DottedQuad(address.GetAddress());
    if (address.GetPort() != 0)
        expected += ":" + std::to_string(address.GetPort());
    FUZZ_CHECK(printed == expected);
    CInetAddress again;
    // The printed form is purely numeric, so it must parse with names disallowed, whichever mode
    // accepted the original text.
    FUZZ_CHECK(again.Parse(printed.c_str(), 1) == 1);
    FUZZ_CHECK(CInetAddress::Equals(address, again, 1) == 1);
    FUZZ_CHECK(printed == again.GetText());
}

void CheckCidr(const char* text)
{
    CInetAddress filter;
    if (!filter.ParseCidr(text)) {
        // A refused text must leave the object unset, with no mask and an empty text, not half
        // filled.
        FUZZ_CHECK(!filter.IsSet() && filter.GetMask() == 0 && filter.GetText()[0] == '\0');
        return;
    }
    int prefix = filter.GetPrefixLength();
    FUZZ_CHECK(prefix >= 0 && prefix <= 32);
    // When no prefix was given the filter stands for a single host, so the length must be 32.
    FUZZ_CHECK(filter.HasPrefix() || prefix == 32);
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart. Prefix 24 shifts
    // by 8 and gives 0xFFFFFF00, which is 255.255.255.0.
    uint32_t mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
    FUZZ_CHECK(filter.GetMask() == htonl(mask));
    FUZZ_CHECK(filter.MatchesCidr(filter) == 1);
    std::string printed = filter.FormatCidr();
    CInetAddress again;
    FUZZ_CHECK(again.ParseCidr(printed.c_str()) == 1);
    FUZZ_CHECK(again.GetAddress() == filter.GetAddress() && again.GetMask() == filter.GetMask());
    FUZZ_CHECK(again.GetPrefixLength() == prefix && again.HasPrefix() == filter.HasPrefix());
    FUZZ_CHECK(printed == again.FormatCidr());
}

void CheckDottedQuad(const char* text)
{
    uint32_t address = NormalizeDottedQuad(text);
    if (address == INADDR_NONE)
        return;
    FUZZ_CHECK(NormalizeDottedQuad(DottedQuad(address).c_str()) == address);
}

// hostSize tries the cut-host refusal too: whatever is accepted fits.
void CheckAddressPort(const char* text, int namesAllowed, size_t hostSize)
{
    char host[128];
    int port = -1;
    // Starts outside the valid values, so the check after the call fails unless the parser sets
    // it, on a refusal too.
    int isName = -1;
    int valid = ParseAddressPort(namesAllowed, text, host, hostSize, &port, &isName);
    FUZZ_CHECK(isName == 0 || isName == 1);
    if (!valid)
        return;
    FUZZ_CHECK(namesAllowed || !isName);
    FUZZ_CHECK(strlen(host) < hostSize);
    FUZZ_CHECK(port >= 0 && port < 1000000000);
    FUZZ_CHECK(strchr(host, ':') == nullptr);

    std::string printed = std::string(host) + ":" + std::to_string(port);
    char hostAgain[128];
    int portAgain = -1;
    int isNameAgain = -1;
    FUZZ_CHECK(ParseAddressPort(namesAllowed, printed.c_str(), hostAgain, hostSize, &portAgain, &isNameAgain) == 1);
    FUZZ_CHECK(strcmp(host, hostAgain) == 0 && port == portAgain && isName == isNameAgain);

    if (isName)
        return;
    // A dotted quad comes out in its normal form, and the address parser agrees with it.
    uint32_t address = NormalizeDottedQuad(host);
    // The one numeric host that may normalize to INADDR_NONE is the broadcast address itself.
    if (address == INADDR_NONE) {
        FUZZ_CHECK(strcmp(host, "255.255.255.255") == 0);
        return;
    }
    FUZZ_CHECK(DottedQuad(address) == host);
    // ParseAddressPort may accept ports of up to nine digits; only those that fit 16 bits are
    // compared with CInetAddress.
    if (port > 65535)
        return;
    CInetAddress parsed;
    FUZZ_CHECK(parsed.Parse(printed.c_str(), 1) == 1);
    FUZZ_CHECK(parsed.GetAddress() == address && parsed.GetPort() == port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses whether names are allowed and the host buffer's size.
    int namesAllowed = data[0] & 1;
    // Gives 1 to 64: a first byte of 0x83 allows names, and 65 % 64 + 1 makes the size 2. With
    // size 1 only the terminator fits.
    size_t hostSize = 1 + (data[0] >> 1) % 64;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const char* c = text.c_str();
    CheckAddress(c, 1);
    CheckAddress(c, 0);
    CheckCidr(c);
    CheckDottedQuad(c);
    CheckAddressPort(c, namesAllowed, hostSize);
    // Repeats the check with names allowed and the whole array, so that longer hosts are tried
    // whatever the first byte says.
    CheckAddressPort(c, 1, 128);
    return 0;
}
