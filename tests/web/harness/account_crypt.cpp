// Enciphers texts with the account cipher (CryptAccountText), for the
// end-to-end test that compares the account page's cipher in the browser
// with ours. Each line of standard input is the key text and the data, both
// in hexadecimal, separated by a blank; each line of output is the data
// (filled with zero bytes to whole blocks) enciphered, in hexadecimal.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "web/AccountCipher.h"
#include "web/HttpText.h"

namespace {

std::string FromHex(const std::string& hex)
{
    std::string bytes = hex;
    bytes.resize(static_cast<size_t>(HexDecode(bytes.data())));
    return bytes;
}

}  // namespace

int main()
{
    InitHttpTables();
    std::string line;
    while (std::getline(std::cin, line)) {
        size_t blank = line.find(' ');
        if (blank == std::string::npos)
            return 2;
        std::string key = FromHex(line.substr(0, blank));
        std::string data = FromHex(line.substr(blank + 1));
        std::vector<unsigned char> block(data.begin(), data.end());
        block.resize((block.size() + 7) / 8 * 8, 0);
        if (!CryptAccountText(block.data(), key.c_str(), block.size(), 1))
            return 1;
        std::string hex(2 * block.size() + 1, '\0');
        HexEncode(hex.data(), block.data(), block.size());
        hex.resize(2 * block.size());
        std::cout << hex << "\n";
    }
    return 0;
}
