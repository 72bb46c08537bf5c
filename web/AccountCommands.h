#pragma once
#include <string>

class CWebSession;

// The account page's command, variables and conditions for one connection.
// "http-configdata" gives the account enciphered with the administrator pass
// phrase; the command "configure-httpsettings" hands a posted "CRYPTOOUT="
// field to the web server's update, whose outcome the conditions
// "t-httpupd-err" (refused), "t-httpupd-perm" (saved) and "t-httpupd-temp"
// (changed in memory only) report, and "httpupd-message" explains a refusal.
// The update is taken only from a POST with "SUBMIT=" whose Origin, if any,
// names its Host.
class CAccountCommands {
public:
    explicit CAccountCommands(CWebSession& session) : m_session(session) {}
    CAccountCommands(const CAccountCommands&) = delete;
    CAccountCommands& operator=(const CAccountCommands&) = delete;

    // true when the name is the account page's command (then it was carried out).
    bool Exec(const char* name);
    // The value of an account variable, or null for another name.
    const char* GetVariable(const char* name);
    // 1 or 0 for an account condition, -1 for another name.
    int IsTrue(const char* name);

private:
    void ConfigureHttpSettings();

    CWebSession& m_session;
    // -1 none, 0 refused, 1 saved, 2 changed in memory only.
    int m_result = -1;
    std::string m_message;
    std::string m_variable;
};
