#pragma once
#include <cstddef>
#include <string>

// The configuration wizard's values and the texts it generates. The wizard
// has four forms, each posted to the next page: the host service (step 1),
// the proxy service (step 2), the web server (step 3) and the other settings
// (step 4). Each form's fields are checked and stored together; the last
// step writes a configuration with one host service, one proxy service, the
// web server, the log level, the capture settings and an optional restart
// time, and the web account file.

enum WizardStep {
    kWizardNoStep = 0,
    kWizardHostStep = 1,
    kWizardProxyStep = 2,
    kWizardHttpStep = 3,
    kWizardOtherStep = 4,
};

// The fields as last submitted. Texts are the values of the form fields of
// the same names; flags are set by check boxes (any value but "OFF").
struct WizardValues {
    std::string hostAddr;       // HOSTADDR=
    std::string hostPort;       // HOSTPORT=
    bool hostSsh = false;       // HOSTSSH=
    std::string hostTimeout;    // HOSTTIMEOUT=
    bool hostAbort = false;     // HOSTABORT=
    std::string hostReconnect;  // HOSTRECONNECT=
    std::string proxyAddr;      // PROXYADDR=
    std::string proxyPort;      // PROXYPORT=
    std::string proxyTimeout;   // PROXYTIMEOUT=
    bool proxySsl = false;      // PROXYENCRYPTION=SSL (any case)
    bool proxyCustom = false;   // PROXYENCRYPTION=Custom (any case)
    std::string proxyPassPhrase;  // PROXYPASSPHRASE=
    std::string httpAddr;       // HTTPADDR=
    std::string httpPort;       // HTTPPORT=
    std::string httpUser;       // HTTPUSER=
    std::string httpPass;       // HTTPPASS=
    bool httpSsl = false;       // HTTPSSL=
    std::string logLevel;       // LOGLEVEL=
    std::string restart;        // RESTART=

    // Overwrites the secrets.
    void WipeSecrets();
};

// The page of a step in messages: "host service", "proxy service", "web
// server" or "other settings".
const char* WizardStepName(int step);

// Clears the check-box flags of a step's form: a clear check box sends no field.
void ClearWizardStepFlags(WizardValues& values, int step);

// What one form field is to the wizard.
enum class WizardFieldResult {
    NotWizard,   // no wizard field: ignored
    Stored,      // stored into values
    OtherStep,   // a field of another step's form
    TooLong,     // longer than its buffer
};

// Stores one field ("NAME=value") of the step's form into values. The step
// of the field is given back in *fieldStep and its name in *name (for
// messages). Field names other than PROXYENCRYPTION are case-sensitive
// prefixes; PROXYENCRYPTION=SSL and =Custom are whole fields in any case.
WizardFieldResult ParseWizardField(const char* field, int step, WizardValues& values, int* fieldStep,
                                   std::string* name);

// Checks the values of one step that the configuration language does not:
// required fields present, no control characters or quotes, ports of 1 to
// 65535, a web user and password that the account file can hold. Empty
// result when they pass, else a message for the page.
std::string CheckWizardStep(const WizardValues& values, int step);

// The configuration text of the steps from 1 to throughStep (a later step's
// statements are left out, so an earlier step can be checked on its own);
// kWizardOtherStep gives the whole file.
std::string GenerateWizardConfig(const WizardValues& values, int throughStep);

// The account file text: a comment, "user:password", the administrator pass
// phrase (the password) and a filter that admits every address.
std::string GenerateWizardAccount(const WizardValues& values);
