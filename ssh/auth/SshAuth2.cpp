// The run of SSH protocol 2 user authentication, the choice of methods, and
// the "none", password and keyboard-interactive methods with their handlers.
#include "ssh/auth/SshAuth2.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "ssh/SshAlloc.h"
#include "ssh/transport/SshDispatch.h"
#include "ssh/kex/SshHostKeyCheck.h"
#include "ssh/SshLog.h"
#include "ssh/SshMatch.h"
#include "ssh/SshMessageTypes.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/SshPrompt.h"
#include "ssh/SshScoped.h"
#include "ssh/transport/SshSock.h"
#include "ssh/keys/SshUserKey.h"
#include "ssh/SshUtil.h"
#include "ssh/SshVars.h"

namespace {

constexpr char kUserAuthService[] = "ssh-userauth";
constexpr char kConnectionService[] = "ssh-connection";
constexpr char kEomSource[] = "sshconnect2";
constexpr uint8_t kSecretPadding = 64;
// These numbers mean different things in different methods, so userauth clears their handlers
// whenever it picks a method.
constexpr int kMethodMessageFirst = 60;
constexpr int kMethodMessageLast = 79;
constexpr int kAuthMessageFirst = 50;
// Four methods and one zeroed row, whose null name ends the walks over the table.
constexpr int kMethodRows = 5;
constexpr size_t kPasswordPromptSize = 150;

AuthContext* AuthOf(void* arg)
{
    return static_cast<AuthContext*>(arg);
}

// A tracked text taken from a packet, freed when the scope ends.
struct PacketText {
    // Constructing one takes the next string from the incoming packet, so the order of
    // declarations must follow the order of the fields.
    PacketText(SSHVars* ctx, uint32_t* length = nullptr) : block(ctx, packet_take_string(ctx, length)) {}
    const char* text() const { return static_cast<const char*>(block.get()); }
    ScopedTrackedBlock block;
};

// The request of a method starts the same way for every method.
void StartRequest(SSHVars* ctx, const AuthContext* auth, const char* method)
{
    // Leaves the packet open: the caller adds the fields of its own method and sends it.
    packet_start(ctx, SSH2_MSG_USERAUTH_REQUEST);
    packet_add_cstring(ctx, auth->server_user);
    packet_add_cstring(ctx, auth->service);
    packet_add_cstring(ctx, method);
}

// Counts an attempt of a method; false when its attempts are used up.
bool CountAttempt(SSHVars* ctx, int32_t& attempts)
{
    // With a limit of 3, the calls that find 0, 1 and 2 succeed; the fourth finds 3 and fails
    // without counting further.
    if (attempts >= ctx->options.number_of_password_prompts)
        return false;
    ++attempts;
    return true;
}

// Sends a packet that carries a secret, padded so that its length does not
// tell the secret's, and wipes the plain copy the packet layer built it in.
void SendSecretPacket(SSHVars* ctx)
{
    packet_pad_payload(ctx, kSecretPadding);
    packet_send(ctx);
    SshBuffer& built = ctx->packet.outgoing_packet;
    // The length is 0 by now, so the wipe covers the whole allocation instead. A buffer that still
    // holds bytes is left alone.
    if (built.data != nullptr && buffer_len(&built) == 0)
        OPENSSL_cleanse(built.data, built.alloc);
}

// Whatever the run held of the user's secrets goes when it ends, also when
// a fatal error ends it.
class AuthRunGuard {
public:
    AuthRunGuard(SSHVars* ctx, AuthContext* auth) : m_ctx(ctx), m_auth(auth) {}
    ~AuthRunGuard()
    {
        userauth_keys_release(m_ctx, m_auth);
        xfree(m_ctx, m_auth->authlist);
        m_auth->authlist = nullptr;
        prompt_wipe_password(m_ctx);
        release_user_key(m_ctx);
    }
    AuthRunGuard(const AuthRunGuard&) = delete;
    AuthRunGuard& operator=(const AuthRunGuard&) = delete;

private:
    SSHVars* m_ctx;
    AuthContext* m_auth;
};

void RequestUserAuthService(SSHVars* ctx)
{
    packet_start(ctx, SSH2_MSG_SERVICE_REQUEST);
    packet_add_cstring(ctx, kUserAuthService);
    packet_send(ctx);
    debug(ctx, "SSH2_MSG_SERVICE_REQUEST sent");
    packet_flush_all(ctx);
    // The reply is read directly, because the authentication handlers are registered only after
    // this step.
    int type = packet_read(ctx);
    if (type != SSH2_MSG_SERVICE_ACCEPT)
        fatal(ctx, SSH_ERR_PROTOCOL, "Server denied authentication request: %d", type);
    // An accept message without the service name is tolerated and merely logged.
    if (packet_bytes_left(ctx) != 0) {
        PacketText service(ctx);
        debug2(ctx, "service_accept: %s", service.text());
    } else {
        debug2(ctx, "buggy server: service_accept w/o service");
    }
    userauth_check_eom(ctx);
    debug(ctx, "SSH2_MSG_SERVICE_ACCEPT received");
}

}  // namespace

