#pragma once

struct SSHVars;
struct KeyRecord;

// The user's private key from the key text of the client's request. The
// first call parses it with the preset password as pass phrase and, when
// that fails, asks "%s's private key password: " once; a key that still
// does not open records error 102. A loaded key becomes the session's one
// identity ("user supplied") and its text is wiped. The result is a new
// copy of the private key (the caller frees it), or null when the client
// sent no key or it did not open.
KeyRecord* load_user_key(SSHVars* ctx);

// Wipes and frees the key text, the user key and the identity keys: what
// authentication needed of the user's key is gone afterwards.
void release_user_key(SSHVars* ctx);
