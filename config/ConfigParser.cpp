#include "config/ConfigParser.h"

#include <climits>
#include <cstdarg>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

#include "config/ConfigKeys.h"
#include "config/ConfigLabelIndex.h"
#include "config/ConfigRecords.h"
#include "config/ConfigSummary.h"
#include "config/ConfigTokenizer.h"
#include "config/ConfigValidation.h"
#include "config/ErrorList.h"
#include "config/RestartTime.h"
#include "config/ServiceSettings.h"
#include "config/TableEntry.h"
#include "runtime/InetAddress.h"
#include "runtime/LogLevel.h"
#include "runtime/PropertyStore.h"
#include "runtime/TextUtil.h"

using namespace config_keys;

namespace {

// One state per position in a statement.
enum ParserState {
    STATE_RECOVERY = 0,
    STATE_PROXY_LABEL = 1,
    STATE_PROXY_OPTIONS = 2,
    STATE_PROXY_AFTER = 3,
    STATE_HOST_LABEL = 4,
    STATE_HOST_OPTIONS = 5,
    STATE_HOST_AFTER = 6,
    STATE_TABLE_NAME = 7,
    STATE_TABLE_ENTRIES = 8,
    STATE_TABLE_END = 9,
    STATE_LOGLEVEL_VALUE = 10,
    STATE_LOGLEVEL_AFTER = 11,
    STATE_CAPTURE_VALUE = 12,
    STATE_CAPTURE_OPTIONS = 13,
    STATE_CAPTURE_AFTER = 14,
    STATE_RESTART_LIST = 15,
    STATE_RESTART_AFTER = 16,
    STATE_HTTP_ADDRESS = 17,
    STATE_HTTP_OPTIONS = 18,
    STATE_HTTP_AFTER = 19,
    STATE_FINISH = 20,
};

constexpr int kDefaultLogLevel = 4;
constexpr int kMinPasswordLength = 8;
constexpr size_t kMaxPasswordLength = 255;
constexpr size_t kMaxTableNameLength = 127;
constexpr size_t kMaxIncludeListLength = 3999;
constexpr int kMaxPort = 65535;
constexpr int kMaxRequestPool = 100;
constexpr size_t kHostNameSize = ConfigToken::kMaxLength + 1;
// Shown in place of tokens that may hold a password.
constexpr char kHiddenToken[] = "********";

bool IsStatementKeyword(int type)
{
    switch (type) {
    case CFG_KEYWORD_CAPTURE:
    case CFG_KEYWORD_HOSTSERVICE:
    case CFG_KEYWORD_HTTPSERVER:
    case CFG_KEYWORD_LOGLEVEL:
    case CFG_KEYWORD_PROXYSERVICE:
    case CFG_KEYWORD_RESTART:
    case CFG_KEYWORD_TABLE:
        return true;
    default:
        return false;
    }
}

// The state in which the statement that the token begins is read; 0 (error
// recovery) for a token that begins no statement.
int StatementParserState(int type)
{
    switch (type) {
    case CFG_KEYWORD_PROXYSERVICE:
        return STATE_PROXY_LABEL;
    case CFG_KEYWORD_HOSTSERVICE:
        return STATE_HOST_LABEL;
    case CFG_KEYWORD_TABLE:
        return STATE_TABLE_NAME;
    case CFG_KEYWORD_LOGLEVEL:
        return STATE_LOGLEVEL_VALUE;
    case CFG_KEYWORD_CAPTURE:
        return STATE_CAPTURE_VALUE;
    case CFG_KEYWORD_RESTART:
        return STATE_RESTART_LIST;
    case CFG_KEYWORD_HTTPSERVER:
        return STATE_HTTP_ADDRESS;
    default:
        return STATE_RECOVERY;
    }
}

// The decimal number at the start of the text: 0 without digits, -1 when it
// does not fit an int. Signs are not read, so no count can be negative.
int LeadingNumber(const char* text)
{
    long long value = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT_MAX)
            return -1;
    }
    return static_cast<int>(value);
}

// True for a text "host:port" whose port is 1 to 65535 in digits only.
bool HasValidHttpPort(const char* text)
{
    const char* colon = strchr(text, ':');
    if (!colon || colon[1] == '\0')
        return false;
    for (const char* p = colon + 1; *p != '\0'; ++p)
        if (*p < '0' || *p > '9')
            return false;
    int port = LeadingNumber(colon + 1);
    return port >= 1 && port <= kMaxPort;
}