void userauth_check_eom_at(SSHVars* ctx, int line)
{
    packet_check_eom(ctx, kEomSource, line);
}

void ssh_userauth2(SSHVars* ctx)
{
    AuthContext auth{};
    // Declared after auth, so it is destroyed first and its destructor still finds auth alive.
    AuthRunGuard guard(ctx, &auth);
    // The first key exchange has verified the host's signature: a host key
    // seen for the first time is saved now, before anything of the user's goes out.
    host_key_proven(ctx);
    userauth_methods_setup(ctx);
    SSHOptions& options = ctx->options;
    // Either option turns on keyboard-interactive. This has to come before the method list is
    // built below, which reads the flag.
    if (options.challenge_response_authentication)
        options.kbd_interactive_authentication = 1;

    RequestUserAuthService(ctx);
    if (options.preferred_authentications == nullptr)
        options.preferred_authentications = userauth_method_list(ctx);

    userauth_keys_setup(ctx, &auth);
    // This may wait at the client's prompt. The name has to be known before the first request,
    // since StartRequest puts it into every one.
    auth.server_user = ask_client_username(ctx);
    auth.local_user = get_client_username(ctx);
    auth.host = ctx->host_name;
    auth.service = kConnectionService;
    auth.method = authmethod_lookup(ctx, "none");
    // The "none" request normally fails, and that failure brings the server's list of usable
    // methods, from which input_userauth_failure starts the real attempts.
    userauth_try_none(ctx, &auth);

    // Registering after the request was sent loses nothing, because replies are read only in
    // dispatch_loop. Message types without a handler of their own end in input_userauth_error.
    dispatch_setup(ctx, input_userauth_error);
    dispatch_register(ctx, SSH2_MSG_USERAUTH_SUCCESS, input_userauth_success);
    dispatch_register(ctx, SSH2_MSG_USERAUTH_FAILURE, input_userauth_failure);
    dispatch_register(ctx, SSH2_MSG_USERAUTH_BANNER, input_userauth_banner);
    dispatch_loop(ctx, DISPATCH_BLOCK, &auth.success, &auth);
    // A handler that recorded an error ends the loop without success.
    if (!auth.success)
        ssh_abandon_step(ctx, 0);

    // The handlers work on auth, which ends with this function, so messages 50 to 79 must not
    // reach them afterwards.
    dispatch_set_range(ctx, kAuthMessageFirst, kMethodMessageLast, nullptr);
    debug(ctx, "Authentication succeeded (%s).", auth.method != nullptr ? auth.method->name : "none");
}

