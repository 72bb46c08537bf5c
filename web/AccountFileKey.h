#pragma once
#include <cstddef>

class IWebApplication;

// The key of the web server's account file: 20 random bytes made once per
// installation and kept, as 40 hexadecimal digits, in a file of the home
// directory that only its owner may read. No key is built into the program,
// so an account file is readable only beside the key it was written with.
constexpr char kAccountKeyFileName[] = "http.key";
constexpr size_t kAccountKeyBytes = 20;
// The key text: the 32 lower-case hexadecimal digits of the key's MD5 digest
// and a terminating zero.
constexpr size_t kAccountKeyTextSize = 33;

// Fills keyText with the installation's key text. When the key file does not
// exist and create is set, a new random key is made first and written to it
// (mode 0600; a key file made at the same time by another process wins). 1,
// or 0 when there is no usable key (logged at ERROR; a damaged key file is
// never replaced, since the account file may depend on it).
int LoadAccountFileKey(IWebApplication* application, char* keyText, int create);
