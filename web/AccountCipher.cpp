/*
 * Turns account texts into file lines and back, in the clear or enciphered. WriteAccountLine lays
 * the text into a block between sequence and filler bytes, runs it through CryptAccountText and
 * appends it in hexadecimal; ReadAccountLine takes the next line off the reader, trims it and
 * hands a prefixed one to DecipherLine, which reverses those steps and uses the sequence bytes to
 * detect a wrong key. Buffers that hold keys or deciphered text are wiped on the way out. The only
 * state kept between calls is the atomic sequence counter.
 */
#include "web/AccountCipher.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "runtime/OpenSslOwners.h"
#include "web/HttpText.h"

namespace {

// Three DES keys of 8 bytes each.
constexpr size_t kKeySize = 24;
constexpr size_t kCipherBlock = 8;
constexpr size_t kSequenceBytes = 5;
constexpr size_t kPrefixLength = sizeof kEncipheredLinePrefix - 1;

// Wipes a secret buffer when it goes out of scope.
class WipeOnExit {
public:
    // Holds only a pointer, so it must be declared after the buffer it wipes: locals are destroyed
    // in reverse order, and the wipe then comes before the buffer is released.
    WipeOnExit(void* data, size_t size) : m_data(data), m_size(size) {}
    ~WipeOnExit() { OPENSSL_cleanse(m_data, m_size); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    void* m_data;
    size_t m_size;
};

// The first byte of the next enciphered line's sequence: the low byte of a
// process-wide counter that starts at the time of its first use.
unsigned char NextSequenceByte()
{
    // The atomic counter gives concurrent writers different values, but only the low byte is used,
    // so the sequence byte repeats after 256 lines.
    static std::atomic<uint64_t> counter{static_cast<uint64_t>(time(nullptr))};
    return static_cast<unsigned char>(counter.fetch_add(1) & 0xFF);
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Deciphers the hexadecimal block of an enciphered line (its digits are
// overwritten by the bytes) and copies its text into out.
int DecipherLine(char* hex, const char* keyText, char* out, size_t outSize)
{
    size_t digits = strlen(hex);
    // One unit of 48 bytes is 96 digits, so the digit count must be a multiple of 96. This also
    // guarantees the 5 sequence bytes checked below.
    if (!keyText || digits == 0 || digits % (2 * kAccountBlockUnit) != 0)
        return kAccountLineBad;
    for (size_t i = 0; i < digits; ++i)
        if (!IsHexDigit(hex[i]))
            return kAccountLineBad;
    size_t length = static_cast<size_t>(HexDecode(hex));
    auto* block = reinterpret_cast<unsigned char*>(hex);
    if (!CryptAccountText(block, keyText, length, 0))
        return kAccountLineBad;
    // The sequence bytes tell a block deciphered with the wrong key.
    for (size_t i = 1; i < kSequenceBytes; ++i)
        if (block[i] != static_cast<unsigned char>(block[0] + i))
            return kAccountLineBad;
    const unsigned char* text = block + kSequenceBytes;
    // The search starts behind the sequence bytes because they may contain a zero themselves. The
    // first zero after them ends the text, whatever the filler holds.
    const void* zero = memchr(text, 0, length - kSequenceBytes);
    if (!zero)
        return kAccountLineBad;
    size_t textLength = static_cast<size_t>(static_cast<const unsigned char*>(zero) - text);
    // Relies on outSize being at least 1, which ReadAccountLine checks before calling.
    if (textLength > outSize - 1)
        textLength = outSize - 1;
    memcpy(out, text, textLength);
    out[textLength] = '\0';
    return kAccountLineRead;
}

}  // namespace

int CryptAccountText(unsigned char* data, const char* keyText, size_t count, int encipher)
{
    unsigned char key[kKeySize];
    WipeOnExit wipeKey(key, sizeof key);
    size_t keyLength = keyText ? strlen(keyText) : 0;
    // Repeats the key text to fill the key: "abcde" gives "abcdeabcde..." up to 24 bytes.
    // Characters past the 24th have no effect.
    for (size_t i = 0; i < kKeySize; ++i)
        key[i] = keyLength ? static_cast<unsigned char>(keyText[i % keyLength]) : 0;

    std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree> context(EVP_CIPHER_CTX_new());
    if (!context || EVP_CipherInit_ex(context.get(), EVP_des_ede3_ecb(), nullptr, key, nullptr, encipher ? 1 : 0) != 1)
        return 0;
    // Without padding the output is as long as the input, and deciphering hands out the last block
    // at once instead of holding it back for a padding check.
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    for (size_t offset = 0; offset < count; offset += kCipherBlock) {
        unsigned char block[kCipherBlock] = {};
        // With a count of 10, the second round copies 2 bytes, leaves 6 zeros and writes 8 bytes
        // at offset 8, so 16 bytes of room are used. A failure part way leaves the earlier blocks
        // already converted.
        size_t take = count - offset < kCipherBlock ? count - offset : kCipherBlock;
        memcpy(block, data + offset, take);
        int written = 0;
        if (EVP_CipherUpdate(context.get(), data + offset, &written, block, kCipherBlock) != 1 ||
            written != static_cast<int>(kCipherBlock)) {
            OPENSSL_cleanse(block, sizeof block);
            return 0;
        }
        OPENSSL_cleanse(block, sizeof block);
    }
    unsigned char rest[kCipherBlock];
    int restLength = 0;
    return EVP_CipherFinal_ex(context.get(), rest, &restLength) == 1 ? 1 : 0;
}

size_t TrimWhitespace(char* text)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t length = strlen(text);
    // The end is trimmed first, so a text of blanks only shrinks to length 0 and the loop from the
    // front stops at once.
    while (length > 0 && blank(text[length - 1]))
        --length;
    size_t start = 0;
    while (start < length && blank(text[start]))
        ++start;
    // Source and destination overlap, which memmove allows and memcpy does not.
    memmove(text, text + start, length - start);
    text[length - start] = '\0';
    return length - start;
}

int ReadAccountLine(char* out, AccountTextReader& reader, const char* keyText, size_t outSize, int* enciphered)
{
    *enciphered = 0;
    if (outSize == 0)
        return kAccountLineBad;
    char line[kMaxAccountLineLength + 1];
    WipeOnExit wipeLine(line, sizeof line);
    while (reader.position < reader.end) {
        const char* start = reader.position;
        const char* feed = static_cast<const char*>(memchr(start, '\n', static_cast<size_t>(reader.end - start)));
        const char* stop = feed ? feed : reader.end;
        // The reader moves on before the line is judged, so after a bad line the next call
        // continues with the one behind it.
        reader.position = feed ? feed + 1 : reader.end;
        size_t length = static_cast<size_t>(stop - start);
        // Checked before the copy because the buffer holds just this many characters and a zero.
        // The longest enciphered line that passes has 21 units: 4 + 21 * 96 = 2020 characters.
        if (length > kMaxAccountLineLength)
            return kAccountLineBad;
        memcpy(line, start, length);
        line[length] = '\0';
        // A zero byte inside the line ends its text, as it would for any reader of text lines.
        if (TrimWhitespace(line) == 0)
            continue;
        if (line[0] == '#' || strncmp(line, kEncipheredLinePrefix, kPrefixLength) != 0) {
            snprintf(out, outSize, "%s", line);
            return kAccountLineRead;
        }
        int result = DecipherLine(line + kPrefixLength, keyText, out, outSize);
        if (result == kAccountLineRead)
            *enciphered = 1;
        return result;
    }
    return kAccountLineEnd;
}

int WriteAccountLine(const char* text, const char* keyText, std::string& out, int encipher)
{
    size_t textLength = strlen(text);
    // The array allocations report failure as null, but appending to the string can still throw.
    try {
        if (!encipher) {
            out.append(text, textLength);
            out.push_back('\n');
            return 1;
        }
        // A text of 42 bytes needs 48 with its 5 sequence bytes and zero, so one unit is enough;
        // 43 bytes take 96.
        size_t blockLength = AccountBlockLength(textLength);
        std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[blockLength]);
        std::unique_ptr<char[]> hex(new (std::nothrow) char[2 * blockLength + 1]);
        if (!block || !hex)
            return 0;
        WipeOnExit wipeBlock(block.get(), blockLength);
        unsigned char sequence = NextSequenceByte();
        // The whole block is numbered first and the text laid over it, so the filler continues the
        // sequence by itself. With sequence 0x30 and "abc", bytes 0 to 4 are 30 to 34, the text
        // and its zero take 5 to 8, and byte 9 is 39.
        for (size_t j = 0; j < blockLength; ++j)
            block[j] = static_cast<unsigned char>(sequence + j);
        memcpy(block.get() + kSequenceBytes, text, textLength);
        block[kSequenceBytes + textLength] = 0;
        // Enciphering comes before the first append, so a cipher failure leaves out unchanged.
        if (!CryptAccountText(block.get(), keyText, blockLength, 1))
            return 0;
        HexEncode(hex.get(), block.get(), blockLength);
        out.append(kEncipheredLinePrefix, kPrefixLength);
        out.append(hex.get(), 2 * blockLength);
        out.push_back('\n');
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}
