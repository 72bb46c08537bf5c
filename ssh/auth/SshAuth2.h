#pragma once
#include <cstddef>
#include <cstdint>

struct SSHVars;
struct KeyRecord;
struct AuthContext;

// SSH protocol 2 user authentication (RFC 4252, keyboard-interactive of
// RFC 4256) on the connection thread, after the first key exchange.

// One method of the session's method table. It is enabled while its
// enabling switch is set and its blocking switch (when it has one) is not;
// disabling it for the rest of the session clears `enabled`.
using AuthMethodOperation = int (*)(SSHVars* ctx, AuthContext* auth);

struct AuthMethod {
    const char* name;
    AuthMethodOperation userauth;  // 1 when it sent a request, 0 when not
    int32_t* enabled;
    int32_t* blocked_by;
};

// One user key offered by the publickey method.
struct UserKeyEntry {
    UserKeyEntry* next;
    UserKeyEntry* prev;
    KeyRecord* key;
    int32_t tried;
    int32_t is_private;  // always 0: the key is loaded again to sign
};

// The state of one authentication run.
struct AuthContext {
    const char* server_user;
    const char* local_user;
    const char* host;
    const char* service;
    AuthMethod* method;
    int success;
    char* authlist;  // the methods that can continue, as the host last sent them
    UserKeyEntry* keys_first;
    UserKeyEntry* keys_last;
    int info_req_seen;
    void* methoddata;
};

// Authentication state that lives with the session: the method table, the
// walk through the preferred list and the attempt counters (never reset).
struct SshAuth2State {
    AuthMethod* methods;
    char* last_list;          // private copy of the list userauth_next_method saw last
    size_t preferred_offset;  // where the rest of the preferred list starts
    AuthMethod* current;
    int32_t password_attempts;
    int32_t kbdint_attempts;
};

// The whole run: returns when the host has accepted a method; every failure
// ends the connection thread through fatal. Saves the fingerprint of a
// first-seen host key first (the key exchange has proved it), and wipes the
// password field, typed answers and the user's key when it ends, whichever way.
void ssh_userauth2(SSHVars* ctx);

// Method operations.
int userauth_try_none(SSHVars* ctx, AuthContext* auth);
int userauth_try_password(SSHVars* ctx, AuthContext* auth);
int userauth_kbdint(SSHVars* ctx, AuthContext* auth);
int userauth_pubkey(SSHVars* ctx, AuthContext* auth);

// Message handlers; arg is the AuthContext.
void input_userauth_error(SSHVars* ctx, int type, uint32_t seq, void* arg);
void input_userauth_success(SSHVars* ctx, int type, uint32_t seq, void* arg);
void input_userauth_failure(SSHVars* ctx, int type, uint32_t seq, void* arg);
void input_userauth_banner(SSHVars* ctx, int type, uint32_t seq, void* arg);
void input_userauth_info_req(SSHVars* ctx, int type, uint32_t seq, void* arg);
void input_userauth_pk_ok(SSHVars* ctx, int type, uint32_t seq, void* arg);

// Chooses and starts the next method; list (owned, may be null for "the
// last one") is the host's list of methods that can continue.
void userauth(SSHVars* ctx, AuthContext* auth, char* list);
AuthMethod* userauth_next_method(SSHVars* ctx, const char* serverList);
AuthMethod* authmethod_lookup(SSHVars* ctx, const char* name);
bool authmethod_is_enabled(const AuthMethod* method);
// The enabled methods in table order, comma-separated (tracked text).
char* userauth_method_list(SSHVars* ctx);
void userauth_methods_setup(SSHVars* ctx);

// Publickey steps.
void userauth_keys_setup(SSHVars* ctx, AuthContext* auth);
void userauth_keys_release(SSHVars* ctx, AuthContext* auth);
int send_pubkey_test(SSHVars* ctx, AuthContext* auth, UserKeyEntry* id);
int sign_and_send_pubkey(SSHVars* ctx, AuthContext* auth, UserKeyEntry* id);
int userauth_key_sign(SSHVars* ctx, UserKeyEntry* id, uint8_t** signature, uint32_t* signatureLength,
                      const uint8_t* data, uint32_t dataLength);

// The end-of-message check of the handlers, naming the line of the call
// (a macro: the compilers we build with do not all have source_location).
void userauth_check_eom_at(SSHVars* ctx, int line);
#define userauth_check_eom(ctx) userauth_check_eom_at((ctx), __LINE__)
