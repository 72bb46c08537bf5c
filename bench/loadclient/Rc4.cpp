/*
 * Sets up an RC4 state from a key and XORs its keystream into a buffer in place, so encrypting and
 * decrypting are the same call.
 */
#include "Rc4.h"

#include <utility>

namespace loadclient {

Rc4::Rc4(std::string_view key)
{
    for (int i = 0; i < 256; ++i) {
        m_s[i] = static_cast<uint8_t>(i);
    }
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        // The key must not be empty, since its size is the divisor here.
        j = static_cast<uint8_t>(j + m_s[i] + static_cast<uint8_t>(key[static_cast<size_t>(i) % key.size()]));
        std::swap(m_s[i], m_s[j]);
    }
    char dropped[256] = {};
    Crypt(dropped, sizeof dropped);
}

void Rc4::Crypt(char* data, size_t n)
{
    for (size_t k = 0; k < n; ++k) {
        m_i = static_cast<uint8_t>(m_i + 1);
        m_j = static_cast<uint8_t>(m_j + m_s[m_i]);
        std::swap(m_s[m_i], m_s[m_j]);
        data[k] = static_cast<char>(data[k] ^ m_s[static_cast<uint8_t>(m_s[m_i] + m_s[m_j])]);
    }
}

}  // namespace loadclient
