#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace loadclient {

// RC4 as the link cipher and the field cipher use it: keyed with 8 bytes,
// the first 256 keystream bytes thrown away.
class Rc4 {
public:
    explicit Rc4(std::string_view key);

    void Crypt(char* data, size_t n);

private:
    uint8_t m_s[256];
    uint8_t m_i = 0;
    uint8_t m_j = 0;
};

}  // namespace loadclient
