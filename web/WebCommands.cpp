/*
 * Runs the exec directives of a page against the posted form: Exec finds the member function by
 * name, and that function reads the request's fields, acts through the application and leaves text
 * for the page. Commands that change something pass MayChange first, and refusals and results both
 * end up in the notes. BeginRequest has to come before the commands of each request, since notes
 * gather over them. Order within a page matters too: ProxyConfigChanges fills the error list that
 * GenerateProxyConfigErrors renders.
 */
#include "web/WebCommands.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>
#include <vector>

#include "config/ConfigFile.h"
#include "platform/Sleep.h"
#include "runtime/LogLevel.h"
#include "runtime/PropertyStore.h"
#include "runtime/TextUtil.h"
#include "web/HtmlObject.h"
#include "web/HtmlObjectLoader.h"
#include "web/HttpRequest.h"
#include "web/WebApplication.h"
#include "web/WebServices.h"
#include "web/WebSession.h"

namespace {

constexpr char kSubmitField[] = "SUBMIT=";
constexpr char kProxyRowTemplate[] = "statusproxy.shtml";
constexpr char kSessionRowTemplate[] = "sessionsentry.shtml";
constexpr char kConfigErrorTemplate[] = "configproxyerrors.shtml";
constexpr char kStartPrefix[] = "prxstart-";
constexpr char kStopPrefix[] = "prxstop-";
// Field texts quoted in notes are cut to this many characters.
constexpr int kQuotedField = 60;
// Ten of these steps make up the pause of 1000 ms after an ended session, so a stop of the web
// server is noticed within one step.
constexpr int kPauseStepMs = 100;

struct CommandEntry {
    const char* name;
    void (CWebCommands::*operation)();
};

// The commands in the order they are looked up.
constexpr CommandEntry kCommands[] = {
    {"save-logsettings", &CWebCommands::SaveLogSettings},
    {"calculate-systemstats", &CWebCommands::CalculateSystemStats},
    {"generate-proxystats", &CWebCommands::GenerateProxyStats},
    {"generate-sessionlist", &CWebCommands::GenerateSessionList},
    {"delete-sessions", &CWebCommands::DeleteSessions},
    {"startstop-proxy", &CWebCommands::StartStopProxy},
    {"proxy-config-changes", &CWebCommands::ProxyConfigChanges},
    {"generate-proxy-configerrors", &CWebCommands::GenerateProxyConfigErrors},
    {"service-restart", &CWebCommands::ServiceRestart},
    {"ssh-settings", &CWebCommands::SshSettings},
};

bool StartsWith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool StartsWithNoCase(const char* text, const char* prefix)
{
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// The length of the field's name (up to its "=").
int NameLength(const char* field)
{
    // The result serves as the precision of "%.*s", which takes an int, and keeps a long field
    // from filling the notes: "prxstart-3=Go" gives 10, a name of 500 characters gives 60.
    const char* equals = strchr(field, '=');
    size_t length = equals ? static_cast<size_t>(equals - field) : strlen(field);
    return length > static_cast<size_t>(kQuotedField) ? kQuotedField : static_cast<int>(length);
}

// A field name that looks like a session key of some run of the program:
// hexadecimal digits, "RP" and a number.
bool LooksLikeSessionKey(const char* field)
{
    // R is not a hexadecimal digit, so the first loop stops before "RP" by itself. "5F3ARP12=on"
    // passes; "RP12=on" has no leading digits and "5F3ARP12x" has something after the number, so
    // both fail.
    const char* c = field;
    while (isxdigit(static_cast<unsigned char>(*c)))
        ++c;
    if (c == field || strncasecmp(c, "RP", 2) != 0)
        return false;
    c += 2;
    if (!isdigit(static_cast<unsigned char>(*c)))
        return false;
    while (isdigit(static_cast<unsigned char>(*c)))
        ++c;
    return *c == '=' || *c == '\0';
}

}  // namespace

CWebCommands::CWebCommands(CWebSession& session) : m_session(session) {}

CWebCommands::~CWebCommands() = default;

void CWebCommands::BeginRequest()
{
    // The configuration text and its error list are left as they are; ProxyConfigChanges replaces
    // both when it runs.
    m_notes[0] = '\0';
    m_notesLength = 0;
    m_refused = false;
    // Row templates read from disk belong to one answer only.
    m_proxyRowTemplate = nullptr;
    m_sessionRowTemplate = nullptr;
}

void CWebCommands::Exec(const char* name)
{
    for (const CommandEntry& command : kCommands) {
        if (strcasecmp(name, command.name) == 0) {
            (this->*command.operation)();
            return;
        }
    }
    printf("Unknown EXEC function: %s\n", name);
    fflush(stdout);
}

void CWebCommands::Note(const char* format, ...)
{
    // One byte is kept for the line feed and one for the ending zero; once the room is used up,
    // further notes are dropped silently.
    if (m_notesLength + 1 >= sizeof m_notes)
        return;
    va_list arguments;
    va_start(arguments, format);
    int written = vsnprintf(m_notes + m_notesLength, sizeof m_notes - m_notesLength - 1, format, arguments);
    va_end(arguments);
    if (written < 0)
        return;
    // vsnprintf returns the length the whole note would have had, so the sum can pass the end of
    // the buffer and is cut back. With 4000 bytes in use and a note of 200, 94 characters are
    // stored, the length 4200 becomes 4094, the line feed goes there and the zero to 4095.
    m_notesLength += static_cast<size_t>(written);
    if (m_notesLength > sizeof m_notes - 2)
        m_notesLength = sizeof m_notes - 2;
    m_notes[m_notesLength++] = '\n';
    m_notes[m_notesLength] = '\0';
}

bool CWebCommands::Submitted() const
{
    return m_session.Request().FindField(kSubmitField) != nullptr;
}

bool CWebCommands::MayChange(const char* what)
{
    if (CWebSession::MayChangeState(m_session.Request(), m_session.IsTls()))
        return true;
    m_refused = true;
    Note("Nothing was changed (%s): changes are accepted only from a form posted by this console's own pages, and "
         "this request was %s.",
         what,
         m_session.Request().GetMethod() == CWebSession::kMethodPost ? "posted from another site" : "not posted");
    m_session.GetServices()->Log(LOG_WARNING, "HTTP request from %s refused (%s): not a POST from this console's own pages",
                                 m_session.GetPeerText(), what);
    return false;
}

const CHtmlObject* CWebCommands::GetObject(const char* name)
{
    CHtmlObjectLoader* loader = m_session.GetObjectLoader();
    return loader ? loader->GetObject(m_session.GetSessionNumber(), name, 0) : nullptr;
}

uint32_t CWebCommands::ParseFieldNumber(const char* field, size_t prefixLength, uint32_t maximum)
{
    const char* digits = field + prefixLength;
    // Zero stands for failure, so a field numbered 0 is refused as well. The test after each digit
    // keeps the value within 32 bits before the next multiplication, so the sum cannot overflow
    // however many digits are sent. "prxstop-12=Stop" with prefix length 8 gives 12 under a
    // maximum of 20, but 0 under a maximum of 9.
    uint64_t value = 0;
    const char* c = digits;
    for (; *c >= '0' && *c <= '9'; ++c) {
        value = value * 10 + static_cast<uint64_t>(*c - '0');
        if (value > maximum)
            return 0;
    }
    if (c == digits || (*c != '=' && *c != '\0'))
        return 0;
    return static_cast<uint32_t>(value);
}

void CWebCommands::SaveLogSettings()
{
    // Submitted comes first, so that a page merely opened, with no "SUBMIT=" field, ends here
    // silently; MayChange would note and log a refusal for it.
    if (!Submitted() || !MayChange("logging and capture"))
        return;
    IWebApplication* application = m_session.GetApplication();
    const CHttpRequest& request = m_session.Request();
    // A pass of its own finds the clear box, because its field may stand after the CAPTURE field
    // that needs the answer.
    bool clear = false;
    for (int i = 0; i < request.GetFieldCount(); ++i)
        if (strcmp(request.GetField(i), "CLEARCAPFILE=CHECKED") == 0)
            clear = true;
    for (int i = 0; i < request.GetFieldCount(); ++i) {
        const char* field = request.GetField(i);
        if (StartsWith(field, "LOGGING=")) {
            const char* value = field + strlen("LOGGING=");
            int level = ParseLogLevel(value);
            if (level == 0) {
                Note("The log level \"%.*s\" is not a level; the level was not changed.", kQuotedField, value);
                continue;
            }
            int before = application->GetLogLevel();
            application->SetLogLevel(level, "Web Interface");
            if (level != before)
                Note("Log level set to %s.", LogLevelName(level));
        } else if (strcmp(field, "CAPTURE=OFF") == 0) {
            // The call flips the state, so it is made only when the present state differs from the
            // one asked for; otherwise capture would switch the wrong way.
            if (application->IsCaptureOn()) {
                application->ToggleCapture(clear);
                // The toggle was given the clear request, so the step after the loop must not
                // carry it out again.
                clear = false;
                Note("Capture switched off.");
            }
        } else if (strcmp(field, "CAPTURE=ON") == 0) {
            if (!application->IsCaptureOn()) {
                application->ToggleCapture(clear);
                if (clear)
                    Note("Capture file cleared.");
                clear = false;
                if (application->IsCaptureOn())
                    Note("Capture switched on.");
                else
                    Note("Capture could not be switched on; the log says why.");
            }
        } else if (StartsWith(field, "CAPFILTER=")) {
            const char* value = field + strlen("CAPFILTER=");
            char before[1024];
            application->GetCaptureFilters(before, sizeof before);
            application->SetCaptureFilters(value);
            char after[1024];
            application->GetCaptureFilters(after, sizeof after);
            // The filters were read back after setting, so the note shows what was accepted rather
            // than what was typed. It also appears when text was sent but no filter came of it,
            // even if there was none before, because that differs in effect from an empty field.
            if (strcmp(before, after) != 0 || (value[0] && !after[0]))
                Note(after[0] ? "Capture filters: %s." : "Capture filters: none (%s).",
                     after[0] ? after : (value[0] ? "no valid mask was given, so no client is captured"
                                                  : "every client is captured"));
        }
    }
    // Still set only when no toggle took the request, for instance when the form says CAPTURE=ON
    // and capture is on already.
    if (clear) {
        application->ClearCaptureFile();
        Note("Capture file cleared.");
    }
}

void CWebCommands::CalculateSystemStats()
{
    m_session.Variables().CalculateSystemStats();
}

void CWebCommands::GenerateProxyStats()
{
    IWebApplication* application = m_session.GetApplication();
    CPropertyStore* properties = application->GetProperties();
    int count = properties ? properties->GetInt("Proxy.count", 0) : 0;
    // Stored in the member before any row is handed over, since SetProxyStats is given only the
    // row and not its template.
    m_proxyRowTemplate = GetObject(kProxyRowTemplate);
    if (!m_proxyRowTemplate)
        return;
    std::vector<ProxyStatusRow> rows;
    for (int index = 0; index < count; ++index) {
        rows.clear();
        application->WriteProxyStatus(rows, index);
        for (const ProxyStatusRow& row : rows)
            m_session.SetProxyStats(row);
    }
}

void CWebCommands::GenerateSessionList()
{
    m_sessionRowTemplate = GetObject(kSessionRowTemplate);
    if (!m_sessionRowTemplate)
        return;
    std::vector<SessionStatusRow> rows;
    m_session.GetApplication()->WriteSessionEntries(rows);
    for (const SessionStatusRow& row : rows)
        m_session.SetSessionEntry(row);
}

void CWebCommands::DeleteSessions()
{
    if (!Submitted())
        return;
    IWebApplication* application = m_session.GetApplication();
    const char* prefix = application->GetInstanceTag();
    size_t prefixLength = strlen(prefix);
    const CHttpRequest& request = m_session.Request();
    bool allowed = false;
    bool asked = false;
    for (int i = 0; i < request.GetFieldCount(); ++i) {
        const char* field = request.GetField(i);
        // Comparing zero characters counts as equal, so without the length test an empty instance
        // tag would claim every field of the form.
        bool ours = prefixLength > 0 && strncasecmp(field, prefix, prefixLength) == 0;
        if (!ours) {
            if (LooksLikeSessionKey(field))
                Note("Session %.*s belongs to an earlier run of the proxy and was left alone.", NameLength(field),
                     field);
            continue;
        }
        // Permission is asked at the first field that carries this run's tag, so a refusal is
        // noted and logged once however many sessions were chosen, and a form without such fields
        // causes none.
        if (!asked) {
            asked = true;
            allowed = MayChange("sessions");
        }
        if (!allowed)
            return;
        uint32_t number = ParseFieldNumber(field, prefixLength, UINT32_MAX);
        if (number == 0) {
            Note("\"%.*s\" does not name a session; nothing was ended for it.", NameLength(field), field);
            continue;
        }
        if (!application->TerminateSession(number)) {
            Note("Session %u was not found; it may have ended already.", number);
            continue;
        }
        Note("Session %u ended.", number);
        m_session.GetServices()->Log(LOG_INFO, "Session %u ended from the web console by %s", number,
                                     m_session.GetPeerText());
        // The session winds down before the next one is ended and before the list is shown.
        for (int waited = 0; waited < kSessionEndPauseMs && !m_session.GetServices()->IsStopping();
             waited += kPauseStepMs)
            SleepMilliseconds(kPauseStepMs);
    }
}

void CWebCommands::StartStopProxy()
{
    if (!Submitted())
        return;
    IWebApplication* application = m_session.GetApplication();
    CPropertyStore* properties = application->GetProperties();
    int count = properties ? properties->GetInt("Proxy.count", 0) : 0;
    const CHttpRequest& request = m_session.Request();
    bool asked = false;
    for (int i = 0; i < request.GetFieldCount(); ++i) {
        const char* field = request.GetField(i);
        bool start = StartsWithNoCase(field, kStartPrefix);
        bool stop = !start && StartsWithNoCase(field, kStopPrefix);
        if (!start && !stop)
            continue;
        if (!asked) {
            asked = true;
            if (!MayChange("proxy services"))
                return;
        }
        // A count of zero or below becomes a maximum of 0, under which no number is accepted; the
        // test also keeps a negative count from turning into a huge unsigned one.
        uint32_t number = ParseFieldNumber(field, strlen(start ? kStartPrefix : kStopPrefix),
                                           count > 0 ? static_cast<uint32_t>(count) : 0);
        if (number == 0) {
            Note("\"%.*s\" does not name a proxy service of this configuration; nothing was changed for it.",
                 NameLength(field), field);
            continue;
        }
        // The form counts from 1 and the application from 0, and state 0 resumes while 1 suspends:
        // "prxstop-3=" turns into index 2, state 1.
        application->SetProxyServiceState(static_cast<int>(number) - 1, start ? 0 : 1);
        Note("Proxy service %u %s.", number, start ? "resumed" : "suspended");
    }
}

void CWebCommands::LoadCurrentConfig()
{
    // Dropped before the read, so a failure leaves an empty editor and not text from earlier; the
    // errors go too, as they belong to the text being replaced.
    m_configText.reset();
    m_errors.Clear();
    ConfigText text;
    if (m_session.GetApplication()->ReadCurrentConfigFile(&text) && text.data)
        m_configText = std::move(text.data);
    else
        Note("The configuration file could not be read; the log says why.");
}

bool CWebCommands::ValidateSubmittedConfig(const char* text, bool cutAtZero)
{
    m_errors.Clear();
    size_t length = strlen(text);
    if (length > kMaxConfigText) {
        LoadCurrentConfig();
        Note("The configuration text sent has %zu bytes, more than the %zu the editor takes; it was neither "
             "validated nor saved, and the current file is shown.",
             length, kMaxConfigText);
        return false;
    }
    std::unique_ptr<char[]> copy(new (std::nothrow) char[length + 1]);
    if (!copy) {
        LoadCurrentConfig();
        Note("Out of memory: the configuration text was neither validated nor saved.");
        return false;
    }
    // The copy has room for exactly the text's length and the zero, so the conversion must never
    // make the text longer.
    ConvertCrLf(copy.get(), text);
    m_configText = std::move(copy);
    if (cutAtZero) {
        // The editor shows what came before the zero byte; the line is the one it stood in.
        int line = 1;
        for (const char* c = m_configText.get(); *c; ++c)
            line += *c == '\n' ? 1 : 0;
        m_errors.Add(line, "The text holds a zero byte here; it was neither validated nor saved.");
        return false;
    }
    // True says that validation ran, not that it passed; the caller reads the outcome from
    // m_errors.
    m_session.GetApplication()->ValidateConfigText(m_configText.get(), m_errors);
    return true;
}

void CWebCommands::ProxyConfigChanges()
{
    enum class Action { None, Validate, Save };
    const CHttpRequest& request = m_session.Request();
    Action action = Action::None;
    bool restart = false;
    int configField = -1;
    for (int i = 0; i < request.GetFieldCount(); ++i) {
        const char* field = request.GetField(i);
        // The position of the text is kept, not a pointer, because FieldCutAtZero asks for it.
        // When several action fields are sent, the last one decides. "SAVERESTART=" does not begin
        // with "SAVE=", hence its own test; the restart mark it sets has no effect when only
        // validating.
        if (StartsWith(field, "CONFIGDATA="))
            configField = i;
        else if (StartsWith(field, "SAVE=") || StartsWith(field, "SAVERESTART="))
            action = Action::Save;
        else if (StartsWith(field, "VALIDATE="))
            action = Action::Validate;
        if (StartsWith(field, "SAVERESTART="))
            restart = true;
    }
    if (configField < 0)
        action = Action::None;
    // Checking alone is guarded as well; after a refusal the page goes on with the current file
    // instead of the posted text.
    if (action != Action::None &&
        !MayChange(action == Action::Save ? "configuration file" : "configuration check"))
        action = Action::None;
    if (action == Action::None) {
        LoadCurrentConfig();
        return;
    }
    const char* text = request.GetField(configField) + strlen("CONFIGDATA=");
    if (!ValidateSubmittedConfig(text, request.FieldCutAtZero(configField)))
        return;
    int errors = m_errors.Count();
    if (action == Action::Validate) {
        if (errors == 0)
            Note("The configuration has no errors. It was not saved.");
        else
            Note("The configuration has %d error%s; nothing was saved.", errors, errors == 1 ? "" : "s");
        return;
    }
    if (errors > 0) {
        Note("The configuration has %d error%s; nothing was saved%s.", errors, errors == 1 ? "" : "s",
             restart ? " and the proxy was not restarted" : "");
        return;
    }
    IWebApplication* application = m_session.GetApplication();
    if (!application->StoreConfigFile(m_configText.get())) {
        Note("The configuration file could not be written; the log says why. The text stays in the editor.");
        return;
    }
    Note("The configuration was saved.");
    m_session.GetServices()->Log(LOG_CRITICAL, "Configuration file changed by Web Interface from %s",
                                 m_session.GetPeerText());
    // Has to follow the store, because it frees the text that was written. Reading the file back
    // makes the editor show what is on disk now.
    LoadCurrentConfig();
    if (restart) {
        application->RequestRestart();
        Note("A restart into the saved configuration was requested.");
    }
}

const char* CWebCommands::GetCurrentError() const
{
    // An index at the row limit stands for the closing row that counts the remaining errors; below
    // it the index picks a message from the list.
    if (m_errorIndex >= kMaxErrorRows)
        return m_overflowText;
    return m_errors.GetMessage(m_errorIndex);
}

void CWebCommands::GenerateProxyConfigErrors()
{
    int count = m_errors.Count();
    if (count == 0)
        return;
    const CHtmlObject* row = GetObject(kConfigErrorTemplate);
    if (!row)
        return;
    // RenderRowTemplate takes no error, so the member index is the loop variable and
    // GetCurrentError reads it for the row being rendered. With 205 errors, indexes 0 to 199 show
    // messages, then the index is set to 200 and a last row says "... and 5 more errors, not
    // shown."
    for (m_errorIndex = 0; m_errorIndex < count && m_errorIndex < kMaxErrorRows; ++m_errorIndex)
        m_session.RenderRowTemplate(row);
    if (count > kMaxErrorRows) {
        m_errorIndex = kMaxErrorRows;
        snprintf(m_overflowText, sizeof m_overflowText, "... and %d more errors, not shown.", count - kMaxErrorRows);
        m_session.RenderRowTemplate(row);
    }
    m_errorIndex = 0;
}

void CWebCommands::ServiceRestart()
{
    if (!Submitted() || !MayChange("restart"))
        return;
    m_session.GetApplication()->RequestRestart();
    m_session.GetServices()->Log(LOG_CRITICAL, "Restart requested by Web Interface from %s",
                                 m_session.GetPeerText());
    Note("A restart was requested.");
}

void CWebCommands::SshSettings()
{
    // As with the log settings, a page opened without submitting passes by silently, and only a
    // submitted form can be refused.
    if (!Submitted() || !MayChange("saved SSH host keys"))
        return;
    m_session.GetApplication()->DeleteSshKeys(false);
    m_session.GetServices()->Log(LOG_WARNING, "Saved SSH host keys deleted by Web Interface from %s",
                                 m_session.GetPeerText());
    Note("The saved SSH host keys were deleted; hosts are checked afresh at their next connection.");
}
