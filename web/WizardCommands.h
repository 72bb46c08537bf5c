#pragma once
#include <string>

class CWebSession;
struct WizardValues;

// The configuration wizard's commands, variables and conditions for one
// connection. The pages "wizardhost.html", "wizardproxy.html",
// "wizardhttp.html", "wizardother.html" and "wizarddone.html" each post their
// form to the next page, whose exec command checks and stores the posted
// step: "wizard-proxy" the host service, "wizard-http" the proxy service,
// "wizard-other" the web server, "wizard-done" the other settings, after
// which the configuration is validated, written with the account file, and a
// restart is requested ("wizard-host" does nothing).
//
// The steps act only while the configuration has neither a proxy service
// nor a host service (the test that opens the wizard); on a configured
// system every step is refused with a message and changes nothing.
//
// The values are process-wide (they outlive a restart of the application
// object, so a later wizard run starts from them) and guarded by a lock of
// their own. A step is taken only from a POST whose Origin, if any, names
// its Host, and only after the step before it: a form with a field of
// another step, a field given twice, a missing or bad value, a port in use,
// or values that the configuration language refuses are refused with a
// message ("wizard-message") and change nothing.
class CWizardCommands {
public:
    explicit CWizardCommands(CWebSession& session) : m_session(session) {}
    CWizardCommands(const CWizardCommands&) = delete;
    CWizardCommands& operator=(const CWizardCommands&) = delete;

    // true when the name is a wizard command (then it was carried out).
    bool Exec(const char* name);
    // The value of a wizard variable, or null for another name.
    const char* GetVariable(const char* name);
    // 1 or 0 for a wizard condition, -1 for another name.
    int IsTrue(const char* name);

    // Tests: forgets every value and step.
    static void ResetForTesting();

private:
    enum class Outcome {
        None,
        Stored,
        Refused,
        Done,
    };

    void RunStep(int step);
    // The checks of a step that need the running system; empty when they pass.
    std::string CheckSystem(const WizardValues& values, int step);
    std::string Validate(const std::string& text);
    void Finish(const WizardValues& values);
    void Refuse(std::string message);

    CWebSession& m_session;
    Outcome m_outcome = Outcome::None;
    std::string m_message;
    std::string m_variable;
};
