#include "ssh/SSHControl.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/Sleep.h"
#include "platform/SystemThread.h"
#include "ssh/proto1/Ssh1Kex.h"
#include "ssh/proto1/SshAuth1.h"
#include "ssh/auth/SshAuth2.h"
#include "ssh/session/SshClientLoop.h"
#include "ssh/SshCompat.h"
#include "ssh/SshContext.h"
#include "ssh/session/SshErrorScreen.h"
#include "ssh/kex/SshKex.h"
#include "ssh/SshLog.h"
#include "ssh/transport/SshPacket.h"
#include "ssh/SshPrompt.h"
#include "ssh/SshSessionHost.h"
#include "ssh/session/SshSessionOpen.h"
#include "ssh/SshUtil.h"
#include "ssh/SshVars.h"

namespace {

constexpr char kVersionPrefix[] = "SSH-";
constexpr size_t kVersionPrefixLength = sizeof kVersionPrefix - 1;
constexpr char kVersionLineTooLong[] = "Remote protocol version identification has no line end within %u bytes.";
constexpr char kLineTooLong[] =
    "The host sent a line with no line end within %u bytes before its protocol version identification.";
constexpr char kTooMuchBeforeVersion[] =
    "The host sent more than %u bytes before its protocol version identification.";
constexpr char kClosedDuringSetup[] = "Connection closed by remote host during the SSH set-up.";

bool Ended(const SSHVars* vars)
{
    return vars->state >= SSH_STATE_DISCONNECTED;
}

// Raises the state to at least 4: an error already recorded stays.
void RaiseToDisconnected(SSHVars* vars)
{
    int32_t current = vars->state.load();
    while (current < SSH_STATE_DISCONNECTED && !vars->state.compare_exchange_weak(current, SSH_STATE_DISCONNECTED)) {
    }
    vars->wake.Notify();
}

// Asks the connection thread to end, and ends its current wait.
void RequestStop(SSHVars* vars)
{
    vars->stop_requested = 1;
    vars->wake.Notify();
}

// Moves the state from `from` to `to` unless something (an error, an end)
// changed it meanwhile.
void AdvanceState(SSHVars* vars, int32_t from, int32_t to)
{
    vars->state.compare_exchange_strong(from, to);
}

// The key exchange's start of a re-key, in the interactive loop's form.
void StartRekey(SSHVars* ctx, void*)
{
    kex_request_rekey(ctx);
}

}  // namespace

SSHControl::SSHControl(ISshSessionHost* host)
{
    m_vars = new (std::nothrow) SSHVars();
    if (m_vars == nullptr)
        return;
    const unsigned char* key = host->KeyBytes();
    uint32_t keyLength = key != nullptr ? host->KeyLength() : 0;
    bool made = ssh_run_guarded([&] {
        ssh_context_init(m_vars, host, this, host->SessionName(), host->UserName(), host->Password(), key,
                         keyLength, host->TerminalType(), host->TerminalRows(), host->TerminalColumns());
        packet_set_connection(m_vars);
    });
    // A context that ran out of memory on the way is a failed session.
    if (!made && m_vars->state < SSH_STATE_DISCONNECTED)
        m_vars->state = SSH_ERR_MEMORY;
}

SSHControl::~SSHControl()
{
    if (m_vars == nullptr)
        return;
    if (isAlive()) {
        RaiseToDisconnected(m_vars);
        RequestStop(m_vars);
        // Every wait of the connection thread polls the stop flag and the
        // state, so the join ends; the object must not go while it runs.
        auto start = std::chrono::steady_clock::now();
        bool warned = false;
        while (isAlive()) {
            SleepMilliseconds(kJoinPollMs);
            if (!warned && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kJoinWarnMs)) {
                warned = true;
                error(m_vars, 0, "SSH thread 0x%08X has not ended after %d seconds",
                      static_cast<unsigned>(m_vars->thread_id.load()), kJoinWarnMs / 1000);
            }
        }
    }
    // No more proxy log lines and no calls into the session from here on.
    m_vars->host = nullptr;
    m_vars->control = nullptr;
    ssh_run_guarded([&] { packet_teardown(m_vars); });
    ssh_context_free(m_vars);
    delete m_vars;
    m_vars = nullptr;
}

