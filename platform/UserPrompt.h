#pragma once

// The stand-in for message boxes: a question that a user may answer.
enum class PromptAnswer { None, Yes, No };

class IUserPrompt {
public:
    virtual ~IUserPrompt() = default;
    // A question with Yes and No buttons and a question icon, brought to the
    // foreground; serviceNotification asks for it to reach the interactive
    // desktop from a service. None when nobody can answer.
    virtual PromptAnswer AskYesNo(const char* title, const char* text, bool serviceNotification) = 0;
    // A message with an information icon.
    virtual void Inform(const char* title, const char* text, bool serviceNotification) = 0;
};

// The programs run without a desktop: nobody is asked and nothing is shown.
class NoDesktopPrompt : public IUserPrompt {
public:
    PromptAnswer AskYesNo(const char*, const char*, bool) override { return PromptAnswer::None; }
    void Inform(const char*, const char*, bool) override {}
};
