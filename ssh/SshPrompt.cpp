#include "ssh/SshPrompt.h"

#include <chrono>
#include <cstring>

#include <openssl/crypto.h>

#include "ssh/SshAlloc.h"
#include "ssh/SshLog.h"
#include "ssh/SshSessionHost.h"
#include "ssh/transport/SshSock.h"
#include "ssh/SshVars.h"

namespace {

constexpr char kUserNamePrompt[] = "login as: ";
constexpr uint8_t kBell = 7;
constexpr uint8_t kBackspace = 8;
constexpr uint8_t kDelete = 127;
constexpr uint8_t kFirstPrintable = 32;
constexpr int kNextStepWaitMs = 10000;
constexpr int kNextStepPollMs = 5;

bool Stopping(const SSHVars* ctx)
{
    return ctx->stop_requested != 0 || (ctx->host != nullptr && ctx->host->ApplicationStopping());
}

bool Ended(const SSHVars* ctx)
{
    return ctx->state >= SSH_STATE_DISCONNECTED;
}

void SendToStream(SSHVars* ctx, SshStreamIndex stream, const void* bytes, size_t n)
{
    if (n != 0)
        SSHSOCK_send(ctx, ctx->socks[stream], bytes, static_cast<int>(n));
}

// Hands the field to the proxy thread's line editing, then shows the prompt.
// The field is open before its text leaves: a client may answer the moment
// it sees the prompt, and keys that came while no prompt was open would go
// to the host's input (or be dropped here) instead of into the field.
void OpenPrompt(SSHVars* ctx, const char* text, int uiState, char* field, size_t size)
{
    OPENSSL_cleanse(field, size);
    drop_client_input(ctx);
    ctx->ui_state = uiState;
    SendToStream(ctx, SSH_STREAM_STDERR, text, strlen(text));
}

// Waits until the proxy thread has ended the line; a stop or an ended
// session abandons the connection thread, so no half-typed answer is used,
// and closes the prompt, so that no later keystroke lands in the field.
void WaitForLine(SSHVars* ctx, int uiState)
{
    for (;;) {
        uint64_t mark = ctx->wake.Mark();
        if (Stopping(ctx) || Ended(ctx) || ctx->ui_state != uiState)
            break;
        ctx->wake.WaitSince(mark, kSshPromptPollMs);
    }
    if (Stopping(ctx) || Ended(ctx)) {
        int32_t open = uiState;
        ctx->ui_state.compare_exchange_strong(open, UI_STATE_NONE);
        ssh_abandon_step(ctx, 0);
    }
}

// Asks until a non-empty line comes; the answer leaves the field at once.
char* AskSecret(SSHVars* ctx, const char* prompt)
{
    for (;;) {
        if (ctx->ui_state >= UI_STATE_ERROR_SHOWN)
            ssh_abandon_step(ctx, 0);
        debug(ctx, "Asking client for the password");
        OpenPrompt(ctx, prompt, UI_STATE_PASSWORD, ctx->password, sizeof ctx->password);
        WaitForLine(ctx, UI_STATE_PASSWORD);
        if (ctx->password[0] != '\0') {
            char* answer = xstrdup(ctx, ctx->password);
            prompt_wipe_password(ctx);
            return answer;
        }
    }
}

// Echo bytes of one call, sent to the stdout stream in pieces. A stream
// that cannot take them ends the session, but not the caller's step: the
// proxy thread calls this outside the SSH client's step boundary.
class EchoBuffer {
public:
    explicit EchoBuffer(SSHVars* ctx) : m_ctx(ctx) {}
    EchoBuffer(const EchoBuffer&) = delete;
    EchoBuffer& operator=(const EchoBuffer&) = delete;

