#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "config/ErrorList.h"

class CHtmlObject;
class CWebSession;

// The commands of exec directives for one web connection. A page acts on its
// own posted form: each command reads the request's form fields and changes
// the running system (log level and capture, proxy services suspended or
// resumed, sessions ended, the configuration file validated and stored, a
// restart, the saved SSH host keys deleted), or renders row templates into
// the page (proxy status, sessions, configuration errors).
//
// A command that changes something acts only on a submitted form (a field
// beginning with "SUBMIT=") that came as a POST whose Origin header, when
// there is one, names the request's own host; any other request changes
// nothing, and the page says so through the command notes.
class CWebCommands {
public:
    // Error rows rendered for one page; the rest are counted in a last row.
    static constexpr int kMaxErrorRows = 200;
    // Longest configuration text the editor takes.
    static constexpr size_t kMaxConfigText = 1048576;
    // Room for the notes of one request.
    static constexpr size_t kNotesSize = 4096;
    // The pause after each ended session, in steps that watch the web server's stop.
    static constexpr int kSessionEndPauseMs = 1000;

    explicit CWebCommands(CWebSession& session);
    ~CWebCommands();
    CWebCommands(const CWebCommands&) = delete;
    CWebCommands& operator=(const CWebCommands&) = delete;

    // Forgets the notes of the previous request.
    void BeginRequest();
    // Carries out the named command (case does not matter); a name that is
    // not a command prints "Unknown EXEC function: %s" and does nothing.
    void Exec(const char* name);

    // One operation per command.
    void SaveLogSettings();
    void CalculateSystemStats();
    void GenerateProxyStats();
    void GenerateSessionList();
    void DeleteSessions();
    void StartStopProxy();
    void ProxyConfigChanges();
    void GenerateProxyConfigErrors();
    void ServiceRestart();
    void SshSettings();

    // What the page shows of the commands: the configuration text being
    // edited (empty when none), the error of the current error row, the
    // number of errors, and the notes that say what this request did or why
    // it did nothing (lines ended by LF).
    const char* GetConfigText() const { return m_configText ? m_configText.get() : ""; }
    const char* GetCurrentError() const;
    int GetErrorCount() const { return m_errors.Count(); }
    const char* GetNotes() const { return m_notes; }
    bool WasRefused() const { return m_refused; }
    // The row templates that the status rows render.
    const CHtmlObject* ProxyRowTemplate() const { return m_proxyRowTemplate; }
    const CHtmlObject* SessionRowTemplate() const { return m_sessionRowTemplate; }

    // Reads "<prefix><decimal number>" up to an "=" or the end of the field:
    // the number, or 0 when the digits are missing, followed by anything
    // else, or larger than the maximum.
    static uint32_t ParseFieldNumber(const char* field, size_t prefixLength, uint32_t maximum);

private:
    // 1 when the request's form was submitted ("SUBMIT=" field).
    bool Submitted() const;
    // 1 when the request may change the system; otherwise notes why the
    // named change was not made.
    bool MayChange(const char* what);
    void Note(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Shows the current configuration file in the editor.
    void LoadCurrentConfig();
    // Takes the submitted text into the editor and validates it: false when
    // it was refused before validation (too long, a zero byte).
    bool ValidateSubmittedConfig(const char* text, bool cutAtZero);
    const CHtmlObject* GetObject(const char* name);

    CWebSession& m_session;
    std::unique_ptr<char[]> m_configText;
    CErrorList m_errors;
    int m_errorIndex = 0;
    char m_overflowText[128] = {};
    const CHtmlObject* m_proxyRowTemplate = nullptr;
    const CHtmlObject* m_sessionRowTemplate = nullptr;
    char m_notes[kNotesSize] = {};
    size_t m_notesLength = 0;
    bool m_refused = false;
};
