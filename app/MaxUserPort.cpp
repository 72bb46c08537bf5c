/*
 * Decides whether to offer a higher MaxUserPort value and records the answer in the key store.
 * Three early exits come before the question: no TCP/IP key, a value that is already high enough,
 * or an earlier refusal. The thread body runs this once with a prompt and store of its own.
 */
#include "app/MaxUserPort.h"

#include "app/ProcessGlobals.h"
#include "platform/KeyStore.h"
#include "platform/UserPrompt.h"

namespace {

constexpr char kTitle[] = "Dorvalin Quillarch";
constexpr char kQuestion[] =
    "Do you want to set the MaxUserPort value to increase the number of sessions possible?  (Recommended)";
constexpr char kRebootNote[] = "The update will be available after the system is rebooted.";

}  // namespace

void RunMaxUserPortPrompt(IUserPrompt& prompt, KeyStore& store, bool serviceNotification)
{
    if (!store.KeyExists(kTcpipParametersKey))
        return;
    uint32_t ports = 0;
    // A value that is missing or unreadable does not end the check; the question may still be
    // asked.
    if (store.GetDword(kTcpipParametersKey, kMaxUserPortValue, &ports) && ports >= kMaxUserPortEnough)
        return;
    uint32_t declined = 0;
    if (store.GetDword(kProgramKey, kNoAskMaxUserPortValue, &declined) && declined == 1)
        return;
    switch (prompt.AskYesNo(kTitle, kQuestion, serviceNotification)) {
    case PromptAnswer::Yes:
        // The reboot note is shown only if the value was really stored.
        if (store.SetDword(kTcpipParametersKey, kMaxUserPortValue, kMaxUserPortWanted))
            prompt.Inform(kTitle, kRebootNote, serviceNotification);
        break;
    case PromptAnswer::No:
        store.SetDword(kProgramKey, kNoAskMaxUserPortValue, 1);
        break;
    // No answer leaves nothing behind, so the question comes up again at the next start.
    case PromptAnswer::None:
        break;
    }
}

void* MaxUserPortThreadProc(void*)
{
    NoDesktopPrompt prompt;
    KeyStore store;
    RunMaxUserPortPrompt(prompt, store, GetBuildKind() == BuildKind::Service);
    return nullptr;
}