// The texts and keys of a listen or connect option.
struct AddressOption {
    int namesAllowed;
    const char* ipKey;
    const char* portKey;
    const char* formatError;
    const char* rangeError;
};

const AddressOption kListenOption = {0, kProxyIp, kProxyPort, "Error: Proxy IP address format error: '%s'",
                                     "Error: Proxy port number is out of range (%d)"};
const AddressOption kConnectOption = {1, kHostIp, kHostPort, "Error: Host connect IP address format error: '%s'",
                                      "Error: Port number out of range (%d)"};

class ConfigParser {
public:
    ConfigParser(const char* text, size_t length, CPropertyStore& store, CErrorList& errors, IApplicationLog* log)
        : m_scanner(text, length), m_store(store), m_errors(errors), m_log(log), m_firstError(errors.Count()),
          m_hostLabels(ConfigLabelIndex::FromStore(store, kHostCount, kHostLabel)),
          m_proxyLabels(ConfigLabelIndex::FromStore(store, kProxyCount, kProxyLabel))
    {
    }
    ~ConfigParser() { OPENSSL_cleanse(m_token.text, sizeof m_token.text); }
    ConfigParser(const ConfigParser&) = delete;
    ConfigParser& operator=(const ConfigParser&) = delete;

    // hostSettings, when given, receives the host services' records after a
    // parse without errors.
    int Run(std::vector<HostServiceSettings>* hostSettings);

private:
    int Next() { return NextConfigToken(m_scanner, m_token); }
    bool IsValue() const { return m_token.type == CFG_TOKEN_VALUE; }
    // Reads an option's value; false when the next token is not one.
    bool ReadValue() { return Next() == CFG_TOKEN_VALUE; }
    bool NoErrors() const { return m_errors.Count() == m_firstError; }
    // The current token's text as error messages may show it.
    const char* Shown() const;
    // Adds a message at the current token's line.
    void Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The value as a boolean; an invalid one adds the invalid-value message for the option and gives -1.
    int BooleanValue(const char* option);
    void InvalidValue(const char* option) { Error("Error: Invalid value for '%s': '%s'", option, Shown()); }
    // Stores a valid boolean value under the key and returns it; -1 when invalid.
    int StoreBoolean(const char* option, const char* key);
    // Stores a valid duration under the key; an invalid one adds the
    // invalid-value message for the option.
    void StoreDuration(const char* option, const char* key);
    // Starts a statement at the keyword in the current token.
    void BeginStatement();

    int Dispatch(int state);
    int AfterStatement();
    int Recover();
    void ReportUnexpectedToken();

    // The common shape of options and statement values: read the value (error
    // recovery when there is none), apply it, read the next token.
    using ApplyValue = void (ConfigParser::*)(int keyword);
    int ValueStep(int keyword, ApplyValue apply, int nextState);
    // Stores the host and port of a listen or connect value; gives whether the
    // host is a name, or -1 for a malformed value.
    int StoreAddress(const AddressOption& option, int index);

    int ProxyLabel();
    int ProxyOptions();
    void ProxyOption(int keyword);
    int ProxyServer();
    int ProxyEncryption();
    void ProxySsl();
    void ProxySendBuffer();
    void StorePassword(const char* password, size_t length);
    int HostLabel();
    int HostOptions();
    void HostOption(int keyword);
    void HostConnect();
    int TableName();
    int TableEntries();
    int TableEnd();
    int LogLevelValue();
    void ApplyLogLevel(int keyword);
    int CaptureValue();
    void ApplyCapture(int keyword);
    int CaptureOptions();
    void ApplyCaptureClear(int keyword);
    int CaptureInclude();
    int RestartList();
    int HttpAddress();
    void ApplyHttpAddress(int keyword);
    int HttpOptions();
    void HttpOption(int keyword);