int SSHControl::GetState() const
{
    return m_vars != nullptr ? m_vars->state.load() : SSH_ERR_MEMORY;
}

int SSHControl::GetUIState() const
{
    return m_vars != nullptr ? m_vars->ui_state.load() : UI_STATE_NONE;
}

int SSHControl::ProcessHostData(const void* bytes, int n)
{
    if (m_vars == nullptr)
        return 0;
    if (n > 0) {
        SshStream& in = m_vars->streams[SSH_STREAM_CONNECTION_IN];
        bool added = ssh_run_guarded([&] {
            SshStreamGuard guard(in.lock);
            if (in.buffer.alloc != 0)
                buffer_add(m_vars, &in.buffer, bytes, static_cast<uint32_t>(n));
        });
        if (!added)
            RaiseToDisconnected(m_vars);
        m_vars->wake.Notify();
    }
    Step();
    return n;
}

int SSHControl::GetHostData(void* buffer, int max)
{
    if (m_vars == nullptr)
        return 0;
    Step();
    return TakeHostData(buffer, max);
}

int SSHControl::TakeHostData(void* buffer, int max)
{
    if (m_vars == nullptr)
        return 0;
    SshStream& out = m_vars->streams[SSH_STREAM_CONNECTION_OUT];
    SshStreamGuard guard(out.lock);
    uint32_t waiting = out.buffer.alloc != 0 ? buffer_len(&out.buffer) : 0;
    if (buffer == nullptr)
        return static_cast<int>(waiting);
    uint32_t room = max > 0 ? static_cast<uint32_t>(max) : 0;
    uint32_t taken = waiting < room ? waiting : room;
    if (taken != 0) {
        memcpy(buffer, buffer_data(&out.buffer), taken);
        out.buffer.offset += taken;
    }
    return static_cast<int>(taken);
}

uint32_t SSHControl::StreamLength(int stream)
{
    SshStream& s = m_vars->streams[stream];
    SshStreamGuard guard(s.lock);
    return s.buffer.alloc != 0 ? buffer_len(&s.buffer) : 0;
}

bool SSHControl::StreamHasBytes(int stream)
{
    return StreamLength(stream) > 0;
}

uint32_t SSHControl::LoopInputLength() const
{
    const SshClientLoopState& loop = m_vars->client_loop;
    if (!loop.ready)
        return 0;
    uint32_t held = loop.stdin_buffer.alloc != 0 ? buffer_len(&loop.stdin_buffer) : 0;
    const SshChannelTable& table = m_vars->channels;
    for (uint32_t i = 0; i < table.channels_alloc; ++i) {
        const ChannelEntry* c = table.channels[i];
        if (c != nullptr && c->input.alloc != 0)
            held += buffer_len(&c->input);
    }
    return held;
}

uint32_t SSHControl::HostInputWaiting()
{
    if (m_vars == nullptr)
        return 0;
    uint32_t waiting = StreamLength(SSH_STREAM_STDIN);
    // The loop's buffers belong to the connection thread while it runs.
    if (m_vars->thread_running == 0)
        waiting += LoopInputLength();
    return waiting;
}

bool SSHControl::HostInputFull()
{
    if (m_vars == nullptr || Ended(m_vars))
        return false;
    // A prompt takes the client's keys itself; its answer must get through.
    int uiState = m_vars->ui_state;
    if (uiState == UI_STATE_USERNAME || uiState == UI_STATE_PASSWORD)
        return false;
    return HostInputWaiting() >= kHostInputLimit;
}

bool SSHControl::HasClientData()
{
    if (m_vars == nullptr)
        return false;
    Step();
    return ClientDataWaiting();
}

bool SSHControl::ClientDataWaiting()
{
    if (m_vars == nullptr)
        return false;
    if (StreamHasBytes(SSH_STREAM_STDOUT) || StreamHasBytes(SSH_STREAM_STDERR))
        return true;
    // Only until its end has been shown: a caller that drains while this is
    // true must come to an end.
    return Ended(m_vars) && m_vars->ui_state <= UI_STATE_PASSWORD;
}