void userauth_methods_setup(SSHVars* ctx)
{
    // The table is built once per session; building it again would bring back methods that
    // userauth has disabled.
    if (ctx->auth2.methods != nullptr)
        return;
    // Plain calloc, so that the failure has its own text (xcalloc's is generic).
    auto* methods = static_cast<AuthMethod*>(calloc(kMethodRows, sizeof(AuthMethod)));
    if (methods == nullptr)
        fatal(ctx, SSH_ERR_MEMORY, "Unable to allocate authmethods list.");
    AddAllocation(ctx, methods);
    SSHOptions& options = ctx->options;
    // The third value points to the option that turns the method on, the fourth to one that blocks
    // it: while pubkey_authentication is set, keyboard-interactive and password count as disabled.
    // Being pointers, they follow later changes of the options.
    methods[0] = {"publickey", userauth_pubkey, &options.pubkey_authentication, nullptr};
    methods[1] = {"keyboard-interactive", userauth_kbdint, &options.kbd_interactive_authentication,
                  &options.pubkey_authentication};
    methods[2] = {"password", userauth_try_password, &options.password_authentication, &options.pubkey_authentication};
    // Without an enabled flag this row never counts as enabled, so userauth_next_method does not
    // choose it even if a server lists it; ssh_userauth2 looks it up by name.
    methods[3] = {"none", userauth_try_none, nullptr, nullptr};
    ctx->auth2.methods = methods;
}

bool authmethod_is_enabled(const AuthMethod* method)
{
    // A null flag pointer means that the method is never chosen, or that userauth has retired it.
    if (method == nullptr || method->enabled == nullptr || *method->enabled == 0)
        return false;
    return method->blocked_by == nullptr || *method->blocked_by == 0;
}

AuthMethod* authmethod_lookup(SSHVars* ctx, const char* name)
{
    if (name != nullptr) {
        // Disabled methods are found too; callers that care must ask authmethod_is_enabled.
        for (AuthMethod* method = ctx->auth2.methods; method != nullptr && method->name != nullptr; ++method) {
            if (strcmp(name, method->name) == 0)
                return method;
        }
    }
    debug2(ctx, "Unrecognized authentication method name: %s", name != nullptr ? name : "NULL");
    return nullptr;
}

char* userauth_method_list(SSHVars* ctx)
{
    // With public key on, the result is "publickey" alone, as it blocks the others; with it off
    // and both others on, it is "keyboard-interactive,password". Both fit easily. With nothing
    // enabled the text is empty, not null.
    char list[128] = "";
    for (const AuthMethod* method = ctx->auth2.methods; method != nullptr && method->name != nullptr; ++method) {
        if (!authmethod_is_enabled(method))
            continue;
        if (list[0] != '\0')
            ssh_strlcat(list, ",", sizeof list);
        ssh_strlcat(list, method->name, sizeof list);
    }
    return xstrdup(ctx, list);
}

AuthMethod* userauth_next_method(SSHVars* ctx, const char* serverList)
{
    SshAuth2State& state = ctx->auth2;
    const char* preferred = ctx->options.preferred_authentications != nullptr ? ctx->options.preferred_authentications : "";
    // A missing or empty server list falls back to the preferred list, so the preferences are then
    // matched against themselves.
    const char* list = serverList != nullptr && serverList[0] != '\0' ? serverList : preferred;

    if (state.last_list != nullptr && strcmp(list, state.last_list) == 0) {
        // While the server repeats its list, the current method is tried again until it gives up,
        // which is what allows several password attempts. Once it is disabled, the search below
        // goes on from the saved offset.
        if (authmethod_is_enabled(state.current))
            return state.current;
    } else {
        debug3(ctx, "start over, passed a different list %s", list);
        xfree(ctx, state.last_list);
        state.last_list = xstrdup(ctx, list);
        // A different list, for instance after a partial success, makes earlier choices void, so
        // the search starts again at the first preference.
        state.preferred_offset = 0;
        debug3(ctx, "preferred %s", preferred);
        state.current = nullptr;
    }
    for (;;) {
        size_t next = 0;
        ScopedTrackedBlock name(ctx, first_common_name(ctx, preferred + state.preferred_offset, list, &next));
        // The offset outlives the call, so the next search with the same list resumes behind this
        // name instead of finding it again.
        state.preferred_offset += next;
        if (name.get() == nullptr) {
            debug(ctx, "No more authentication methods to try.");
            return nullptr;
        }
        const char* text = static_cast<const char*>(name.get());
        debug3(ctx, "authmethod_lookup %s", text);
        debug3(ctx, "remaining preferred: %s", preferred + state.preferred_offset);
        AuthMethod* method = authmethod_lookup(ctx, text);
        // Unknown and disabled names are passed over, and the loop takes the next common name.
        if (method != nullptr && authmethod_is_enabled(method)) {
            debug3(ctx, "authmethod_is_enabled %s", text);
            debug(ctx, "Next authentication method: %s", text);
            return method;
        }
    }
}