    ConfigScanner m_scanner;
    ConfigToken m_token;
    CPropertyStore& m_store;
    CErrorList& m_errors;
    IApplicationLog* m_log;
    int m_firstError;
    // The labels of the host and proxy services so far, for the checks of
    // each new statement's label.
    ConfigLabelIndex m_hostLabels;
    ConfigLabelIndex m_proxyLabels;
    int m_proxy = -1;
    int m_host = -1;
    int m_statementLine = 0;
    // Set by an encryption option: the tokens after it may be the rest of a
    // password and are never shown, up to the next statement.
    bool m_hideTokens = false;
    char m_tableName[kMaxTableNameLength + 1] = {};
    bool m_tableNameFits = true;
    int m_asciiMap[kXlateMapSize] = {};
    int m_ebcdicMap[kXlateMapSize] = {};
};

const char* ConfigParser::Shown() const
{
    if (m_hideTokens)
        return kHiddenToken;
    return IsConfigTokenError(m_token.type) ? "" : m_token.text;
}

void ConfigParser::Error(const char* format, ...)
{
    char message[CErrorList::kMaxMessageLength + 1];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    m_errors.Add(m_token.line, "%s", message);
}

int ConfigParser::BooleanValue(const char* option)
{
    int value = ParseBooleanValue(m_token.text);
    if (value < 0)
        InvalidValue(option);
    return value;
}

int ConfigParser::StoreBoolean(const char* option, const char* key)
{
    int value = BooleanValue(option);
    if (value >= 0)
        m_store.SetInt(key, value);
    return value;
}

void ConfigParser::StoreDuration(const char* option, const char* key)
{
    int seconds = ParseDurationValue(m_token.text);
    if (seconds < 0)
        InvalidValue(option);
    else
        m_store.SetInt(key, seconds);
}

void ConfigParser::BeginStatement()
{
    m_hideTokens = false;
    m_statementLine = m_token.line;
}

int ConfigParser::Run(std::vector<HostServiceSettings>* hostSettings)
{
    m_store.SetInt(kLogLevelFromCfg, kDefaultLogLevel);
    m_store.SetInt(kCapture, 0);
    m_store.SetInt(kCaptureClear, 0);
    m_store.SetInt(kProxyCount, 0);
    m_store.SetInt(kNeedSsl, 0);

    int state = STATE_FINISH;
    Next();
    if (m_token.type == CFG_TOKEN_END_IN_COMMENT) {
        Error("Configuration data contains unclosed comment bracket");
        return 0;
    }
    if (IsConfigTokenError(m_token.type)) {
        Error("%s", ConfigTokenErrorText(m_token.type));
        return 0;
    }
    if (m_token.type != CFG_TOKEN_END) {
        if (!IsStatementKeyword(m_token.type)) {
            Error("Configuration data starts with invalid keyword: '%s'", m_token.text);
            return 0;
        }
        state = StatementParserState(m_token.type);
    }
    while (state != STATE_FINISH)
        state = Dispatch(state);

    // The host services' records are read once, for the checks, the summary
    // and the caller.
    std::vector<HostServiceSettings> hosts;
    if (NoErrors() || ConfigSummaryWanted(m_log))
        hosts = ReadAllHostServiceSettings(m_store);
    if (NoErrors()) {
        ValidateHostXlateTables(m_store, hosts, m_errors);
        ValidateHostServices(hosts, m_errors);
        ValidateProxyServices(m_store, hosts, m_errors);
    }
    PrintConfigSummary(m_store, m_log, hosts);
    if (!NoErrors())
        return 0;
    if (hostSettings)
        *hostSettings = std::move(hosts);
    return 1;
}

int ConfigParser::Dispatch(int state)
{
    switch (state) {
    case STATE_RECOVERY:
        return Recover();
    case STATE_PROXY_LABEL:
        return ProxyLabel();
    case STATE_PROXY_OPTIONS:
        return ProxyOptions();
    case STATE_HOST_LABEL:
        return HostLabel();
    case STATE_HOST_OPTIONS:
        return HostOptions();
    case STATE_TABLE_NAME:
        return TableName();
    case STATE_TABLE_ENTRIES:
        return TableEntries();
    case STATE_TABLE_END:
        return TableEnd();
    case STATE_LOGLEVEL_VALUE:
        return LogLevelValue();
    case STATE_CAPTURE_VALUE:
        return CaptureValue();
    case STATE_CAPTURE_OPTIONS:
        return CaptureOptions();
    case STATE_RESTART_LIST:
        return RestartList();
    case STATE_HTTP_ADDRESS:
        return HttpAddress();
    case STATE_HTTP_OPTIONS:
        return HttpOptions();
    case STATE_PROXY_AFTER:
    case STATE_HOST_AFTER:
    case STATE_LOGLEVEL_AFTER:
    case STATE_CAPTURE_AFTER:
    case STATE_RESTART_AFTER:
    case STATE_HTTP_AFTER:
        return AfterStatement();
    default:
        return STATE_FINISH;
    }
}