    void Add(const char* bytes, size_t n)
    {
        if (m_length + n > sizeof m_bytes)
            Flush();
        memcpy(m_bytes + m_length, bytes, n);
        m_length += n;
    }
    void Add(char byte) { Add(&byte, 1); }
    void Flush()
    {
        ssh_run_guarded([&] { SendToStream(m_ctx, SSH_STREAM_STDOUT, m_bytes, m_length); });
        m_length = 0;
    }

private:
    SSHVars* m_ctx;
    char m_bytes[256];
    size_t m_length = 0;
};

struct LineResult {
    uint32_t used;
    bool ended;
};

// Edits the field with bytes up to the end of the line.
LineResult EditLine(char* field, bool secret, const uint8_t* bytes, uint32_t n, EchoBuffer& echo)
{
    size_t length = strlen(field);
    for (uint32_t used = 0; used < n;) {
        uint8_t byte = bytes[used++];
        if (byte == '\r' || byte == '\n') {
            if (length == 0) {
                echo.Add(static_cast<char>(kBell));
                continue;
            }
            echo.Add("\r\n", 2);
            return {used, true};
        }
        if (byte == kBackspace || byte == kDelete) {
            if (length != 0) {
                field[--length] = '\0';
                echo.Add("\b \b", 3);
            }
            continue;
        }
        if (byte < kFirstPrintable)
            continue;
        // Past the limit a character is dropped: it must never reach the host.
        if (length >= static_cast<size_t>(kSshPromptFieldLimit)) {
            echo.Add(static_cast<char>(kBell));
            continue;
        }
        field[length++] = static_cast<char>(byte);
        field[length] = '\0';
        echo.Add(secret ? '*' : static_cast<char>(byte));
    }
    return {n, false};
}

uint32_t OutgoingLength(SSHVars* ctx)
{
    SshStream& out = ctx->streams[SSH_STREAM_CONNECTION_OUT];
    SshStreamGuard guard(out.lock);
    return buffer_len(&out.buffer);
}

// Keystrokes remain after a line: waits, bounded, until the connection
// thread has taken its next step (written for the host, opened the next
// prompt, or ended), so that the rest goes where that step wants it.
void WaitForNextStep(SSHVars* ctx, bool secret)
{
    const char* field = secret ? "password" : "username";
    debug3(ctx, "Waiting for next packet after processing %s.", field);
    uint32_t outgoing = OutgoingLength(ctx);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNextStepWaitMs);
    for (;;) {
        uint64_t mark = ctx->wake.Mark();
        if (ctx->ui_state != UI_STATE_NONE || Ended(ctx) || Stopping(ctx) || OutgoingLength(ctx) != outgoing ||
            std::chrono::steady_clock::now() >= deadline)
            break;
        ctx->wake.WaitSince(mark, kNextStepPollMs);
    }
    debug3(ctx, "Got next packet after processing %s.", field);
}

}  // namespace

const char* ask_client_username(SSHVars* ctx)
{
    if (ctx->user_name[0] != '\0') {
        debug(ctx, "Client username: %s", ctx->user_name);
        return ctx->user_name;
    }
    if (ctx->ui_state >= UI_STATE_ERROR_SHOWN)
        return ctx->user_name;
    debug(ctx, "Asking client for the username");
    OpenPrompt(ctx, kUserNamePrompt, UI_STATE_USERNAME, ctx->user_name, sizeof ctx->user_name);
    WaitForLine(ctx, UI_STATE_USERNAME);
    verbose(ctx, "Client username: %s", ctx->user_name);
    return ctx->user_name;
}

const char* get_client_username(SSHVars* ctx)
{
    return ask_client_username(ctx);
}

char* ask_client_password(SSHVars* ctx, const char* prompt)
{
    if (ctx->password[0] != '\0')
        return xstrdup(ctx, ctx->password);
    return AskSecret(ctx, prompt);
}

char* prompt_client_secret(SSHVars* ctx, const char* prompt)
{
    return AskSecret(ctx, prompt);
}

void prompt_wipe_password(SSHVars* ctx)
{
    OPENSSL_cleanse(ctx->password, sizeof ctx->password);
}

void drop_client_input(SSHVars* ctx)
{
    SshStream& in = ctx->streams[SSH_STREAM_STDIN];
    SshStreamGuard guard(in.lock);
    buffer_reset(&in.buffer);
}

uint32_t prompt_edit_input(SSHVars* ctx, const uint8_t* bytes, uint32_t n)
{
    EchoBuffer echo(ctx);
    uint32_t used = 0;
    while (used < n) {
        int uiState = ctx->ui_state;
        if (uiState != UI_STATE_USERNAME && uiState != UI_STATE_PASSWORD)
            break;
        bool secret = uiState == UI_STATE_PASSWORD;
        char* field = secret ? ctx->password : ctx->user_name;
        LineResult line = EditLine(field, secret, bytes + used, n - used, echo);
        used += line.used;
        echo.Flush();
        if (!line.ended) {
            if (ctx->host != nullptr)
                ctx->host->QueueSessionState(kSshQueueHostUiPending);
            break;
        }
        // The field belongs to the connection thread from here on.
        ctx->ui_state = UI_STATE_NONE;
        ctx->wake.Notify();
        if (used < n)
            WaitForNextStep(ctx, secret);
    }
    return used;
}
