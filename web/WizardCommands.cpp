/*
 * Runs the setup wizard on the server: each posted page is parsed, checked and stored, and the
 * last one writes the files and requests a restart. Exec maps a command to the step it must store,
 * and RunStep works on a private copy of the process-wide values, which replaces the shared ones
 * only after all checks have passed. The result stays in the connection's outcome and message,
 * which the page being rendered reads through IsTrue and GetVariable. Exec must therefore run
 * before the template asks for them. A mutex guards the shared values and the progress mark, and
 * it is not held while the checks run.
 */
#include "web/WizardCommands.h"

#include "config/ErrorList.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <openssl/crypto.h>
#include <set>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "config/ErrorList.h"
#include "runtime/InetAddress.h"
#include "runtime/LogLevel.h"
#include "runtime/PropertyStore.h"
#include "runtime/Socket.h"
#include "web/WebApplication.h"
#include "web/WebLog.h"
#include "web/WebServices.h"
#include "web/WebSession.h"
#include "web/WizardConfig.h"

namespace {

constexpr char kSubmitField[] = "SUBMIT=";
constexpr char kConfiguredRefusal[] =
    "The wizard sets up only a system without proxy and host services; this one has them. Change its "
    "configuration on the configuration page.";

// The wizard's values and the last step completed, for the whole process.
struct WizardState {
    // Guards both members below. RunStep takes it only to copy values in or out, because trying a
    // listener or resolving a host name can take long and would hold up other connections.
    std::mutex lock;
    WizardValues values;
    // The highest step accepted so far. Comparing it with step - 1 relies on the step constants
    // being consecutive numbers in page order.
    int completed = kWizardNoStep;
};

// The local static is created on first use, which the language makes safe between threads, and
// every connection gets the same object.
WizardState& State()
{
    static WizardState state;
    return state;
}

// A command is named after the page it opens, while its step is that of the page before, whose
// form it receives. An entry with kWizardNoStep is recognised but stores nothing.
const struct {
    const char* name;
    int step;
} kCommands[] = {
    {"wizard-host", kWizardNoStep},
    {"wizard-proxy", kWizardHostStep},
    {"wizard-http", kWizardProxyStep},
    {"wizard-other", kWizardHttpStep},
    {"wizard-done", kWizardOtherStep},
};

// Tells a posted form from a page that was merely opened, for example through a link. Only the
// prefix counts, in this exact case; the button's value may be anything, even empty.
bool IsSubmitted(const CHttpRequest& request)
{
    for (int i = 0; i < request.GetFieldCount(); ++i)
        if (strncmp(request.GetField(i), kSubmitField, sizeof kSubmitField - 1) == 0)
            return true;
    return false;
}

// Whether the address and port can be listened on now: empty when they can,
// else why not. The web server's own port is free again after the restart.
std::string CheckListen(const std::string& host, const std::string& port, int numericOnly, const char* what)
{
    // The test is a real attempt to listen, so it describes this moment and does not reserve the
    // port for the restart.
    CInetAddress address;
    std::string text = host + ":" + port;
    // The proxy service passes 1 and takes only numeric addresses; the web server passes 0, so a
    // host name is resolved.
    if (!address.Parse(text.c_str(), numericOnly))
        return std::string("The ") + what + " address " + host +
               (numericOnly ? " is not a dotted IPv4 address." : " cannot be resolved.");
    CSocket probe;
    if (probe.CreateListener(address, 1) == 0)
        return "";
    // errno is saved at once because building the message strings below may change it.
    int error = errno;
    if (error == EADDRINUSE)
        return std::string("The ") + what + " port " + port + " is in use on " + host + ".";
    if (error == EADDRNOTAVAIL)
        return std::string("The ") + what + " address " + host + " is not an address of this machine.";
    return std::string("The ") + what + " cannot listen on " + text + ": " + strerror(error) + ".";
}

// TLS needs the server's certificate and key files before the restart:
// without them the new configuration could not start.
std::string CheckTlsFiles(IWebApplication* application)
{
    CPropertyStore* properties = application->GetProperties();
    const char* keys[] = {"ServerCertFile", "ServerCertKeyFile"};
    const char* defaults[] = {"servercert.pem", "serverkey.pem"};
    for (int i = 0; i < 2; ++i) {
        char path[CWebServices::kPathSize];
        // A missing property store, a missing entry and an empty one all lead to the default file
        // name, so the path is never left unset.
        if (!properties || properties->GetString(keys[i], path, sizeof path) <= 0)
            snprintf(path, sizeof path, "%s", defaults[i]);
        // ResolvePath works in the same buffer, so the message names the path that was really
        // tried. Only readability is tested; the contents of the files are not looked at.
        if (!application->ResolvePath(path, sizeof path) || access(path, R_OK) != 0)
            return std::string("SSL needs the server's certificate and key: ") + path + " cannot be read.";
    }
    return "";
}

}  // namespace

