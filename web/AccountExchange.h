#pragma once
#include <cstddef>
#include <string>
#include <vector>

// The browser's account exchange of the account page. The page receives the
// account enciphered with the administrator pass phrase (the exchange text)
// and sends its changes back enciphered the same way (the update text); both
// use the account file's cipher (CryptAccountText: triple DES in ECB mode, the
// key text repeated to 24 bytes) and upper-case hexadecimal digits.
//
// Exchange text, in the clear: " Vexo2\n", "TRUE" or "FALSE" (the account
// file is kept enciphered), "\n", the user, "\n", an empty password (the
// page never receives the current one), "\n", one line per address filter,
// eight line feeds, cut to a multiple of 8 bytes.
//
// Update text, in the clear: fields each ended by ";" and a line feed: "x";
// "TRUE", "FALSE" or empty; the user or empty; the password or empty; the
// new pass phrase or empty; then the address filters, one per line. An empty
// field leaves its value unchanged. CR LF counts as LF; zero bytes end it.

constexpr char kAccountExchangeMagic[] = " Vexo2\n";
// Longest update text, in characters, after deciphering.
constexpr size_t kMaxAccountUpdateText = 4095;
// Filter lines of an update that are read; further lines are dropped.
constexpr int kMaxAccountUpdateFilters = 99;
// Longest user, password and pass phrase of the account, in characters.
constexpr size_t kMaxAccountValueLength = 127;

// The exchange text for the account, enciphered with the pass phrase, in
// hexadecimal. Empty when the cipher failed.
std::string MakeAccountExchange(int keptEnciphered, const char* user, const std::vector<std::string>& filters,
                                const char* passPhrase);

// The changes an update asks for; an empty text means "unchanged".
struct AccountUpdate {
    AccountUpdate() = default;
    ~AccountUpdate();
    AccountUpdate(const AccountUpdate&) = delete;
    AccountUpdate& operator=(const AccountUpdate&) = delete;

    // "Web.code": 1 when the second field was TRUE, 0 when FALSE or empty.
    int keptEnciphered = 0;
    std::string user;
    std::string password;
    std::string passPhrase;
    // The new filter list, each a dotted address with an optional prefix.
    std::vector<std::string> filters;
    // Filter lines past kMaxAccountUpdateFilters that were dropped.
    int droppedFilterLines = 0;
};

// Deciphers the update text (hexadecimal) with the pass phrase and checks
// it whole. true with update filled; false with a message for the page (and
// the log) in why, and nothing of the account to change. Refused: text that
// is not hexadecimal of whole cipher blocks, longer than
// kMaxAccountUpdateText, a first field other than "x" (the wrong pass phrase
// deciphers to such a text), fewer than three fields, values longer than
// kMaxAccountValueLength or holding control characters, a user with ":", a
// pass phrase that reads as an address (the account file could not be
// loaded again), an enciphering field other than TRUE, FALSE or empty, and
// any filter line that is not an address (a filter must never fail open).
bool ParseAccountUpdate(const char* hex, const char* passPhrase, AccountUpdate& update, std::string& why);