// Picks methods until one has sent a request, then returns to the dispatch loop for the reply. A
// non-null list becomes the property of auth; a null one keeps the list from before.
void userauth(SSHVars* ctx, AuthContext* auth, char* list)
{
    xfree(ctx, auth->methoddata);
    auth->methoddata = nullptr;
    if (list != nullptr) {
        xfree(ctx, auth->authlist);
        auth->authlist = list;
    }
    for (;;) {
        AuthMethod* method = userauth_next_method(ctx, auth->authlist);
        if (method == nullptr) {
            // When nothing is left, the option decides which credential the error text blames.
            if (ctx->options.pubkey_authentication)
                fatal(ctx, SSH_ERR_AUTH, "Public key is not valid for \"%s\".", auth->server_user);
            fatal(ctx, SSH_ERR_AUTH, "Username or password is incorrect.");
        }
        auth->method = method;
        // Remembered so that a failure with the same list leads userauth_next_method back to this
        // method.
        ctx->auth2.current = method;
        // This has to precede the method's own call, which may register a handler in this range,
        // as userauth_kbdint does.
        dispatch_set_range(ctx, kMethodMessageFirst, kMethodMessageLast, nullptr);
        if (method->userauth(ctx, auth) != 0) {
            debug2(ctx, "we sent a %s packet, wait for reply", method->name);
            return;
        }
        debug2(ctx, "we did not send a packet, disable method");
        // Only the table's pointer is cleared, which retires the method for later searches too.
        // The option keeps its value, which the choice of error text above still reads.
        method->enabled = nullptr;
    }
}

int userauth_try_none(SSHVars* ctx, AuthContext* auth)
{
    StartRequest(ctx, auth, "none");
    packet_send(ctx);
    return 1;
}

int userauth_try_password(SSHVars* ctx, AuthContext* auth)
{
    int32_t& attempts = ctx->auth2.password_attempts;
    // Returning 0 makes userauth disable this method and go on to the next.
    if (!CountAttempt(ctx, attempts))
        return 0;
    if (attempts > 1)
        error(ctx, 0, "Permission denied, please try again.");
    // The prompt is cut to 150 bytes with its NUL.
    char prompt[200];
    // The longest text is 30 + 1 + 128 + 13 = 172 characters, so it fits the array with its NUL
    // before the cut to 149 characters.
    snprintf(prompt, sizeof prompt, "%.30s@%.128s's password: ", auth->server_user, auth->host);
    prompt[kPasswordPromptSize - 1] = '\0';
    char* answer = ask_client_password(ctx, prompt);
    // The length is measured now, while the answer is intact, so that the scope's end wipes the
    // characters before freeing them, also when sending fails.
    ScopedTrackedBlock password(ctx, answer, strlen(answer));
    // The preset password serves one request; later attempts ask the client.
    prompt_wipe_password(ctx);

    StartRequest(ctx, auth, "password");
    // A zero here marks a plain password request, not a password change.
    packet_add_char(ctx, 0);
    packet_add_cstring(ctx, answer);
    SendSecretPacket(ctx);
    return 1;
}

int userauth_kbdint(SSHVars* ctx, AuthContext* auth)
{
    int32_t& attempts = ctx->auth2.kbdint_attempts;
    if (!CountAttempt(ctx, attempts))
        return 0;
    // A second attempt without any info request in between means that the server refused the
    // method without asking anything, so repeating it is pointless.
    if (attempts > 1 && !auth->info_req_seen) {
        debug3(ctx, "userauth_kbdint: disable: no info_req_seen");
        dispatch_register(ctx, SSH2_MSG_USERAUTH_INFO_REQUEST, nullptr);
        return 0;
    }
    debug2(ctx, "userauth_kbdint");
    StartRequest(ctx, auth, "keyboard-interactive");
    // The empty language tag, followed by the list of devices; an empty list leaves the choice to
    // the server.
    packet_add_cstring(ctx, "");
    const char* devices = ctx->options.kbd_interactive_devices;
    packet_add_cstring(ctx, devices != nullptr ? devices : "");
    packet_send(ctx);
    // The handler is needed from the next packet on, and userauth clears it again before another
    // method or attempt runs.
    dispatch_register(ctx, SSH2_MSG_USERAUTH_INFO_REQUEST, input_userauth_info_req);
    return 1;
}

