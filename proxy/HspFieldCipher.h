#pragma once

// The labels under which the fields of a request (and the reply's session ID)
// are enciphered.
extern const char kHspLabelSessionId[];    // "sessionid"
extern const char kHspLabelSshUserName[];  // "sshusername"
extern const char kHspLabelSshPassword[];  // "sshpassword"
extern const char kHspLabelSshKey[];       // "sshkey"

// The field cipher: RC4 keyed with the first 8 bytes of SHA-1 over (label,
// password digest, nonce), after 256 dropped keystream bytes. Enciphers the
// length bytes of input into output, or in place when output is null; the
// same call deciphers. Returns the length, or -1 when the cipher cannot be
// run (e.g. without OpenSSL's legacy provider); the target then holds no
// usable bytes.
int HspCryptField(unsigned char* output, const unsigned char* passwordDigest, unsigned char* input, int length,
                  const char* label, int digestLength, const unsigned char* nonce, int nonceLength);