void CWizardCommands::ResetForTesting()
{
    WizardState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // The secrets are overwritten first, since the assignment below would only replace the strings
    // and could leave their old bytes in memory.
    state.values.WipeSecrets();
    state.values = WizardValues();
    state.completed = kWizardNoStep;
}

// The return value says only that the name belongs to the wizard. Whether the step was stored or
// refused is read afterwards from the conditions and the message.
bool CWizardCommands::Exec(const char* name)
{
    for (const auto& command : kCommands) {
        if (strcasecmp(name, command.name) != 0)
            continue;
        // The outcome belongs to this request; the connection serves more.
        m_outcome = Outcome::None;
        m_message.clear();
        if (command.step != kWizardNoStep)
            RunStep(command.step);
        return true;
    }
    return false;
}

// Each value is copied into m_variable under the lock, because another connection may change the
// shared strings once the lock is released. The pointer returned lasts until the next wizard
// variable is asked for. The password and the pass phrase have no variable here, so pages cannot
// show them again.
const char* CWizardCommands::GetVariable(const char* name)
{
    WizardState& state = State();
    if (strcasecmp(name, "wizard-message") == 0) {
        m_variable = m_message;
    } else if (strcasecmp(name, "wizard-http-addr") == 0) {
        {
            std::lock_guard<std::mutex> guard(state.lock);
            m_variable = state.values.httpAddr;
        }
        if (m_variable.empty() || strcasecmp(m_variable.c_str(), "0.0.0.0") == 0) {
            char host[256];
            m_session.GetServices()->GetLastHost(host, sizeof host);
            m_variable = host;
        }
    } else if (strcasecmp(name, "wizard-http-port") == 0) {
        {
            std::lock_guard<std::mutex> guard(state.lock);
            m_variable = state.values.httpPort;
        }
        // Until the wizard has one, the port this page is served on.
        if (m_variable.empty() && m_session.GetServices()->GetPort() > 0)
            m_variable = std::to_string(m_session.GetServices()->GetPort());
    } else if (strcasecmp(name, "wizard-ssh") == 0) {
        std::lock_guard<std::mutex> guard(state.lock);
        m_variable = state.values.hostSsh ? "yes" : "no";
    } else if (strcasecmp(name, "wizard-https") == 0) {
        std::lock_guard<std::mutex> guard(state.lock);
        m_variable = state.values.httpSsl ? "yes" : "no";
    } else {
        // Null, unlike an empty text, lets the caller tell a foreign name from a wizard value that
        // happens to be empty.
        return nullptr;
    }
    return m_variable.c_str();
}

// Both conditions are false after a stored step as well as after a page that was only opened;
// nothing here tells those two apart.
int CWizardCommands::IsTrue(const char* name)
{
    if (strcasecmp(name, "t-wizard-refused") == 0)
        return m_outcome == Outcome::Refused ? 1 : 0;
    if (strcasecmp(name, "t-wizard-done") == 0)
        return m_outcome == Outcome::Done ? 1 : 0;
    return -1;
}

// Sets what the page shows and logs the same text. It takes no lock and leaves the shared state
// alone, so RunStep may call it while holding the mutex.
void CWizardCommands::Refuse(std::string message)
{
    m_outcome = Outcome::Refused;
    m_message = std::move(message);
    WebLog(m_session.GetApplication(), LOG_WARNING, "HTTP wizard step refused for %s: %s", m_session.GetPeerText(),
           m_message.c_str());
}