uint32_t SSHControl::TakeStream(int stream, uint8_t* out, uint32_t room)
{
    SshStream& s = m_vars->streams[stream];
    SshStreamGuard guard(s.lock);
    if (s.buffer.alloc == 0 || room == 0)
        return 0;
    uint32_t available = buffer_len(&s.buffer);
    uint32_t taken = available < room ? available : room;
    if (taken != 0) {
        memcpy(out, buffer_data(&s.buffer), taken);
        s.buffer.offset += taken;
    }
    return taken;
}

uint32_t SSHControl::EndOfSession(uint8_t* out, uint32_t room)
{
    if (!Ended(m_vars) || m_vars->ui_state > UI_STATE_PASSWORD)
        return 0;
    // The screen goes out whole, after every byte the streams still hold.
    if (StreamHasBytes(SSH_STREAM_STDOUT) || StreamHasBytes(SSH_STREAM_STDERR) ||
        room < static_cast<uint32_t>(kScreenRoom))
        return 0;
    return end_of_session_step(m_vars, out, room);
}

int SSHControl::read(void* buffer, int max, bool* endOfFile)
{
    if (endOfFile != nullptr)
        *endOfFile = false;
    if (m_vars == nullptr || buffer == nullptr || max < 0)
        return 0;
    Step();
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint32_t room = static_cast<uint32_t>(max);
    uint32_t used = TakeStream(SSH_STREAM_STDOUT, out, room);
    used += TakeStream(SSH_STREAM_STDERR, out + used, room - used);
    used += EndOfSession(out + used, room - used);
    if (endOfFile != nullptr)
        *endOfFile = Ended(m_vars) && m_vars->ui_state == UI_STATE_DONE;
    return static_cast<int>(used);
}

int SSHControl::write(const void* bytes, int n)
{
    if (m_vars == nullptr || bytes == nullptr || n <= 0)
        return n;
    int uiState = m_vars->ui_state;
    if (uiState == UI_STATE_ERROR_SHOWN || uiState == UI_STATE_DONE) {
        m_vars->ui_state = UI_STATE_DONE;
        if (m_vars->host != nullptr)
            m_vars->host->QueueSessionState(kSshQueueHostDead);
        return n;
    }
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    uint32_t used = 0;
    if (uiState == UI_STATE_USERNAME || uiState == UI_STATE_PASSWORD)
        used = prompt_edit_input(m_vars, data, static_cast<uint32_t>(n));
    if (used >= static_cast<uint32_t>(n))
        return n;
    SshStream& in = m_vars->streams[SSH_STREAM_STDIN];
    bool added = ssh_run_guarded([&] {
        SshStreamGuard guard(in.lock);
        if (in.buffer.alloc != 0)
            buffer_add(m_vars, &in.buffer, data + used, static_cast<uint32_t>(n) - used);
    });
    if (!added)
        RaiseToDisconnected(m_vars);
    m_vars->wake.Notify();
    Step();
    return n;
}

void SSHControl::Expire(const char* text)
{
    if (m_vars == nullptr || Ended(m_vars))
        return;
    error(m_vars, SSH_ERR_PROTOCOL, "%s", text);
    RequestStop(m_vars);
}

void SSHControl::HostClosed()
{
    if (m_vars == nullptr || m_hostClosed)
        return;
    m_endedLocally = EndedLocally();
    m_hostClosed = true;
    // A set-up that the host cut short is a failure the client must see.
    if (m_vars->state < SSH_STATE_CONNECTED)
        error(m_vars, SSH_ERR_PROTOCOL, kClosedDuringSetup);
    RaiseToDisconnected(m_vars);
    RequestStop(m_vars);
}

bool SSHControl::EndedLocally() const
{
    if (m_vars == nullptr)
        return false;
    if (m_hostClosed)
        return m_endedLocally;
    return Ended(m_vars) && (m_vars->state >= SSH_ERR_NONE || m_vars->ended_locally != 0);
}

void SSHControl::MarkDisconnected()
{
    debug3(m_vars, "SSH_STATE_DISCONNECTED");
    AdvanceState(m_vars, SSH_STATE_CONNECTED, SSH_STATE_DISCONNECTED);
}

void SSHControl::Stop()
{
    if (m_vars != nullptr)
        RequestStop(m_vars);
}

