/*
 * Runs an SSH client between the host's socket and the plain byte stream a session reads and
 * writes. Host bytes enter the SSH control through processBytes, and Collect brings out the text
 * for the client. What the control has for the host goes through SendHostOutput into the backlog
 * and on to the socket, and client input takes that same way out after queueWrite. A clock limits
 * the set-up, pausing at prompts, and can end it through the control. Once the control is gone,
 * reads report the end and writes fail.
 */
#include "proxy/TcpSSHChannel.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <new>

#include "platform/LocalTime.h"
#include "proxy/SshChannelContext.h"
#include "runtime/LogLevel.h"
#include "runtime/TcpSocket.h"
#include "ssh/SSHControl.h"

namespace {

constexpr char kDirtyIn[] = "Dirty SSH in";
constexpr char kDirtyOut[] = "Dirty SSH out";
constexpr char kSetupExpired[] = "The host did not complete the SSH set-up in time.";
// The test-only shortening of the set-up time limit, in seconds (1 to 60).
constexpr char kSetupLimitVariable[] = "QUILLARCH_TEST_SSH_SETUP_SECONDS";
constexpr int kMaxSetupSeconds = 60;

// Zero means no override, so SetupTimeLimitMs goes on to the environment and then to the built-in
// limit.
std::atomic<int> s_setupLimitMs{0};

// The limit from the test variable, or 0 when it is not set or out of range.
int SetupLimitFromEnvironment()
{
    const char* text = getenv(kSetupLimitVariable);
    if (text == nullptr)
        return 0;
    int seconds = atoi(text);
    // "5" gives 5000; "90" is out of range and gives 0, as does text without a leading number,
    // which atoi reads as 0.
    return seconds >= 1 && seconds <= kMaxSetupSeconds ? seconds * 1000 : 0;
}

}  // namespace

void CTcpSSHChannel::SetSetupTimeLimitForTesting(int milliseconds)
{
    // Zero or less removes the override. A channel that already exists keeps its limit, since the
    // constructor copied it.
    s_setupLimitMs.store(milliseconds > 0 ? milliseconds : 0);
}

int CTcpSSHChannel::SetupTimeLimitMs()
{
    int overridden = s_setupLimitMs.load();
    if (overridden > 0)
        return overridden;
    // The environment is read once, on the first call that finds no override; a later change of
    // the variable has no effect.
    static const int fromEnvironment = SetupLimitFromEnvironment();
    return fromEnvironment > 0 ? fromEnvironment : kSetupLimitMs;
}

CTcpSSHChannel* CTcpSSHChannel::Create(ISshChannelContext* context, CTcpSocket* socket)
{
    if (context == nullptr)
        return nullptr;
    std::unique_ptr<IChannelSshHost> host = context->CreateSshHost();
    if (!host)
        return nullptr;
    // Declared after the host, so it goes first when anything fails below.
    std::unique_ptr<SSHControl> control(new (std::nothrow) SSHControl(host.get()));
    // Without its context the session could never make progress.
    if (!control || control->Context() == nullptr)
        return nullptr;
    // The SSH client holds its own copies of the credentials now.
    host->WipeCredentials();
    auto* channel = new (std::nothrow) CTcpSSHChannel(context, socket);
    if (channel == nullptr)
        return nullptr;
    // Moving the pointer leaves the host object where it is, so the address given to the control
    // stays valid.
    channel->m_host = std::move(host);
    channel->m_control = std::move(control);
    // A silent host causes no read that would look at the clock, so a step is asked for at the
    // deadline: start 1000 with a budget of 5000 gives 6000.
    channel->ScheduleKick(channel->m_setupStartMs + channel->m_setupBudgetMs);
    return channel;
}

CTcpSSHChannel::CTcpSSHChannel(ISshChannelContext* context, CTcpSocket* socket)
    : CTcpChannel(context, socket),
      m_sshContext(context),
      m_setupStartMs(MonotonicMilliseconds()),
      m_setupBudgetMs(SetupTimeLimitMs())
{
}

CTcpSSHChannel::~CTcpSSHChannel()
{
    // The connection thread ends and is joined before its host interface goes.
    m_control.reset();
    m_host.reset();
}

int CTcpSSHChannel::IsReady()
{
    // Only the connected state itself counts; a higher state stops the set-up clock but is not
    // ready.
    return m_control && m_control->GetState() == SSH_STATE_CONNECTED ? 1 : 0;
}

