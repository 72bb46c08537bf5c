#pragma once
#include <cstdint>

#include "runtime/Thread.h"
#include "ssh/SshSessionStates.h"

class ISshSessionHost;
struct SSHVars;

// The proxy's handle on one SSH client session. The SSH client never touches
// a socket: the proxy feeds the host's bytes in (ProcessHostData), sends what
// the client wrote for the host (GetHostData), hands in the client's
// keystrokes (write) and takes out the text for the client's screen (read).
// The version exchange and, once connected, the interactive loop run in the
// calling proxy thread; key exchange, authentication and the opening of the
// terminal session run in the connection thread "SSH Connection", which the
// first call after the version exchange starts. Every proxy-facing call runs
// the state machine (Step) first. One proxy thread at a time may call in.
class SSHControl : public CThread {
public:
    // The local software version of the identification line.
    static constexpr const char* kSoftwareVersion = "Quillarch_4.5";
    // An identification line (or a line before it) this long without its
    // line feed ends the exchange.
    static constexpr uint32_t kMaxVersionLine = 255;
    // Bytes of other lines a host may send before its identification line.
    static constexpr uint32_t kMaxSkippedBytes = 8192;
    // Teardown polls the connection thread this often and logs once it has
    // waited this long.
    static constexpr int kJoinPollMs = 10;
    static constexpr int kJoinWarnMs = 10000;
    // Room that read needs left to append the error screen in one piece.
    static constexpr int kScreenRoom = 2048;
    // The client's input for the host that may wait in the session (the
    // stdin stream and what the interactive loop took from it but could not
    // send yet) before the proxy stops reading the client.
    static constexpr uint32_t kHostInputLimit = 0x10000;

    // Builds the session's context from the host's name, credentials and
    // terminal values; nothing runs yet. The host must outlive the object.
    explicit SSHControl(ISshSessionHost* host);
    // Ends the session, joins the connection thread and frees the context.
    ~SSHControl() override;

    // The session state (SshSessionState, or the error code from 99 up); 104
    // when the context could not be made.
    int GetState() const;
    // The prompt state (SshUiState).
    int GetUIState() const;

    // Appends bytes received from the host and steps; returns n.
    int ProcessHostData(const void* bytes, int n);
    // Steps, then takes up to max bytes written for the host; with a null
    // buffer takes nothing and answers how many wait.
    int GetHostData(void* buffer, int max);
    // Takes what waits for the host like GetHostData, without a step.
    int TakeHostData(void* buffer, int max);
    // Steps; true when text waits for the client's screen, or the session
    // has ended and its end (error screen or end report) has not been given.
    bool HasClientData();
    // The same answer without a step.
    bool ClientDataWaiting();
    // Steps and takes the text for the client's screen: stdout, stderr, then
    // once the error screen. endOfFile is set once the session has ended and
    // nothing more will be shown.
    int read(void* buffer, int max, bool* endOfFile = nullptr);
    // The client's keystrokes: prompt editing, else the host's input. After
    // the error screen any key ends the proxy session. Returns n.
    int write(const void* bytes, int n);
    // Bytes of the client's input that wait to go to the host: the stdin
    // stream, and once the connection thread has ended the interactive
    // loop's own holdings (a channel's data beyond the host's window,
    // protocol 1 keystrokes not packed yet).
    uint32_t HostInputWaiting();
    // True while HostInputWaiting has reached kHostInputLimit and no prompt
    // waits for the client's keys: more input should wait in the client.
    bool HostInputFull();

    // Ends a session whose set-up has not completed: records the error text
    // (code 107) unless an error is recorded already, and stops the
    // connection thread. The error screen then shows the text.
    void Expire(const char* text);
    // The host closed its connection: ends the session (state 4 unless an
    // error was recorded); a set-up not yet complete fails with a text that
    // says so.
    void HostClosed();
    // True when the session has ended and this side ended it (an error, a
    // disconnect it sent), before the host closed its connection.
    bool EndedLocally() const;

    // The thread's body and its stop request.
    void Run() override;
    void Stop() override;

    // The state machine; every proxy-facing call runs it first.
    void Step();
    // Starts the connection thread (state 2 is set before it starts): 2, or
    // 105 when it could not be started.
    int StartThread();
    // The version exchange: the next state (0 waits for more, 1 done, 100 or
    // 107 failed).
    int ExchangeVersion();

    // The session's context, for tests; null when it could not be made.
    SSHVars* Context() const { return m_vars; }

private:
    void RunProtocol2();
    void RunProtocol1();
    // Connected: the state moves on and the interactive loop takes its first pass.
    void RunSessionLoop();
    // The end of the session that read has not shown yet, when there is room.
    uint32_t EndOfSession(uint8_t* out, uint32_t room);
    // Sets state 4 unless the session has ended already.
    void MarkDisconnected();
    // Takes what a client stream holds into out; the number of bytes taken.
    uint32_t TakeStream(int stream, uint8_t* out, uint32_t room);
    bool StreamHasBytes(int stream);
    uint32_t StreamLength(int stream);
    // What the interactive loop holds of the client's input.
    uint32_t LoopInputLength() const;

    SSHVars* m_vars = nullptr;
    // Bytes of lines before the identification line seen so far.
    uint32_t m_skippedBytes = 0;
    bool m_hostClosed = false;
    // EndedLocally as it stood when the host closed.
    bool m_endedLocally = false;
};