// The current token follows a complete statement: the end, the next
// statement, or anything else for error recovery.
int ConfigParser::AfterStatement()
{
    if (m_token.type == CFG_TOKEN_END)
        return STATE_FINISH;
    return StatementParserState(m_token.type);
}

// Reports the current token and skips to the next statement; the reported
// token itself never begins one.
int ConfigParser::Recover()
{
    ReportUnexpectedToken();
    if (m_token.type == CFG_TOKEN_END || m_token.type == CFG_TOKEN_END_IN_COMMENT)
        return STATE_FINISH;
    for (;;) {
        int type = Next();
        if (type == CFG_TOKEN_END)
            return STATE_FINISH;
        if (type == CFG_TOKEN_END_IN_COMMENT || IsConfigTokenError(type)) {
            ReportUnexpectedToken();
            if (type == CFG_TOKEN_END_IN_COMMENT)
                return STATE_FINISH;
        } else if (IsStatementKeyword(type)) {
            return StatementParserState(type);
        }
    }
}

void ConfigParser::ReportUnexpectedToken()
{
    int type = m_token.type;
    if (type == CFG_TOKEN_END)
        Error("Error: Unexpected end of configuration data");
    else if (type == CFG_TOKEN_END_IN_COMMENT)
        Error("Error: Unclosed comment in configuration data");
    else if (IsConfigTokenError(type))
        Error("%s", ConfigTokenErrorText(type));
    else if (IsConfigKeyword(type))
        Error("Error: Misplaced configuration keyword '%s'", Shown());
    else
        Error("Error: Unrecognized configuration value '%s'", Shown());
}

int ConfigParser::ProxyLabel()
{
    BeginStatement();
    if (!ReadValue()) {
        Error("Error: Proxy service name expected, found: '%s'", Shown());
        return STATE_RECOVERY;
    }
    const char* label = m_token.text;
    if (m_proxyLabels.Contains(label))
        m_errors.Add(m_statementLine, "Error: Proyx service name already used: '%s'", label);
    const ProxyServiceSettings defaults;
    m_proxy = m_store.GetInt(kProxyCount, 0);
    m_proxyLabels.Add(label, m_proxy);
    m_store.SetInt(kProxyCount, m_proxy + 1);
    m_store.SetInt(PropertyKey(kProxyTimeout, m_proxy), ProxyServiceSettings::kStatementTimeout);
    m_store.SetInt(PropertyKey(kProxySsl, m_proxy), defaults.ssl);
    m_store.SetInt(PropertyKey(kProxyHostSelection, m_proxy), defaults.hostSelection);
    m_store.SetInt(PropertyKey(kProxyHostServiceCount, m_proxy), 0);
    m_store.SetString(PropertyKey(kProxyLabel, m_proxy), label);
    m_store.SetInt(PropertyKey(kProxyLabelLine, m_proxy), m_statementLine);
    m_store.SetInt(PropertyKey(kProxyUnrestrictedMode, m_proxy), defaults.unrestricted);
    m_store.SetInt(PropertyKey(kProxyEncryption, m_proxy), defaults.encryption);
    Next();
    return STATE_PROXY_OPTIONS;
}

int ConfigParser::ValueStep(int keyword, ApplyValue apply, int nextState)
{
    if (!ReadValue())
        return STATE_RECOVERY;
    (this->*apply)(keyword);
    Next();
    return nextState;
}

int ConfigParser::StoreAddress(const AddressOption& option, int index)
{
    char host[kHostNameSize];
    int port = 0;
    int isName = 0;
    if (!ParseAddressPort(option.namesAllowed, m_token.text, host, sizeof host, &port, &isName)) {
        Error(option.formatError, Shown());
        return -1;
    }
    m_store.SetString(PropertyKey(option.ipKey, index), host);
    m_store.SetInt(PropertyKey(option.portKey, index), port);
    if (port < 1 || port > kMaxPort)
        Error(option.rangeError, port);
    return isName;
}