int CTcpSSHChannel::WaitReadable(int ms)
{
    // Text the control already holds needs no further host byte, so waiting on the socket could
    // delay it for the whole time.
    if (m_control && m_control->HasClientData())
        return 1;
    return Socket() ? Socket()->WaitReadable(ms) : 0;
}

int CTcpSSHChannel::HasPendingInput()
{
    // A held-back end counts as input, so that the caller comes back to collect it.
    return m_endPending || (m_control && m_control->HasClientData()) ? 1 : 0;
}

// The buffer works both ways: on entry it holds length bytes from the host, on return the text for
// the client, up to capacity.
int CTcpSSHChannel::processBytes(char* buffer, int length, int capacity, bool& endOfFile)
{
    endOfFile = false;
    if (!m_control) {
        endOfFile = true;
        return 0;
    }
    // What the connection thread writes from here on needs a step of its own.
    m_host->StepTaken();
    if (LevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: SSHTrace:processBytes entry. Bytes: %d, SSH State: %d", PeerText(), length,
            StateNumber());
    if (LevelReaches(LOG_VERBOSE))
        Log(LOG_VERBOSE, "%s: UI State: %d", PeerText(), m_control->GetUIState());
    // An empty call normally means a closed socket. m_allowEmpty turns a single one into a poll
    // and is used up here, whatever the length.
    bool poll = length == 0 && m_allowEmpty;
    m_allowEmpty = false;
    int result = 0;
    if (!buffer || capacity <= 0) {
        endOfFile = true;
    } else if (length < 0 || (length == 0 && !poll)) {
        Log(LOG_VERBOSE, "%s: SSHTrace:processBytes -- socket closed", PeerText());
        result = HostClosed(buffer, capacity, endOfFile);
    } else if (IsStopping()) {
        Log(LOG_VERBOSE, "%s: SSHTrace:processBytes aborted -- Shutting Down", PeerText());
    } else {
        if (length > 0) {
            CaptureRaw(kDirtyIn, buffer, length, true);
            // The control must take the host bytes before Collect, which writes the client's text
            // over the same buffer.
            m_control->ProcessHostData(buffer, length);
        }
        result = Collect(buffer, capacity, endOfFile);
    }
    if (LevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: SSHTrace:processBytes exit. Bytes: %d. eof: %d, SSH State: %d", PeerText(), result,
            endOfFile ? 1 : 0, StateNumber());
    return result;
}

int CTcpSSHChannel::processPending(char* buffer, int capacity, bool& endOfFile)
{
    endOfFile = false;
    if (!m_control || !buffer || capacity <= 0) {
        // Only a missing control ends the stream here; a missing buffer just yields nothing,
        // unlike in processBytes.
        endOfFile = !m_control;
        return 0;
    }
    return Collect(buffer, capacity, endOfFile);
}

// The session drops what comes with an end of file: the end waits for the
// next call when the last text came with it.
int CTcpSSHChannel::ReportEnd(int result, bool& endOfFile)
{
    if (m_endPending) {
        m_endPending = false;
        endOfFile = true;
        return 0;
    }
    // A read of 40 bytes with the end set returns 40 without it; the next call returns 0 with the
    // end.
    if (endOfFile && result > 0) {
        endOfFile = false;
        m_endPending = true;
    }
    return result;
}

int CTcpSSHChannel::Collect(char* buffer, int capacity, bool& endOfFile)
{
    if (m_endPending)
        return ReportEnd(0, endOfFile);
    // A failed send does not stop the read below: text the control already holds can still reach
    // the client.
    if (!SendHostOutput(true))
        Log(LOG_DEBUG, "%s: SSHTrace:processBytes aborted -- WriteDataToSocket() < 0", PeerText());
    // The clock is checked before the read, so that what an expiry leaves for the client can go
    // out in this same call.
    TrackSetupClock();
    int result = m_control->read(buffer, capacity, &endOfFile);
    if (result < 0)
        Log(LOG_DEBUG, "%s: SSHTrace:processBytes m_pControl->read() < 0", PeerText());
    // The step inside the read may have answered the host (window
    // adjustments, a re-key).
    SendHostOutput(false);
    TrackSetupClock();
    return ReportEnd(result, endOfFile);
}