int SSHControl::StartThread()
{
    // The thread owns state 2 from its first instruction on, and the
    // session's buffers are its own until it clears thread_running.
    m_vars->state = SSH_STATE_CONNECTING;
    m_vars->thread_running = 1;
    if (Start("SSH Connection"))
        return SSH_STATE_CONNECTING;
    m_vars->thread_running = 0;
    return SSH_ERR_THREAD;
}

void SSHControl::Step()
{
    if (m_vars == nullptr)
        return;
    ssh_run_guarded([&] {
        int32_t state = m_vars->state;
        if (state == SSH_STATE_VERSION) {
            int next = ExchangeVersion();
            AdvanceState(m_vars, SSH_STATE_VERSION, next);
            state = m_vars->state;
        }
        if (state == SSH_STATE_VERSION_DONE) {
            // The identification line is already in connection_out; the
            // thread's first packet follows it.
            int next = StartThread();
            if (next != SSH_STATE_CONNECTING)
                m_vars->state = next;
            return;
        }
        if (state == SSH_STATE_CONNECTED) {
            // The connection thread's own pass comes first: the loop has one
            // runner at a time.
            if (m_vars->thread_running != 0)
                return;
            if (client_session_loop(m_vars) == 0)
                MarkDisconnected();
            return;
        }
        if (state > SSH_STATE_DISCONNECTED && state < SSH_ERR_NONE)
            m_vars->state = SSH_ERR_PROTOCOL;
    });
}

int SSHControl::ExchangeVersion()
{
    SSHVars* vars = m_vars;
    {
        SshStream& in = vars->streams[SSH_STREAM_CONNECTION_IN];
        SshStreamGuard guard(in.lock);
        for (;;) {
            uint32_t length = in.buffer.alloc != 0 ? buffer_len(&in.buffer) : 0;
            const uint8_t* data = length != 0 ? buffer_data(&in.buffer) : nullptr;
            uint32_t window = length < kMaxVersionLine ? length : kMaxVersionLine;
            const void* lineFeed = window != 0 ? memchr(data, '\n', window) : nullptr;
            if (lineFeed == nullptr) {
                if (length < kMaxVersionLine)
                    return SSH_STATE_VERSION;
                bool identification = memcmp(data, kVersionPrefix, kVersionPrefixLength) == 0;
                error(vars, SSH_ERR_PROTOCOL, identification ? kVersionLineTooLong : kLineTooLong, kMaxVersionLine);
                return SSH_ERR_PROTOCOL;
            }
            uint32_t lineLength = static_cast<uint32_t>(static_cast<const uint8_t*>(lineFeed) - data) + 1;
            bool identification =
                lineLength > kVersionPrefixLength && memcmp(data, kVersionPrefix, kVersionPrefixLength) == 0;
            if (identification) {
                // The bytes behind the line (the host's first packet) stay
                // in connection_in for the packet layer.
                // The line feed, and the CR that SSH-2 hosts send before it.
                uint32_t textLength = lineLength - 1;
                if (textLength > 0 && data[textLength - 1] == '\r')
                    --textLength;
                memcpy(vars->server_version, data, textLength);
                vars->server_version[textLength] = '\0';
                in.buffer.offset += lineLength;
                break;
            }
            // Lines before the identification line are allowed, within a bound.
            m_skippedBytes += lineLength;
            in.buffer.offset += lineLength;
            if (m_skippedBytes > kMaxSkippedBytes) {
                error(vars, SSH_ERR_PROTOCOL, kTooMuchBeforeVersion, kMaxSkippedBytes);
                return SSH_ERR_PROTOCOL;
            }
        }
    }

    int remoteMajor = 0;
    int remoteMinor = 0;
    char remoteVersion[kSshVersionSize] = {};
    if (sscanf(vars->server_version, "SSH-%d.%d-%255[^\n]", &remoteMajor, &remoteMinor, remoteVersion) != 3)
        fatal(vars, SSH_ERR_PROTOCOL, "Bad remote protocol version identification: '%.100s'", vars->server_version);
    cut_at_newline(remoteVersion);
    debug(vars, "Remote protocol version %d.%d, remote software version %.100s", remoteMajor, remoteMinor,
          remoteVersion);
    compat_lookup_version(vars, remoteVersion);

    int mask = vars->options.protocol;
    bool protocol1 = (mask & SSH_PROTO_1) != 0;
    bool protocol1Preferred = (mask & SSH_PROTO_1_PREFERRED) != 0;
    bool protocol2 = (mask & SSH_PROTO_2) != 0;
    bool useProtocol2 = false;
    int localMinor = 5;
    if (remoteMajor == 1 && remoteMinor == 99 && protocol2 && !protocol1Preferred) {
        useProtocol2 = true;
    } else if (remoteMajor == 1 && protocol1) {
        if (remoteMinor < 3)
            fatal(vars, SSH_ERR_PROTOCOL, "Remote machine has too old SSH software version.");
        if (remoteMinor == 3 || remoteMinor == 4) {
            set_proto13_mode(vars);
            localMinor = 3;
        }
    } else if (remoteMajor == 2 && protocol2) {
        useProtocol2 = true;
    } else {
        error(vars, SSH_ERR_VERSION, "Protocol major versions differ: %d vs. %d", protocol2 ? 2 : 1, remoteMajor);
        return SSH_ERR_VERSION;
    }
    if (useProtocol2)
        set_proto20_mode(vars);

    char line[kSshVersionSize];
    snprintf(line, sizeof line, "SSH-%d.%d-%.100s\n", useProtocol2 ? 2 : 1, useProtocol2 ? 0 : localMinor,
             kSoftwareVersion);
    ssh_copy_text(vars->client_version, sizeof vars->client_version, line);
    cut_at_newline(vars->server_version);
    cut_at_newline(vars->client_version);
    debug(vars, "Local version string %.100s", vars->client_version);

    SshStream& out = vars->streams[SSH_STREAM_CONNECTION_OUT];
    SshStreamGuard guard(out.lock);
    buffer_add(vars, &out.buffer, line, static_cast<uint32_t>(strlen(line)));
    return SSH_STATE_VERSION_DONE;
}

