/*
 * Turns the account into the enciphered text that the page receives, and the page's reply into a
 * checked set of changes. A reply passes through Decipher, TakeFields, CheckFields and TakeFilters
 * in that order; a step that refuses it puts the reason in why. Nothing here applies a change: a
 * caller may use the AccountUpdate only after ParseAccountUpdate returned true, as a refused one
 * can be partly filled. The deciphered text and its fields are wiped before ParseAccountUpdate
 * returns, whether it accepts or refuses.
 */
#include "web/AccountExchange.h"

#include <cstring>
#include <openssl/crypto.h>
#include <strings.h>

#include "runtime/InetAddress.h"
#include "web/AccountCipher.h"
#include "web/HttpText.h"

namespace {

constexpr size_t kCipherBlock = 8;
constexpr size_t kFieldCount = 5;
constexpr char kFieldEnd[] = ";\n";
// Longer filter lines are no address at all.
constexpr size_t kMaxFilterLine = 63;

void Wipe(std::string& text)
{
    // clear() alone would only set the length to 0 and leave the characters in memory, so they are
    // overwritten first.
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool HasControlCharacter(const std::string& text)
{
    // As unsigned char, bytes from 0x80 up count as ordinary text; as signed ones they would fall
    // below 0x20.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// The deciphered update text up to its first zero byte, CR LF read as LF;
// false with why when the hexadecimal text is no whole cipher blocks.
bool Decipher(const char* hex, const char* passPhrase, std::string& text, std::string& why)
{
    size_t digits = hex ? strlen(hex) : 0;
    // The limit leaves room for the longest text, its zero byte and one more block: 2 * (4095 + 1
    // + 8) = 8208 digits. It is checked before anything is copied; the exact length is checked
    // once the zero byte is found.
    if (digits > 2 * (kMaxAccountUpdateText + 1 + kCipherBlock)) {
        why = "The account update is too long.";
        return false;
    }
    if (digits == 0 || digits % (2 * kCipherBlock) != 0) {
        why = "The account update is not a whole number of cipher blocks.";
        return false;
    }
    for (size_t i = 0; i < digits; ++i) {
        if (!IsHexDigit(hex[i])) {
            why = "The account update is not hexadecimal.";
            return false;
        }
    }
    std::string bytes(hex, digits);
    size_t count = static_cast<size_t>(HexDecode(bytes.data()));
    bytes.resize(count);
    if (!CryptAccountText(reinterpret_cast<unsigned char*>(bytes.data()), passPhrase, count, 0)) {
        Wipe(bytes);
        why = "The account update could not be deciphered.";
        return false;
    }
    size_t length = strnlen(bytes.data(), count);
    if (length > kMaxAccountUpdateText) {
        Wipe(bytes);
        why = "The account update is too long.";
        return false;
    }
    text.clear();
    // Reserving the full length keeps push_back from moving the text, which would leave unwiped
    // copies behind.
    text.reserve(length);
    // Only a CR directly before LF is dropped, so that ";" CR LF becomes the field end that
    // TakeFields looks for; a lone CR stays.
    for (size_t i = 0; i < length; ++i)
        if (!(bytes[i] == '\r' && i + 1 < length && bytes[i + 1] == '\n'))
            text.push_back(bytes[i]);
    Wipe(bytes);
    return true;
}

// Up to five fields, each ended by ";" and LF; the taking stops when no
// further end is found or nothing follows an end. rest is where the
// filter lines begin.
size_t TakeFields(const std::string& text, std::string fields[kFieldCount], size_t* rest)
{
    size_t count = 0;
    size_t position = 0;
    while (count < kFieldCount) {
        // A ";" inside a value is kept, since only ";" with LF ends a field. "x;\nTRUE;\nbob;\n"
        // gives three fields and a position of 3 + 6 + 5 = 14, the text's end, so password and
        // pass phrase stay empty and no filter lines follow.
        size_t end = text.find(kFieldEnd, position);
        if (end == std::string::npos)
            break;
        fields[count++].assign(text, position, end - position);
        position = end + sizeof kFieldEnd - 1;
        if (position >= text.size())
            break;
    }
    *rest = position;
    return count;
}

bool CheckValue(const std::string& value, const char* name, std::string& why)
{
    if (value.size() > kMaxAccountValueLength) {
        why = std::string("The new ") + name + " is longer than 127 characters.";
        return false;
    }
    if (HasControlCharacter(value)) {
        why = std::string("The new ") + name + " holds control characters.";
        return false;
    }
    return true;
}

bool TakeFilters(const std::string& text, size_t position, AccountUpdate& update, std::string& why)
{
    int lines = 0;
    while (position < text.size()) {
        size_t end = text.find('\n', position);
        if (end == std::string::npos)
            end = text.size();
        std::string line(text, position, end - position);
        position = end + 1;
        if (lines++ >= kMaxAccountUpdateFilters) {
            ++update.droppedFilterLines;
            continue;
        }
        line.push_back('\0');
        size_t length = TrimWhitespace(line.data());
        line.resize(length);
        if (line.empty())
            continue;
        CInetAddress address;
        if (line.size() > kMaxFilterLine || HasControlCharacter(line) || !address.ParseCidr(line.c_str())) {
            why = "The address filter '" + line.substr(0, kMaxFilterLine) +
                  "' is not an address or address/prefix; no filter was changed.";
            return false;
        }
        update.filters.emplace_back(address.FormatCidr());
    }
    return true;
}

bool CheckFields(const std::string fields[kFieldCount], size_t count, AccountUpdate& update, std::string& why)
{
    if (count < 3) {
        why = "The account update has too few fields.";
        return false;
    }
    const std::string& code = fields[1];
    if (!code.empty() && strcasecmp(code.c_str(), "TRUE") != 0 && strcasecmp(code.c_str(), "FALSE") != 0) {
        why = "The account update's enciphering choice is neither TRUE nor FALSE.";
        return false;
    }
    update.keptEnciphered = strcasecmp(code.c_str(), "TRUE") == 0 ? 1 : 0;
    update.user = fields[2];
    if (count > 3)
        update.password = fields[3];
    if (count > 4)
        update.passPhrase = fields[4];
    if (!CheckValue(update.user, "user", why) || !CheckValue(update.password, "password", why) ||
        !CheckValue(update.passPhrase, "pass phrase", why))
        return false;
    // The account file joins user and password with a colon, and Load splits at the first one:
    // user "a:b" with password "c" would come back as "a" and "b:c". The password may hold a
    // colon.
    if (update.user.find(':') != std::string::npos) {
        why = "The new user must not hold a colon.";
        return false;
    }
    CInetAddress address;
    if (!update.passPhrase.empty() && address.ParseCidr(update.passPhrase.c_str())) {
        why = "The new pass phrase must not read as an address.";
        return false;
    }
    return true;
}

}  // namespace

AccountUpdate::~AccountUpdate()
{
    Wipe(user);
    Wipe(password);
    Wipe(passPhrase);
}

std::string MakeAccountExchange(int keptEnciphered, const char* user, const std::vector<std::string>& filters,
                                const char* passPhrase)
{
    std::string text = kAccountExchangeMagic;
    text += keptEnciphered ? "TRUE" : "FALSE";
    text += "\n";
    text += user ? user : "";
    // The password line stays empty: the page never sees the password.
    text += "\n\n";
    for (const std::string& filter : filters)
        text += filter + "\n";
    // The cut takes at most 7 characters, so eight line feeds ensure that it removes padding only.
    // For "TRUE", user "admin" and no filter, 19 characters become 27 and are cut to 24.
    text += std::string(8, '\n');
    text.resize(text.size() / kCipherBlock * kCipherBlock);
    std::string hex;
    if (CryptAccountText(reinterpret_cast<unsigned char*>(text.data()), passPhrase ? passPhrase : "", text.size(), 1)) {
        hex.assign(2 * text.size() + 1, '\0');
        HexEncode(hex.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
        hex.resize(2 * text.size());
    }
    Wipe(text);
    return hex;
}

bool ParseAccountUpdate(const char* hex, const char* passPhrase, AccountUpdate& update, std::string& why)
{
    std::string text;
    if (!Decipher(hex, passPhrase, text, why))
        return false;
    if (text.empty()) {
        why = "The account update is empty.";
        return false;
    }
    std::string fields[kFieldCount];
    size_t rest = 0;
    size_t count = TakeFields(text, fields, &rest);
    bool ok;
    // The first field is tested before the others, so that a wrong pass phrase is reported as such
    // and not as a malformed field.
    if (count == 0 || fields[0] != "x") {
        why = "The account update does not decipher with the administrator pass phrase.";
        ok = false;
    } else {
        ok = CheckFields(fields, count, update, why) && TakeFilters(text, rest, update, why);
    }
    for (std::string& field : fields)
        Wipe(field);
    Wipe(text);
    return ok;
}