int ConfigParser::ProxyOptions()
{
    switch (m_token.type) {
    case CFG_KEYWORD_SERVER:
        return ProxyServer();
    case CFG_KEYWORD_ENCRYPTION:
        return ProxyEncryption();
    case CFG_KEYWORD_LISTEN:
    case CFG_KEYWORD_SSL:
    case CFG_KEYWORD_TESTMODE:
    case CFG_KEYWORD_TIMEOUT:
    case CFG_KEYWORD_WRITETIMEOUT:
    case CFG_KEYWORD_SENDBUFFER:
        return ValueStep(m_token.type, &ConfigParser::ProxyOption, STATE_PROXY_OPTIONS);
    default:
        return STATE_PROXY_AFTER;
    }
}

void ConfigParser::ProxyOption(int keyword)
{
    if (keyword == CFG_KEYWORD_LISTEN) {
        StoreAddress(kListenOption, m_proxy);
    } else if (keyword == CFG_KEYWORD_SSL) {
        ProxySsl();
    } else if (keyword == CFG_KEYWORD_TESTMODE) {
        StoreBoolean("testmode", PropertyKey(kProxyTestMode, m_proxy));
    } else if (keyword == CFG_KEYWORD_WRITETIMEOUT) {
        StoreDuration("writetimeout", PropertyKey(kProxyWriteTimeout, m_proxy));
    } else if (keyword == CFG_KEYWORD_SENDBUFFER) {
        ProxySendBuffer();
    } else {
        StoreDuration("timeout", PropertyKey(kProxyTimeout, m_proxy));
    }
}

void ConfigParser::ProxySendBuffer()
{
    int bytes = ParseByteCountValue(m_token.text);
    bool inRange = bytes == 0 || (bytes >= ProxyServiceSettings::kMinSendBufferBytes &&
                                  bytes <= ProxyServiceSettings::kMaxSendBufferBytes);
    if (bytes < 0 || !inRange)
        InvalidValue("sendbuffer");
    else
        m_store.SetInt(PropertyKey(kProxySendBuffer, m_proxy), bytes);
}

void ConfigParser::ProxySsl()
{
    if (StoreBoolean("ssl", PropertyKey(kProxySsl, m_proxy)) != 1)
        return;
    m_store.SetInt(kNeedSsl, 1);
    if (m_store.GetInt(PropertyKey(kProxyEncryption, m_proxy), 0) == 1)
        Error("Error: Encryption and SSL cannot both be enabled.");
}

// Reads the server labels; the token that ends the list is handled next in
// the option state.
int ConfigParser::ProxyServer()
{
    int count = m_store.GetInt(PropertyKey(kProxyHostServiceCount, m_proxy), 0);
    int added = 0;
    for (Next(); IsValue();) {
        if (strcmp(m_token.text, "*") == 0)
            m_store.SetInt(PropertyKey(kProxyUnrestrictedMode, m_proxy), 1);
        m_store.SetString(PropertyKey(kProxyHostServiceLabel, m_proxy, count), m_token.text);
        m_store.SetInt(PropertyKey(kProxyHostServiceCount, m_proxy), ++count);
        ++added;
        if (Next() != CFG_TOKEN_COMMA)
            break;
        if (!ReadValue())
            return STATE_RECOVERY;
    }
    if (added == 0)
        Error("Error: No host services specified '%s'", Shown());

    // Rebuilt from every label, so that a second server option lists each label once.
    std::string labels;
    char label[ConfigToken::kMaxLength + 1];
    for (int k = 0; k < count; ++k) {
        m_store.GetString(PropertyKey(kProxyHostServiceLabel, m_proxy, k), label, sizeof label);
        labels += (k == 0 ? "\"" : ",\"") + std::string(label) + "\"";
    }
    if (count > 0)
        m_store.SetString(PropertyKey(kProxyHostServices, m_proxy), labels.c_str());
    return STATE_PROXY_OPTIONS;
}

int ConfigParser::ProxyEncryption()
{
    m_hideTokens = true;
    if (!ReadValue()) {
        // The token is no password; the option state handles it.
        Error("Error: Password required for '%s'", "encryption");
        return STATE_PROXY_OPTIONS;
    }
    size_t length = strlen(m_token.text);
    if (length < kMinPasswordLength)
        Error("Error: Password for '%s' must be at least 8 characters long", "encryption");
    else if (length > kMaxPasswordLength)
        Error("Error: Password for '%s' must be at most %zu characters long", "encryption", kMaxPasswordLength);
    else
        StorePassword(m_token.text, length);
    OPENSSL_cleanse(m_token.text, sizeof m_token.text);
    Next();
    return STATE_PROXY_OPTIONS;
}