// Answers one round of questions. The server may send several rounds within one attempt, and they
// do not count against the attempt limit, which userauth_kbdint alone advances.
void input_userauth_info_req(SSHVars* ctx, int, uint32_t, void* arg)
{
    AuthContext* auth = AuthOf(arg);
    debug2(ctx, "input_userauth_info_req");
    auth->info_req_seen = 1;
    {
        // The language tag is unused but must be taken, or the prompt count would be read from the
        // wrong place.
        PacketText name(ctx);
        PacketText instruction(ctx);
        PacketText language(ctx);
        if (name.text()[0] != '\0')
            debug(ctx, "%s", name.text());
        if (instruction.text()[0] != '\0')
            debug(ctx, "%s", instruction.text());
    }
    uint32_t prompts = packet_take_int(ctx);
    // The response is built while the request is still being read, one answer per prompt in the
    // same order. With 0 prompts the client is asked nothing, but a response with a count of 0
    // still goes out.
    packet_start(ctx, SSH2_MSG_USERAUTH_INFO_RESPONSE);
    packet_add_int(ctx, prompts);
    debug2(ctx, "input_userauth_info_req: num_prompts %d", static_cast<int>(prompts));
    for (uint32_t i = 0; i < prompts; ++i) {
        PacketText prompt(ctx);
        packet_take_char(ctx);  // the echo flag: every answer is collected like a password
        char* answer = ask_client_password(ctx, prompt.text());
        ScopedTrackedBlock wiped(ctx, answer, strlen(answer));
        packet_add_cstring(ctx, answer);
    }
    // The whole request must have been consumed before the answers are sent.
    userauth_check_eom(ctx);
    SendSecretPacket(ctx);
}

void input_userauth_banner(SSHVars* ctx, int, uint32_t, void*)
{
    debug3(ctx, "input_userauth_banner");
    uint32_t length = 0;
    PacketText message(ctx, &length);
    PacketText language(ctx);
    userauth_check_eom(ctx);
    // The banner goes to the client's screen stream, and only at log level info or above; at lower
    // levels it is read and dropped.
    if (ctx->options.log_level >= SSH_LOG_INFO && length != 0)
        SSHSOCK_send(ctx, ctx->socks[SSH_STREAM_STDOUT], message.text(), static_cast<int>(length));
}

void input_userauth_failure(SSHVars* ctx, int, uint32_t, void* arg)
{
    AuthContext* auth = AuthOf(arg);
    ScopedTrackedBlock list(ctx, packet_take_string(ctx, nullptr));
    // A nonzero flag means that the server accepted the last method but wants another one as well.
    int partial = packet_take_char(ctx);
    userauth_check_eom(ctx);
    if (partial != 0)
        debug(ctx, "Authenticated with partial success.");
    debug(ctx, "Authentications that can continue: %s", static_cast<const char*>(list.get()));
    // Ownership passes to auth here; until this point a fatal error would free the list through
    // its scope.
    userauth(ctx, auth, static_cast<char*>(list.release()));
}

void input_userauth_success(SSHVars* ctx, int, uint32_t, void* arg)
{
    AuthContext* auth = AuthOf(arg);
    userauth_check_eom(ctx);
    xfree(ctx, auth->authlist);
    // Cleared because AuthRunGuard frees the list again when ssh_userauth2 ends.
    auth->authlist = nullptr;
    xfree(ctx, auth->methoddata);
    auth->methoddata = nullptr;
    // This is the flag that dispatch_loop watches, so setting it ends the loop in ssh_userauth2.
    auth->success = 1;
}

void input_userauth_error(SSHVars* ctx, int type, uint32_t, void*)
{
    fatal(ctx, SSH_ERR_PROTOCOL, "input_userauth_error: bad message during authentication: type %d", type);
}