int CTcpSSHChannel::HostClosed(char* buffer, int capacity, bool& endOfFile)
{
    if (m_control && !m_hostClosed) {
        // Set before the reads, so the last text is fetched once; a later call skips this block
        // and reports the end.
        m_hostClosed = true;
        // What the host sent before it closed still counts, and the client
        // learns why the session ended before the link goes.
        bool ended = false;
        int result = m_control->read(buffer, capacity, &ended);
        m_control->HostClosed();
        result += m_control->read(buffer + result, capacity - result, &ended);
        if (result > 0) {
            endOfFile = false;
            return result;
        }
    }
    // The answer is saved before the control goes, because EndedLocally has only this copy
    // afterwards.
    if (m_control)
        m_endedLocally = m_control->EndedLocally();
    m_control.reset();
    endOfFile = true;
    return 0;
}

bool CTcpSSHChannel::EndedLocally() const
{
    return m_control ? m_control->EndedLocally() : m_endedLocally;
}

bool CTcpSSHChannel::SendHostOutput(bool step)
{
    if (!m_control || m_sendFailed)
        return false;
    char chunk[kHostChunkSize];
    // Only the first chunk may come from GetHostData, and only with step set; the rest are taken
    // with TakeHostData until none is left.
    int count = step ? m_control->GetHostData(chunk, sizeof chunk) : m_control->TakeHostData(chunk, sizeof chunk);
    while (count > 0) {
        CaptureRaw(kDirtyOut, chunk, count, false);
        if (!Backlog().Append(chunk, count)) {
            // The failure sticks: later sends and writes are refused at once instead of continuing
            // a stream with a gap.
            m_sendFailed = true;
            return false;
        }
        count = m_control->TakeHostData(chunk, sizeof chunk);
    }
    // flushOutput returns what is still unsent, so 300 held and 100 left logs 200 written.
    // Leftover bytes stay in the backlog and are no failure.
    int held = PendingOutput();
    int left = flushOutput();
    if (left < 0)
        m_sendFailed = true;
    else if (left < held)
        Log(LOG_VERBOSE, "%s: SSHTrace:Wrote %d bytes to the host", PeerText(), held - left);
    return !m_sendFailed;
}

// Takes all or nothing: 0 while older output still waits for the socket, otherwise the full
// length, even if part of it then stays in the backlog.
int CTcpSSHChannel::writeAvailable(const char* data, int length)
{
    if (!m_control || m_sendFailed || length < 0 || (length > 0 && !data))
        return -1;
    int held = flushOutput();
    if (held != 0) {
        if (held < 0)
            m_sendFailed = true;
        return held < 0 ? -1 : 0;
    }
    return queueWrite(data, length) == 0 ? length : -1;
}