void ConfigParser::StorePassword(const char* password, size_t length)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(password, length, digest, &size, EVP_sha1(), nullptr) != 1) {
        Error("Error: Password for '%s' cannot be hashed", "encryption");
        return;
    }
    m_store.SetScrambled(PropertyKey(kProxyPassword, m_proxy), digest, size);
    OPENSSL_cleanse(digest, sizeof digest);
    m_store.SetInt(PropertyKey(kProxyEncryption, m_proxy), 1);
    if (m_store.GetInt(PropertyKey(kProxySsl, m_proxy), 0) == 1)
        Error("Error: Encryption and SSL cannot both be enabled.");
}

int ConfigParser::HostLabel()
{
    BeginStatement();
    if (!ReadValue()) {
        Error("Error: Host service name expected, found: '%s'", Shown());
        return STATE_RECOVERY;
    }
    const char* label = m_token.text;
    if (m_hostLabels.Contains(label))
        m_errors.Add(m_statementLine, "Error: Host service name already used: '%s'", label);
    m_host = AddHostServiceDefaults(m_store, label, m_statementLine);
    m_hostLabels.Add(label, m_host);
    m_store.SetInt(PropertyKey(kHostSshVerify, m_host), HostServiceSettings().sshVerify);
    Next();
    return STATE_HOST_OPTIONS;
}

int ConfigParser::HostOptions()
{
    switch (m_token.type) {
    case CFG_KEYWORD_CONNECT:
    case CFG_KEYWORD_CODESET:
    case CFG_KEYWORD_SSH:
    case CFG_KEYWORD_SSH_VERIFY:
    case CFG_KEYWORD_TIMEOUT:
    case CFG_KEYWORD_RECONNECT_STRING:
    case CFG_KEYWORD_RECONNECT_BUFFER:
    case CFG_KEYWORD_STATIONID_TEMPLATE:
    case CFG_KEYWORD_STATIONID_BUFFERLENGTH:
    case CFG_KEYWORD_TRANSLATE_FROMHOST:
    case CFG_KEYWORD_TRANSLATE_TOHOST:
    case CFG_KEYWORD_UNDELIVERABLE:
        return ValueStep(m_token.type, &ConfigParser::HostOption, STATE_HOST_OPTIONS);
    default:
        return STATE_HOST_AFTER;
    }
}

void ConfigParser::HostConnect()
{
    int isName = StoreAddress(kConnectOption, m_host);
    // A later numeric address replaces an earlier name, so the flag must go too.
    if (isName == 1)
        m_store.SetInt(PropertyKey(kHostIpResolve, m_host), 1);
    else if (isName == 0)
        m_store.Remove(PropertyKey(kHostIpResolve, m_host), 1);
}