void SSHControl::Run()
{
    SSHVars* vars = m_vars;
    vars->thread_id = CurrentThreadId();
    vars->thread_running = 1;
    debug3(vars, "SSH thread 0x%08X started", static_cast<unsigned>(vars->thread_id.load()));
    ssh_run_guarded([&] {
        if (vars->proto20_mode)
            RunProtocol2();
        else
            RunProtocol1();
    });
    // A thread killed by a fatal error has said so and cleared its flag.
    // Otherwise its last line goes out while it still owns the session's
    // streams: once the flag is clear the proxy threads run the interactive
    // loop, which may close them.
    if (vars->thread_running != 0) {
        debug3(vars, "SSH thread 0x%08X exited", static_cast<unsigned>(vars->thread_id.load()));
        vars->thread_running = 0;
    }
    // The session learns of the new state (connected, ended, failed) and
    // fetches what the thread left for the client and the host.
    if (vars->host != nullptr)
        vars->host->QueueSessionStep();
}

void SSHControl::RunProtocol2()
{
    SSHVars* vars = m_vars;
    ssh_kex2(vars);
    // Re-keying later goes through the same exchange state, started by the
    // interactive loop or by the host's KEXINIT.
    client_set_kex(vars, vars->kex.state, StartRekey);
    ssh_userauth2(vars);
    if (vars->state != SSH_STATE_CONNECTING)
        return;
    // Authentication had its own table; the host may start a re-key at any
    // time from here on.
    kex_dispatch_reset(vars);
    ssh2_open_session(vars);
    RunSessionLoop();
}

void SSHControl::RunProtocol1()
{
    SSHVars* vars = m_vars;
    ssh_kex(vars);
    ssh_userauth1(vars);
    if (vars->state != SSH_STATE_CONNECTING)
        return;
    ssh1_open_session(vars);
    RunSessionLoop();
}

// The session is open: connected, then the interactive loop's first pass.
void SSHControl::RunSessionLoop()
{
    SSHVars* vars = m_vars;
    debug3(vars, "SSH_STATE_CONNECTED");
    AdvanceState(vars, SSH_STATE_CONNECTING, SSH_STATE_CONNECTED);
    if (vars->state != SSH_STATE_CONNECTED)
        return;
    if (client_session_loop(vars) == 0)
        MarkDisconnected();
}
