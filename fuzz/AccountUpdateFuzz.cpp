// libFuzzer target: the account page's update text through the update
// parser, enciphered with the pass phrase as the page would send it. An
// accepted update holds only values that the account file can hold: a
// user without a colon, values of at most 127 characters without control
// characters, a pass phrase that is no address, at most 99 filters that are
// all addresses. The same bytes as hexadecimal never crash the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "runtime/InetAddress.h"
#include "web/AccountCipher.h"
#include "web/AccountExchange.h"
#include "web/HttpText.h"

namespace {

constexpr char kPassPhrase[] = "fuzz pass phrase";

bool Clean(const std::string& value)
{
    if (value.size() > kMaxAccountValueLength)
        return false;
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192)
        return 0;
    std::vector<unsigned char> block(data, data + size);
    block.resize((block.size() + 7) / 8 * 8, 0);
    if (block.empty() || !CryptAccountText(block.data(), kPassPhrase, block.size(), 1))
        return 0;
    std::string hex(2 * block.size() + 1, '\0');
    HexEncode(hex.data(), block.data(), block.size());
    hex.resize(2 * block.size());

    AccountUpdate update;
    std::string why;
    if (ParseAccountUpdate(hex.c_str(), kPassPhrase, update, why)) {
        FUZZ_CHECK(update.user.find(':') == std::string::npos);
        FUZZ_CHECK(Clean(update.user) && Clean(update.password) && Clean(update.passPhrase));
        CInetAddress address;
        FUZZ_CHECK(update.passPhrase.empty() || !address.ParseCidr(update.passPhrase.c_str()));
        FUZZ_CHECK(update.filters.size() <= static_cast<size_t>(kMaxAccountUpdateFilters));
        for (const std::string& filter : update.filters)
            FUZZ_CHECK(address.ParseCidr(filter.c_str()));
    } else {
        FUZZ_CHECK(!why.empty());
    }

    std::string raw(reinterpret_cast<const char*>(data), size);
    AccountUpdate other;
    ParseAccountUpdate(raw.c_str(), kPassPhrase, other, why);
    return 0;
}