// Applies a host-service option whose value is the current token.
void ConfigParser::HostOption(int keyword)
{
    const char* text = m_token.text;
    switch (keyword) {
    case CFG_KEYWORD_CONNECT:
        HostConnect();
        break;
    case CFG_KEYWORD_CODESET: {
        int codeSet = strcasecmp(text, "EBCDIC") == 0 ? 1 : 0;
        if (!codeSet && strcasecmp(text, "ASCII") != 0)
            InvalidValue("codeset");
        m_store.SetInt(PropertyKey(kHostCodeSet, m_host), codeSet);
        break;
    }
    case CFG_KEYWORD_SSH:
        StoreBoolean("ssh", PropertyKey(kHostSsh, m_host));
        break;
    case CFG_KEYWORD_SSH_VERIFY:
        if (StoreBoolean("ssh-verify", PropertyKey(kHostSshVerify, m_host)) >= 0)
            m_store.SetInt(PropertyKey(kHostSsh, m_host), 1);
        break;
    case CFG_KEYWORD_TIMEOUT:
        StoreDuration("timeout", PropertyKey(kHostTimeout, m_host));
        break;
    case CFG_KEYWORD_RECONNECT_STRING:
        m_store.SetString(PropertyKey(kHostReconnect, m_host), text);
        break;
    case CFG_KEYWORD_RECONNECT_BUFFER: {
        int size = LeadingNumber(text);
        if (size > 0 || (size == 0 && text[0] == '0'))
            m_store.SetInt(PropertyKey(kHostReconnectBuffer, m_host), size);
        else
            InvalidValue("reconnect-buffer");
        break;
    }
    case CFG_KEYWORD_STATIONID_TEMPLATE:
        m_store.SetString(PropertyKey(kHostStationIdTemplate, m_host), text);
        break;
    case CFG_KEYWORD_STATIONID_BUFFERLENGTH: {
        int length = LeadingNumber(text);
        if (length > 0)
            m_store.SetInt(PropertyKey(kHostStationIdBufferLength, m_host), length);
        else
            InvalidValue("stationid-bufferlength");
        break;
    }
    case CFG_KEYWORD_TRANSLATE_FROMHOST:
        m_store.SetString(PropertyKey(kHostXlateFromHost, m_host), text);
        break;
    case CFG_KEYWORD_TRANSLATE_TOHOST:
        m_store.SetString(PropertyKey(kHostXlateToHost, m_host), text);
        break;
    case CFG_KEYWORD_UNDELIVERABLE: {
        static const char* const kActions[] = {"ABORT", "DISCARD", "RETAIN"};
        int action = -1;
        for (int i = 0; i < 3; ++i)
            if (strcasecmp(text, kActions[i]) == 0)
                action = i;
        if (action < 0) {
            InvalidValue("undeliverable");
            action = HostServiceSettings::kDefaultUndeliverable;
        }
        m_store.SetInt(PropertyKey(kHostUndeliverable, m_host), action);
        break;
    }
    default:
        break;
    }
}

int ConfigParser::TableName()
{
    BeginStatement();
    for (int i = 0; i < kXlateMapSize; ++i) {
        m_asciiMap[i] = kUnmapped;
        m_ebcdicMap[i] = kUnmapped;
    }
    if (!ReadValue())
        return STATE_RECOVERY;
    m_tableNameFits = strlen(m_token.text) <= kMaxTableNameLength;
    if (m_tableNameFits)
        strcpy(m_tableName, m_token.text);
    else
        Error("Error: Table name longer than %zu characters", kMaxTableNameLength);
    Next();
    return STATE_TABLE_ENTRIES;
}

int ConfigParser::TableEntries()
{
    if (!IsValue())
        return STATE_TABLE_END;
    TableEntryBytes bytes;
    if (ParseTableEntry(m_token.text, &bytes)) {
        m_asciiMap[bytes.asciiSource] = bytes.asciiTarget;
        m_ebcdicMap[bytes.ebcdicSource] = bytes.ebcdicTarget;
    } else {
        Error("Error: Table definition format error: %s", Shown());
    }
    Next();
    return STATE_TABLE_ENTRIES;
}

int ConfigParser::TableEnd()
{
    if (m_tableNameFits)
        StoreXlateTable(m_tableName, m_asciiMap, m_ebcdicMap, m_store, m_errors, m_statementLine);
    return AfterStatement();
}

int ConfigParser::LogLevelValue()
{
    BeginStatement();
    return ValueStep(m_token.type, &ConfigParser::ApplyLogLevel, STATE_LOGLEVEL_AFTER);
}

void ConfigParser::ApplyLogLevel(int)
{
    int level = ParseLogLevel(m_token.text);
    if (level == 0)
        Error("Error: Invalid log level: %s", Shown());
    else
        m_store.SetInt(kLogLevelFromCfg, level);
}

int ConfigParser::CaptureValue()
{
    BeginStatement();
    return ValueStep(m_token.type, &ConfigParser::ApplyCapture, STATE_CAPTURE_OPTIONS);
}

void ConfigParser::ApplyCapture(int)
{
    StoreBoolean("capture", kCapture);
}

int ConfigParser::CaptureOptions()
{
    switch (m_token.type) {
    case CFG_KEYWORD_INCLUDE:
        return CaptureInclude();
    case CFG_KEYWORD_CLEAR:
        return ValueStep(m_token.type, &ConfigParser::ApplyCaptureClear, STATE_CAPTURE_OPTIONS);
    default:
        return STATE_CAPTURE_AFTER;
    }
}

