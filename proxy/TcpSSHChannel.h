#pragma once
#include <cstdint>
#include <memory>

#include "proxy/channels/TcpChannel.h"

class IChannelSshHost;
class ISshChannelContext;
class SSHControl;

// The channel of a host link whose host service uses SSH. To the session it
// is a channel like the others: the host's bytes go in through processBytes
// and the plaintext for the client comes out, the client's keystrokes go in
// through the writes. Behind it one SSHControl (the SSH client session)
// takes the host's bytes, and what it writes for the host goes into the
// channel's held output and out as far as the socket takes it.
//
// Nothing here waits: the set-up's host bytes come with the host link's
// read completions, and what the connection thread writes meanwhile (for
// the host or for the client's screen) makes it queue a session step, which
// polls the channel (AllowEmptyProcess, then processBytes with no bytes). A
// poll never reads the socket. The set-up has kSetupLimitMs outside the
// client's prompts; past it the session ends with an error screen.
//
// Only a proxy session's host link has one; its context is the session's
// SSH channel context, which also makes the SSH client's host interface and
// takes the channel's timer.
class CTcpSSHChannel : public CTcpChannel {
public:
    // Bytes taken from the SSH client for the host per piece.
    static constexpr int kHostChunkSize = 4000;
    static constexpr int kWaitMs = 100;
    static constexpr int kSetupLimitMs = 60000;

    // A new channel over the socket, which it then owns; null leaves the
    // socket with the caller, and so does a context that makes no SSH host.
    // Starts the set-up clock; no thread starts here.
    static CTcpSSHChannel* Create(ISshChannelContext* context, CTcpSocket* socket);
    // Ends the SSH session (joining its connection thread); the socket closes after it.
    ~CTcpSSHChannel() override;

    // 1 once the SSH session is connected (its shell is open).
    int IsReady() override;
    void AllowEmptyProcess() override { m_allowEmpty = true; }
    // 1 when text waits for the client, else the socket's readability.
    int WaitReadable(int ms) override;
    // Feeds the host's bytes (none for a poll) into the SSH client, sends
    // what it has for the host and replaces the bytes with what it has for
    // the client. No bytes without a poll is the host's end of stream: what
    // the client should still see comes first, then end of file.
    int processBytes(char* buffer, int length, int capacity, bool& endOfFile) override;
    // More text for the client, while HasPendingInput.
    int processPending(char* buffer, int capacity, bool& endOfFile) override;
    int HasPendingInput() override;
    // Reads the host until text for the client comes, the host closes or the
    // application stops (for a connection served by a thread of its own).
    int read(char* buffer, int size, bool& endOfFile) override;
    // The client's keystrokes into the SSH client, then what it has for the
    // host out, waiting for the socket (bounded by the stop flags).
    int write(const char* data, int length) override;
    int writeAvailable(const char* data, int length) override;
    // True when the SSH client ended the session (an error, a disconnect it
    // sent) before the host closed its connection.
    bool EndedLocally() const override;
    int queueWrite(const char* data, int length) override;
    // True while the SSH client holds SSHControl::kHostInputLimit bytes or
    // more of the client's input that the host has not taken (its window is
    // shut); a read of the host's bytes steps the client and may free it.
    bool IsWriteBlocked() override;

    // Overrides the set-up time limit for every channel made afterwards
    // (tests); 0 or less restores kSetupLimitMs.
    static void SetSetupTimeLimitForTesting(int milliseconds);
    static int SetupTimeLimitMs();

private:
    CTcpSSHChannel(ISshChannelContext* context, CTcpSocket* socket);

    // Moves what the SSH client wrote for the host into the held output and
    // sends what the socket takes now; false when the socket failed.
    bool SendHostOutput(bool step);
    // Text for the client after a step, and what the step had for the host.
    int Collect(char* buffer, int capacity, bool& endOfFile);
    // Holds an end of file back for one call when text came with it.
    int ReportEnd(int result, bool& endOfFile);
    // The host closed its side: once, what the client should still see;
    // then end of file.
    int HostClosed(char* buffer, int capacity, bool& endOfFile);
    // The set-up clock runs while the SSH session is not connected and no
    // prompt waits for the client; it ends the session when it runs out.
    void TrackSetupClock();
    void ScheduleKick(int64_t dueMs);
    bool IsStopping() const;
    bool IsAborted() const;
    int StateNumber() const;
    const char* PeerText() const;
    bool LevelReaches(int level) const;
    void Log(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    void CaptureRaw(const char* tag, const char* data, int length, bool fromPeer) const;

    // The context the channel was made with; its timer is asked only while
    // that context is still the channel's (a host link stays in its session).
    ISshChannelContext* m_sshContext;
    std::unique_ptr<IChannelSshHost> m_host;
    std::unique_ptr<SSHControl> m_control;
    bool m_allowEmpty = false;
    bool m_hostClosed = false;
    // EndedLocally of the SSH session, kept once it is deleted.
    bool m_endedLocally = false;
    // The SSH session has ended and the text that came with its end went out.
    bool m_endPending = false;
    bool m_sendFailed = false;
    // The set-up clock: done once connected or ended, else running since
    // m_setupStartMs with m_setupBudgetMs left, or paused at a prompt.
    bool m_setupDone = false;
    bool m_setupRunning = true;
    int64_t m_setupStartMs = 0;
    int64_t m_setupBudgetMs = kSetupLimitMs;
};
