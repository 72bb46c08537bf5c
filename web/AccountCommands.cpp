/*
 * Carries out the account page's update command and keeps its outcome for the page to show. Exec
 * must run first: it leaves a result and a message in the object, which IsTrue and GetVariable
 * then report. Each run of the command resets both at the start, so an earlier outcome does not
 * show through.
 */
#include "web/AccountCommands.h"

#include <cstring>
#include <strings.h>

#include "web/WebServices.h"
#include "web/WebSession.h"

namespace {

constexpr char kSubmitField[] = "SUBMIT=";
constexpr char kUpdateField[] = "CRYPTOOUT=";

}  // namespace

bool CAccountCommands::Exec(const char* name)
{
    if (strcasecmp(name, "configure-httpsettings") != 0)
        return false;
    ConfigureHttpSettings();
    return true;
}

void CAccountCommands::ConfigureHttpSettings()
{
    m_result = -1;
    m_message.clear();
    const CHttpRequest& request = m_session.Request();
    if (!request.FindField(kSubmitField))
        return;
    const char* update = request.FindField(kUpdateField);
    if (!update)
        return;
    if (!CWebSession::MayChangeState(request, m_session.IsTls())) {
        m_result = 0;
        m_message = "The account takes changes only from forms posted from this console's own pages.";
        return;
    }
    // sizeof counts the closing zero, so 11 - 1 = 10 skips just "CRYPTOOUT=" and leaves the
    // hexadecimal text.
    m_result = m_session.GetServices()->UpdateAccount(update + sizeof kUpdateField - 1, m_message);
}

const char* CAccountCommands::GetVariable(const char* name)
{
    if (strcasecmp(name, "http-configdata") == 0)
        m_variable = m_session.GetServices()->GetConfigData();
    else if (strcasecmp(name, "httpupd-message") == 0)
        m_variable = m_message;
    else
        return nullptr;
    // The pointer lasts only until the next call that refills m_variable.
    return m_variable.c_str();
}

int CAccountCommands::IsTrue(const char* name)
{
    static const struct {
        const char* name;
        int result;
    } kConditions[] = {{"t-httpupd-err", 0}, {"t-httpupd-perm", 1}, {"t-httpupd-temp", 2}};
    // While m_result is -1, as before an update, each condition gives 0.
    for (const auto& condition : kConditions)
        if (strcasecmp(name, condition.name) == 0)
            return m_result == condition.result ? 1 : 0;
    return -1;
}