// The checks go from cheap to costly, and the first that fails ends the step with its message.
// Nothing shared changes on the way except that a failed check of the form can lower the progress
// mark.
void CWizardCommands::RunStep(int step)
{
    const CHttpRequest& request = m_session.Request();
    // The outcome stays None, so a page that is merely opened shows neither a refusal nor a
    // success.
    if (!IsSubmitted(request))
        return;
    // A configured system is changed only through pages that ask for more
    // than the console's password (the account page asks for the pass phrase).
    if (!m_session.GetApplication()->HasNoServices())
        return Refuse(kConfiguredRefusal);
    if (!CWebSession::MayChangeState(request, m_session.IsTls()))
        return Refuse("The wizard takes only forms posted from this console's own pages.");
    WizardState& state = State();
    WizardValues values;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // The proxy step needs the host step completed. A higher mark passes too, so the user can
        // go back and send an earlier page again.
        if (state.completed < step - 1)
            return Refuse(std::string("The ") + WizardStepName(step - 1) +
                          " page has not been completed; please start again at the first page.");
        values = state.values;
    }
    // Browsers do not send unchecked boxes, so each flag of the step must start as off and be set
    // only by a field that is present.
    ClearWizardStepFlags(values, step);
    std::set<std::string> seen;
    std::string problem;
    for (int i = 0; i < request.GetFieldCount() && problem.empty(); ++i) {
        int fieldStep = kWizardNoStep;
        std::string name;
        WizardFieldResult result = ParseWizardField(request.GetField(i), step, values, &fieldStep, &name);
        if (result == WizardFieldResult::NotWizard)
            continue;
        // The field has already been parsed into the copy by now. That does no harm, since a
        // problem found here discards the copy.
        if (!seen.insert(name).second)
            problem = "The form gives " + name + " more than once.";
        else if (result == WizardFieldResult::OtherStep)
            problem = "The form holds " + name + " of the " + WizardStepName(fieldStep) +
                      " page; each page sends its own.";
        else if (result == WizardFieldResult::TooLong)
            problem = name + " is too long.";
    }
    // CheckSystem relies on this order: it converts and opens ports that CheckWizardStep has found
    // to be valid numbers.
    if (problem.empty())
        problem = CheckWizardStep(values, step);
    if (problem.empty())
        problem = CheckSystem(values, step);
    // The text covers the steps up to this one, so an error is reported on the page that caused
    // it, not at the end of the wizard.
    if (problem.empty())
        problem = Validate(GenerateWizardConfig(values, step));
    if (!problem.empty()) {
        values.WipeSecrets();
        std::lock_guard<std::mutex> guard(state.lock);
        // A refused form takes back the progress from this page on. If the web server step was
        // done and a proxy form is refused, the mark falls to the host step and both pages must be
        // sent again; the stored values stay.
        if (state.completed > step - 1)
            state.completed = step - 1;
        return Refuse(problem);
    }
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // The old secrets are wiped before the assignment, which may otherwise leave them behind
        // in memory.
        state.values.WipeSecrets();
        state.values = values;
        // The last step counts as done only once its files are written.
        state.completed = step == kWizardOtherStep ? kWizardHttpStep : step;
    }
    // Finish locks the same mutex, which is not recursive, so the block above must have released
    // it first.
    if (step == kWizardOtherStep)
        Finish(values);
    else
        m_outcome = Outcome::Stored;
    // Wipes the local copy on the way out. The shared values keep their secrets, because the later
    // steps generate the configuration and the account file from them.
    values.WipeSecrets();
}

// Only the proxy and web server steps open ports or need certificate files; for the others the
// result is empty, which means passed.
std::string CWizardCommands::CheckSystem(const WizardValues& values, int step)
{
    IWebApplication* application = m_session.GetApplication();
    std::string problem;
    if (step == kWizardProxyStep) {
        problem = CheckListen(values.proxyAddr, values.proxyPort, 1, "proxy service");
        if (problem.empty() && values.proxySsl)
            problem = CheckTlsFiles(application);
    } else if (step == kWizardHttpStep) {
        // The web server's own port is given up at the restart.
        if (atoi(values.httpPort.c_str()) != m_session.GetServices()->GetPort())
            problem = CheckListen(values.httpAddr, values.httpPort, 0, "web server");
        if (problem.empty() && values.httpSsl)
            problem = CheckTlsFiles(application);
    }
    return problem;
}

std::string CWizardCommands::Validate(const std::string& text)
{
    CErrorList errors;
    if (m_session.GetApplication()->ValidateConfigText(text.c_str(), errors))
        return "";
    std::string problem = "The configuration language refuses these values:";
    for (int i = 0; i < errors.Count(); ++i)
        problem += std::string(" ") + errors.GetMessage(i);
    // An empty result would mean success, so a failure without any listed error still gets a
    // sentence of its own.
    if (errors.Count() == 0)
        problem += " the configuration could not be checked.";
    return problem;
}

// The configuration is written first, so a failure there leaves the account file untouched and the
// progress mark at the web server step, and the last page can simply be sent again. A failed
// account file does not undo the work: the outcome is still Done and only the message differs.
void CWizardCommands::Finish(const WizardValues& values)
{
    IWebApplication* application = m_session.GetApplication();
    if (!application->StoreConfigFile(GenerateWizardConfig(values, kWizardOtherStep).c_str()))
        return Refuse("The configuration file could not be written; nothing was changed (see the log).");
    {
        // A finished wizard starts again at its first page.
        WizardState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        state.completed = kWizardNoStep;
    }
    std::string account = GenerateWizardAccount(values);
    int accountWritten = m_session.GetServices()->WriteAccountFileText(account.c_str());
    // This text holds the password in the clear, so it is overwritten before its memory is
    // released.
    OPENSSL_cleanse(account.data(), account.size());
    m_outcome = Outcome::Done;
    m_message = accountWritten ? "The configuration and the web account were written."
                               : "The configuration was written; the web account was not (it comes from the command "
                                 "line or its file could not be written), so the console keeps its present account.";
    // Requested last, so that both files are in place before the new run reads them.
    application->RequestRestart();
}
