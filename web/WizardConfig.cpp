/*
 * Turns the wizard's form fields into values, checks them, and writes them out as configuration
 * and account text. One table ties each field to its step, its member and its limits, and
 * clearing, parsing and checking all walk that table. For one form the caller first runs
 * ClearWizardStepFlags, then ParseWizardField for each field, then CheckWizardStep. The generators
 * insert the values without escaping, so they depend on those checks having passed. The functions
 * keep no state; everything lives in the WizardValues passed in.
 */
#include "web/WizardConfig.h"

#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <strings.h>

#include "runtime/InetAddress.h"

namespace {

// Exactly one of text and flag is set, and it decides how the value is stored. As pointers to
// members they name a place in any WizardValues, so one constant table serves every copy. The
// limit counts characters without a terminator and is not used for flags.
struct FieldRule {
    const char* prefix;
    int step;
    std::string WizardValues::*text;
    bool WizardValues::*flag;
    size_t limit;
    // The field must be in its step's form with a value.
    bool required;
};

// The web user and password become the account file's lines, whose texts
// hold at most 127 characters.
constexpr size_t kAccountValueLimit = 127;

// Each prefix ends in "=", so a name cannot match a longer one that begins the same way. The order
// within a step is also the order in which CheckWizardStep reports problems. A new text field
// needs only a row here to be cleared, parsed and checked, while a new flag must also be reset in
// ClearWizardStepFlags.
const FieldRule kFields[] = {
    {"HOSTADDR=", kWizardHostStep, &WizardValues::hostAddr, nullptr, 255, true},
    {"HOSTPORT=", kWizardHostStep, &WizardValues::hostPort, nullptr, 9, true},
    {"HOSTSSH=", kWizardHostStep, nullptr, &WizardValues::hostSsh, 0, false},
    {"HOSTTIMEOUT=", kWizardHostStep, &WizardValues::hostTimeout, nullptr, 19, true},
    {"HOSTABORT=", kWizardHostStep, nullptr, &WizardValues::hostAbort, 0, false},
    {"HOSTRECONNECT=", kWizardHostStep, &WizardValues::hostReconnect, nullptr, 768, false},
    {"PROXYADDR=", kWizardProxyStep, &WizardValues::proxyAddr, nullptr, 255, true},
    {"PROXYPORT=", kWizardProxyStep, &WizardValues::proxyPort, nullptr, 9, true},
    {"PROXYTIMEOUT=", kWizardProxyStep, &WizardValues::proxyTimeout, nullptr, 19, true},
    {"PROXYPASSPHRASE=", kWizardProxyStep, &WizardValues::proxyPassPhrase, nullptr, 255, false},
    {"HTTPADDR=", kWizardHttpStep, &WizardValues::httpAddr, nullptr, 255, true},
    {"HTTPPORT=", kWizardHttpStep, &WizardValues::httpPort, nullptr, 9, true},
    {"HTTPUSER=", kWizardHttpStep, &WizardValues::httpUser, nullptr, kAccountValueLimit, true},
    {"HTTPPASS=", kWizardHttpStep, &WizardValues::httpPass, nullptr, kAccountValueLimit, true},
    {"HTTPSSL=", kWizardHttpStep, nullptr, &WizardValues::httpSsl, 0, false},
    {"LOGLEVEL=", kWizardOtherStep, &WizardValues::logLevel, nullptr, 9, true},
    {"RESTART=", kWizardOtherStep, &WizardValues::restart, nullptr, 255, false},
};

// Kept out of the table because this one field chooses between two flags, which a rule with a
// single member cannot express.
constexpr char kEncryptionField[] = "PROXYENCRYPTION=";

// The names of the fields in messages: the prefix without its "=".
std::string FieldName(const char* prefix)
{
    return std::string(prefix, strlen(prefix) - 1);
}

// clear alone only sets the length to zero and leaves the characters in the buffer.
// OPENSSL_cleanse overwrites them in a way the compiler does not drop.
void Wipe(std::string& text)
{
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// Control characters (CR and LF among them) and quotes would change the
// statement the value is written into.
bool IsUnsafeText(const std::string& text)
{
    // The character must be unsigned: where char is signed, bytes from 0x80 up would be negative,
    // fall below 0x20 and refuse every accented letter in UTF-8.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F || c == '"' || c == '\'')
            return true;
    return false;
}

bool IsPort(const std::string& text)
{
    // At most five digits also means that strtol cannot overflow. "65536" gets past the digit test
    // and is refused by the range, as is "0".
    if (text.empty() || text.size() > 5)
        return false;
    // strtol would accept a sign or leading blanks and stop quietly at the first letter, so
    // everything but digits is refused beforehand.
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    long port = strtol(text.c_str(), nullptr, 10);
    return port >= 1 && port <= 65535;
}

// Looks only for spaces, because tabs and other control characters have already been refused by
// IsUnsafeText.
bool HasOuterBlank(const std::string& text)
{
    return !text.empty() && (text.front() == ' ' || text.back() == ' ');
}

// The account file reads a line beginning with "#" as a comment and trims
// blanks, and its second text must not read as an address: values that
// would not come back as they were written are refused.
std::string CheckAccountValues(const WizardValues& values)
{
    // The account line joins user and password with a colon, so a user such as "a:b" would be
    // split in the wrong place when read back. The password may hold one.
    if (values.httpUser.find(':') != std::string::npos)
        return "The web user must not hold a colon.";
    // Both texts are required and were found not to be empty before this call, so there is a first
    // character to look at.
    if (values.httpUser[0] == '#' || values.httpPass[0] == '#')
        return "The web user and password must not begin with #.";
    if (HasOuterBlank(values.httpUser) || HasOuterBlank(values.httpPass))
        return "The web user and password must not begin or end with a blank.";
    // The password also stands alone on a line of the account file, just before the address line,
    // so it must not be mistaken for one.
    CInetAddress address;
    if (address.ParseCidr(values.httpPass.c_str()))
        return "The web password must not read as an address.";
    return "";
}

}  // namespace

// The names are worded to fit messages such as "The web server page". Every number without a case
// of its own is called "other settings".
const char* WizardStepName(int step)
{
    switch (step) {
    case kWizardHostStep:
        return "host service";
    case kWizardProxyStep:
        return "proxy service";
    case kWizardHttpStep:
        return "web server";
    default:
        return "other settings";
    }
}

// Clears the two secret texts and leaves the rest, so the other values survive for a later run of
// the wizard.
void WizardValues::WipeSecrets()
{
    Wipe(proxyPassPhrase);
    Wipe(httpPass);
}

// Prepares the values for a new form of one step and leaves the other steps alone. Without it, a
// box that was checked last time and is unchecked now would stay on, since the form does not
// mention it.
void ClearWizardStepFlags(WizardValues& values, int step)
{
    switch (step) {
    case kWizardHostStep:
        values.hostSsh = false;
        values.hostAbort = false;
        break;
    case kWizardProxyStep:
        values.proxySsl = false;
        values.proxyCustom = false;
        break;
    case kWizardHttpStep:
        values.httpSsl = false;
        break;
    default:
        break;
    }
    // A step's form gives all of its texts: one it leaves out counts as missing.
    for (const FieldRule& rule : kFields)
        if (rule.step == step && rule.text)
            Wipe(values.*rule.text);
}

// Sets fieldStep and name for every result except NotWizard, so the caller can build its messages
// from them. It judges only the step and the length; empty or unsuitable texts are left to
// CheckWizardStep.
WizardFieldResult ParseWizardField(const char* field, int step, WizardValues& values, int* fieldStep,
                                   std::string* name)
{
    // This name is compared without regard to case, while the fields in the table must match
    // exactly.
    if (strncasecmp(field, kEncryptionField, sizeof kEncryptionField - 1) == 0) {
        *fieldStep = kWizardProxyStep;
        *name = FieldName(kEncryptionField);
        if (step != kWizardProxyStep)
            return WizardFieldResult::OtherStep;
        const char* value = field + sizeof kEncryptionField - 1;
        // Any value other than these two leaves both flags as ClearWizardStepFlags set them, which
        // means neither SSL nor a pass phrase.
        if (strcasecmp(value, "SSL") == 0)
            values.proxySsl = true;
        else if (strcasecmp(value, "Custom") == 0)
            values.proxyCustom = true;
        return WizardFieldResult::Stored;
    }
    for (const FieldRule& rule : kFields) {
        size_t length = strlen(rule.prefix);
        if (strncmp(field, rule.prefix, length) != 0)
            continue;
        *fieldStep = rule.step;
        *name = FieldName(rule.prefix);
        // Tested before anything is stored, so a field of another page cannot change that page's
        // values.
        if (rule.step != step)
            return WizardFieldResult::OtherStep;
        const char* value = field + length;
        if (rule.flag) {
            // A box counts as on when its field is present with any value but OFF: "HOSTSSH=ON"
            // and even "HOSTSSH=" set the flag.
            values.*rule.flag = strcasecmp(value, "OFF") != 0;
        } else {
            // The limit itself is still allowed: a web user of 127 characters is stored and one of
            // 128 is refused. The text is never cut, since a shortened password would lock its
            // owner out.
            if (strlen(value) > rule.limit)
                return WizardFieldResult::TooLong;
            values.*rule.text = value;
        }
        return WizardFieldResult::Stored;
    }
    return WizardFieldResult::NotWizard;
}

// First applies the table's general rules to each text of the step, then the rules that belong to
// one step. The first problem found is returned as a sentence for the page, and an empty string
// means all is well.
std::string CheckWizardStep(const WizardValues& values, int step)
{
    for (const FieldRule& rule : kFields) {
        if (rule.step != step || !rule.text)
            continue;
        const std::string& text = values.*rule.text;
        if (rule.required && text.empty())
            return "The " + std::string(WizardStepName(step)) + " page left " + FieldName(rule.prefix) + " empty.";
        // Optional texts are tested as well, because they too are written into the configuration
        // when they are given.
        if (IsUnsafeText(text))
            return FieldName(rule.prefix) + " must not hold quotes, line ends or other control characters.";
    }
    switch (step) {
    case kWizardHostStep:
        if (!IsPort(values.hostPort))
            return "The host port must be a number from 1 to 65535.";
        break;
    case kWizardProxyStep:
        if (!IsPort(values.proxyPort))
            return "The proxy port must be a number from 1 to 65535.";
        // The pass phrase matters only with the Custom choice. Otherwise its length is not
        // checked, and the configuration leaves it out.
        if (values.proxyCustom && values.proxyPassPhrase.size() < 8)
            return "The proxy's encryption needs a pass phrase of at least 8 characters.";
        break;
    case kWizardHttpStep:
        if (!IsPort(values.httpPort))
            return "The web server port must be a number from 1 to 65535.";
        // The proxy port comes from an earlier step, which is why the steps must be completed in
        // order.
        if (values.httpPort == values.proxyPort)
            return "The web server and the proxy service cannot listen on the same port.";
        return CheckAccountValues(values);
    default:
        break;
    }
    return "";
}

// Builds the text from the first section to that of throughStep, relying on the steps being
// numbered in page order. RunStep uses the shorter forms to validate a wizard still under way;
// only the full one is written to disk. A host "myhost" with port "23" becomes "connect
// myhost:23".
std::string GenerateWizardConfig(const WizardValues& v, int throughStep)
{
    std::string text =
        "//=======================================================\n"
        "// Configuration file generated by the Quillarch wizard.\n"
        "//=======================================================\n";
    text += "\n\n// This is the connection to the telnet/ssh host.\nhostservice host1\n";
    text += "    connect " + v.hostAddr + ":" + v.hostPort + "\n";
    text += v.hostSsh ? "    ssh on\n    ssh-verify on\n" : "    ssh off\n";
    text += "    timeout " + v.hostTimeout + "\n";
    text += std::string("    undeliverable ") + (v.hostAbort ? "abort" : "retain") + "\n";
    // The two statements are alternatives: a given reconnect string is written in quotes, and
    // without one a buffer statement takes its place.
    if (!v.hostReconnect.empty())
        text += "    reconnect-string \"" + v.hostReconnect + "\"\n";
    else
        text += "    reconnect-buffer 5000\n";
    // These lines reach the file as comments. The doubled backslashes are C++ escapes, so the file
    // holds single ones.
    text += "\n// The next two lines (if uncommented) allow an AS/400 Workstation ID to be detected.\n"
            "//  codeset EBCDIC\n"
            "//  stationid-template \"Display[ .]+:\\s+(.+?)[ ]\"\n";
    if (throughStep < kWizardProxyStep)
        return text;
    text += "\n\n// This is the connection to the telnet/ssh client.\nproxyservice proxy1\n    server host1\n";
    text += "    listen " + v.proxyAddr + ":" + v.proxyPort + "\n";
    text += "    timeout " + v.proxyTimeout + "\n";
    // The section gets either an encryption or an ssl line, never both, and the pass phrase wins
    // if both flags are set.
    if (v.proxyCustom)
        text += "    encryption \"" + v.proxyPassPhrase + "\"\n";
    else
        text += std::string("    ssl ") + (v.proxySsl ? "on" : "off") + "\n";
    if (throughStep < kWizardHttpStep)
        return text;
    text += "\n\n// This is the web browser interface.\n";
    text += "httpserver " + v.httpAddr + ":" + v.httpPort + "\n";
    text += std::string("    ssl ") + (v.httpSsl ? "on" : "off") + "\n";
    if (throughStep < kWizardOtherStep)
        return text;
    text += "\n\n// This is how detailed the log file will be.\n";
    text += "loglevel " + v.logLevel + "\n";
    text += "\n// This controls the data capturing support.\ncapture off\n    clear off\n";
    text += "\n// This controls the automatic restart support.\n";
    // Without a restart time the file gets only a commented example, so no restart statement takes
    // effect.
    if (!v.restart.empty())
        text += "restart " + v.restart + "\n";
    else
        text += "// restart SU02:00\n";
    return text;
}

// Writes a comment, then "user:password", the password alone, and an address range covering all of
// IPv4. The order matters, as the comment itself refers to line three. The password stands in the
// result twice in the clear, so the caller has to wipe the string after use.
std::string GenerateWizardAccount(const WizardValues& v)
{
    return "# Please change the admin password on line three of the file from the Quillarch Web Server interface\n" +
           v.httpUser + ":" + v.httpPass + "\n" + v.httpPass + "\n0.0.0.0/0\n";
}