// Returning 0 means the input was accepted, not that it has reached the host.
int CTcpSSHChannel::queueWrite(const char* data, int length)
{
    if (!m_control || m_sendFailed || length < 0 || (length > 0 && !data))
        return -1;
    if (LevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: SSHTrace:write entry. Bytes: %d. SSH state: %d", PeerText(), length, StateNumber());
    m_control->write(data, length);
    bool sent = SendHostOutput(false);
    // The input may have answered a prompt, which starts the set-up clock again.
    TrackSetupClock();
    // Echo of a prompt, a message of the escape handling: text that no host
    // read will carry.
    if (m_control->ClientDataWaiting())
        m_host->QueueSessionStep();
    if (LevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: SSHTrace:write exit. Bytes: %d, SSH state: %d", PeerText(), length, StateNumber());
    return sent ? 0 : -1;
}

bool CTcpSSHChannel::IsWriteBlocked()
{
    // Without a control this is not blocked, so the caller's write fails at once instead of
    // waiting.
    return m_control && m_control->HostInputFull();
}

int CTcpSSHChannel::write(const char* data, int length)
{
    if (queueWrite(data, length) != 0)
        return -1;
    // Waits until the whole backlog is out, in slices of kWaitMs so that a stop or an abort is
    // noticed.
    while (PendingOutput() > 0) {
        if (IsStopping() || IsAborted())
            return -1;
        if (Socket()->WaitWritable(kWaitMs) == 1 && flushOutput() < 0)
            return -1;
    }
    return length;
}

int CTcpSSHChannel::read(char* buffer, int size, bool& endOfFile)
{
    endOfFile = false;
    if (!m_control)
        return -1;
    if (LevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: SSHTrace:read entry. SSH State: %d", PeerText(), StateNumber());
    int result = Collect(buffer, size, endOfFile);
    // The control is checked on each round because processBytes can drop it when the host closes.
    while (result == 0 && !endOfFile && m_control && !IsStopping() && !IsAborted()) {
        if (Socket()->WaitReadable(kWaitMs) != 1) {
            // Even without host bytes the control may have new text, and Collect also checks the
            // set-up clock.
            result = Collect(buffer, size, endOfFile);
            continue;
        }
        int received = Socket()->Recv(buffer, size);
        result = processBytes(buffer, received > 0 ? received : 0, size, endOfFile);
    }
    if (LevelReaches(LOG_DEBUG))
        Log(LOG_DEBUG, "%s: SSHTrace:read exit: Bytes %d eof: %d SSH state: %d", PeerText(), result,
            endOfFile ? 1 : 0, StateNumber());
    return result;
}

void CTcpSSHChannel::TrackSetupClock()
{
    if (m_setupDone || !m_control)
        return;
    int state = m_control->GetState();
    // States past connected also end the set-up for good; the clock does not start again.
    if (state >= SSH_STATE_CONNECTED) {
        m_setupDone = true;
        return;
    }
    int uiState = m_control->GetUIState();
    bool prompting = uiState == UI_STATE_USERNAME || uiState == UI_STATE_PASSWORD;
    int64_t now = MonotonicMilliseconds();
    if (m_setupRunning) {
        int64_t spent = now - m_setupStartMs;
        // Checked before the prompt, so a prompt first seen after the budget ran out no longer
        // helps.
        if (spent >= m_setupBudgetMs) {
            m_setupDone = true;
            Log(LOG_WARNING, "%s: %s", m_host->SessionName(), kSetupExpired);
            m_control->Expire(kSetupExpired);
            return;
        }
        // Time at a prompt belongs to the client, not to the host.
        if (prompting) {
            // With a budget of 30000 and a prompt after 12000, 18000 remain for when the prompt is
            // over.
            m_setupBudgetMs -= spent;
            m_setupRunning = false;
        }
    } else if (!prompting) {
        m_setupStartMs = now;
        m_setupRunning = true;
        // The deadline has moved, so it needs a new kick; one asked for earlier finds time left
        // and changes nothing.
        ScheduleKick(now + m_setupBudgetMs);
    }
}

void CTcpSSHChannel::ScheduleKick(int64_t dueMs)
{
    // The saved pointer is used only while it is still the channel's current context; after a
    // change or a detach no kick is asked for.
    if (m_sshContext != nullptr && GetContext() == m_sshContext)
        m_sshContext->ScheduleKick(dueMs);
}

bool CTcpSSHChannel::IsStopping() const
{
    IChannelContext* context = GetContext();
    return context && context->IsStopRequested();
}

bool CTcpSSHChannel::IsAborted() const
{
    IChannelContext* context = GetContext();
    return context && context->IsAborted();
}

int CTcpSSHChannel::StateNumber() const
{
    return m_control ? m_control->GetState() : -1;
}

const char* CTcpSSHChannel::PeerText() const
{
    return GetPeerAddress().GetText();
}

bool CTcpSSHChannel::LevelReaches(int level) const
{
    IChannelContext* context = GetContext();
    return context && context->CurrentLogLevel() >= level;
}

void CTcpSSHChannel::Log(int level, const char* format, ...) const
{
    IChannelContext* context = GetContext();
    if (!context || context->CurrentLogLevel() < level)
        return;
    va_list arguments;
    va_start(arguments, format);
    context->LogV(level, format, arguments);
    va_end(arguments);
}

void CTcpSSHChannel::CaptureRaw(const char* tag, const char* data, int length, bool fromPeer) const
{
    IChannelContext* context = GetContext();
    if (!context || length <= 0 || !LevelReaches(LOG_VERBOSE) || !context->IsCaptureAddress(GetPeerAddress()))
        return;
    // One address argument is set and the other null, which tells the direction.
    context->CaptureData(tag, data, length, fromPeer ? PeerText() : nullptr, fromPeer ? nullptr : PeerText());
}