void ConfigParser::ApplyCaptureClear(int)
{
    StoreBoolean("clear", kCaptureClear);
}

// Reads the include list; the token that ends it is handled next in the
// option state. Every mask must parse as the capture filters parse it: a mask
// refused at start would leave the filter list empty, which captures every
// client.
int ConfigParser::CaptureInclude()
{
    int line = m_token.line;
    if (!ReadValue())
        return STATE_RECOVERY;
    std::string list;
    bool masksValid = true;
    for (;;) {
        CInetAddress mask;
        if (!mask.ParseCidr(m_token.text)) {
            Error("Error: Invalid CIDR mask for '%s': '%s'", "include", Shown());
            masksValid = false;
        }
        if (!list.empty())
            list += ',';
        list += m_token.text;
        if (Next() != CFG_TOKEN_COMMA)
            break;
        if (!ReadValue())
            return STATE_RECOVERY;
    }
    if (list.size() > kMaxIncludeListLength)
        m_errors.Add(line, "Error: Capture include list longer than %zu characters", kMaxIncludeListLength);
    else if (masksValid)
        m_store.SetString(kCaptureInclude, list.c_str());
    return STATE_CAPTURE_OPTIONS;
}

int ConfigParser::RestartList()
{
    BeginStatement();
    if (!ReadValue())
        return STATE_RECOVERY;
    int count = 0;
    int next = STATE_RESTART_AFTER;
    for (;;) {
        int time = 0;
        if (ParseRestartTime(m_token.text, &time))
            m_store.SetInt(PropertyKey(kRestartTime, ++count), time);
        else
            InvalidValue("restart");
        if (Next() != CFG_TOKEN_COMMA)
            break;
        if (!ReadValue()) {
            next = STATE_RECOVERY;
            break;
        }
    }
    // The last restart statement replaces the times of an earlier one.
    m_store.SetInt(kRestartCount, count);
    return next;
}

int ConfigParser::HttpAddress()
{
    BeginStatement();
    return ValueStep(m_token.type, &ConfigParser::ApplyHttpAddress, STATE_HTTP_OPTIONS);
}

void ConfigParser::ApplyHttpAddress(int)
{
    const char* text = m_token.text;
    const WebServerSettings defaults;
    m_store.SetInt(kWebSsl, defaults.ssl);
    m_store.SetInt(kWebRequestPool, defaults.requestPool);
    char existing[ConfigToken::kMaxLength + 1];
    if (m_store.GetString(kWebAddr, existing, sizeof existing) > 0)
        Error("Error: Multiple httpserver entries detected");
    CInetAddress address;
    if (!address.Parse(text, 0))
        Error("Error: Invalid HTTP server address: %s", Shown());
    else if (!HasValidHttpPort(text))
        Error("Error: Invalid or missing HTTP server port: %s", Shown());
    else {
        m_store.SetString(kWebAddr, text);
        m_store.SetInt(kWebAddrLine, m_statementLine);
    }
}

int ConfigParser::HttpOptions()
{
    switch (m_token.type) {
    case CFG_KEYWORD_SSL:
    case CFG_KEYWORD_POOL_SIZE:
        return ValueStep(m_token.type, &ConfigParser::HttpOption, STATE_HTTP_OPTIONS);
    default:
        return STATE_HTTP_AFTER;
    }
}

void ConfigParser::HttpOption(int keyword)
{
    if (keyword == CFG_KEYWORD_SSL) {
        if (StoreBoolean("ssl", kWebSsl) == 1)
            m_store.SetInt(kNeedSsl, 1);
    } else {
        int size = LeadingNumber(m_token.text);
        if (size >= 1 && size <= kMaxRequestPool)
            m_store.SetInt(kWebRequestPool, size);
        else
            InvalidValue("pool-size");
    }
}

}  // namespace

int ParseConfig(const char* text, size_t length, CPropertyStore& store, CErrorList& errors, IApplicationLog* log,
                std::vector<HostServiceSettings>* hostSettings)
{
    ConfigParser parser(text, length, store, errors, log);
    return parser.Run(hostSettings);
}

int ParseConfig(const char* text, CPropertyStore& store, CErrorList& errors, IApplicationLog* log)
{
    return ParseConfig(text ? text : "", text ? strlen(text) : 0, store, errors, log);
}
