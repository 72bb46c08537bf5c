/*
 * Checks when the MaxUserPort question is asked and what each answer leaves in the registry. Every
 * row of the case table prepares a temporary KeyStore, runs RunMaxUserPortPrompt with a
 * ScriptedPrompt and compares the calls and the stored values. The sequence tests repeat runs on
 * one store, because an earlier answer decides whether the next run asks. The last test runs the
 * thread procedure with its own prompt and expects the store file to stay as it was.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <sys/stat.h>

#include "TestSupport.h"
#include "app/MaxUserPort.h"
#include "platform/KeyStore.h"
#include "platform/UserPrompt.h"

namespace {

// Answers every question with the scripted answer and remembers what it was shown.
class ScriptedPrompt : public IUserPrompt {
public:
    explicit ScriptedPrompt(PromptAnswer answer) : m_answer(answer) {}
    // Copies the texts into strings, so the test can compare them after the call whatever happens
    // to the caller's buffers.
    PromptAnswer AskYesNo(const char* title, const char* text, bool serviceNotification) override
    {
        ++asked;
        lastTitle = title;
        lastQuestion = text;
        notification = serviceNotification;
        return m_answer;
    }
    void Inform(const char*, const char* text, bool) override
    {
        ++informed;
        lastNote = text;
    }

    int asked = 0;
    int informed = 0;
    bool notification = false;
    std::string lastTitle;
    std::string lastQuestion;
    std::string lastNote;

private:
    PromptAnswer m_answer;
};

// How a value is present before the prompt runs.
enum class Stored { Missing, Dword, String };

// One row: the registry before the run, the scripted answer, and the questions and values expected
// afterwards. A 0 in the last two fields stands for a missing dword, so a stored 0 cannot be told
// from none.
struct Case {
    const char* what;
    bool tcpipKey;
    Stored ports;
    uint32_t portValue;
    Stored declined;
    uint32_t declinedValue;
    PromptAnswer answer;
    bool asked;
    uint32_t portsAfter;     // 0: no MaxUserPort dword afterwards
    uint32_t declinedAfter;  // 0: no NoAskMaxUserPort dword afterwards
};

// googletest finds this by argument-dependent lookup and prints the row's description on failure
// instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.what;
}

class MaxUserPortTest : public ::testing::TestWithParam<Case> {
protected:
    test_support::TempDir m_dir;
    // Must stay below m_dir: members are initialised in order of declaration, and the store's path
    // comes from the folder.
    KeyStore m_store{m_dir.Path("registry")};
};

// Missing writes nothing, and String stores the number as decimal text to give the value the wrong
// type. The function returns void because the ASSERT macros leave it with a plain return.
void Put(KeyStore& store, const char* key, const char* name, Stored how, uint32_t value)
{
    if (how == Stored::Dword) {
        ASSERT_TRUE(store.SetDword(key, name, value));
    } else if (how == Stored::String) {
        ASSERT_TRUE(store.SetString(key, name, std::to_string(value).c_str()));
    }
}

// A value of another type also gives 0, so the text "1" in the "declined as text" row counts as no
// dword.
uint32_t DwordOrZero(KeyStore& store, const char* key, const char* name)
{
    uint32_t value = 0;
    return store.GetDword(key, name, &value) ? value : 0;
}

TEST_P(MaxUserPortTest, AsksOnlyWhenThePortsAreFewAndTheUserHasNotDeclined)
{
    const Case& c = GetParam();
    if (c.tcpipKey) {
        // Created even when no value follows, since a key without the value leads to the question
        // and a missing key does not.
        ASSERT_TRUE(m_store.CreateKey(kTcpipParametersKey));
    }
    Put(m_store, kTcpipParametersKey, kMaxUserPortValue, c.ports, c.portValue);
    Put(m_store, kProgramKey, kNoAskMaxUserPortValue, c.declined, c.declinedValue);

    ScriptedPrompt prompt(c.answer);
    RunMaxUserPortPrompt(prompt, m_store, true);

    EXPECT_EQ(prompt.asked, c.asked ? 1 : 0);
    EXPECT_EQ(DwordOrZero(m_store, kTcpipParametersKey, kMaxUserPortValue), c.portsAfter);
    EXPECT_EQ(DwordOrZero(m_store, kProgramKey, kNoAskMaxUserPortValue), c.declinedAfter);
    // The closing note may appear only after a Yes; a No or a missing answer ends without one.
    bool raised = c.asked && c.answer == PromptAnswer::Yes;
    EXPECT_EQ(prompt.informed, raised ? 1 : 0);
    if (c.asked) {
        EXPECT_EQ(prompt.lastTitle, "Dorvalin Quillarch");
        EXPECT_EQ(prompt.lastQuestion,
                  "Do you want to set the MaxUserPort value to increase the number of sessions possible?  "
                  "(Recommended)");
        EXPECT_TRUE(prompt.notification);
    }
    if (raised) {
        EXPECT_EQ(prompt.lastNote, "The update will be available after the system is rebooted.");
    }
}

constexpr PromptAnswer kYes = PromptAnswer::Yes;
constexpr PromptAnswer kNo = PromptAnswer::No;
constexpr PromptAnswer kNone = PromptAnswer::None;

// 9999 ports still lead to the question and 10000 do not. Yes stores 59999, No stores the refusal
// as 1, and no answer stores nothing, so the next run would ask again. A refusal counts only as a
// nonzero dword: a stored 0 or a text does not stop the question.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaxUserPortTest,
    ::testing::Values(
        Case{"missing, yes", true, Stored::Missing, 0, Stored::Missing, 0, kYes, true, 59999, 0},
        Case{"5000, yes", true, Stored::Dword, 5000, Stored::Missing, 0, kYes, true, 59999, 0},
        Case{"5000, no", true, Stored::Dword, 5000, Stored::Missing, 0, kNo, true, 5000, 1},
        Case{"9999, no answer", true, Stored::Dword, 9999, Stored::Missing, 0, kNone, true, 9999, 0},
        Case{"10000", true, Stored::Dword, 10000, Stored::Missing, 0, kYes, false, 10000, 0},
        Case{"as text", true, Stored::String, 5000, Stored::Missing, 0, kYes, true, 59999, 0},
        Case{"declined", true, Stored::Dword, 5000, Stored::Dword, 1, kYes, false, 5000, 1},
        Case{"declined 0", true, Stored::Dword, 5000, Stored::Dword, 0, kNo, true, 5000, 1},
        Case{"declined as text", true, Stored::Dword, 5000, Stored::String, 1, kYes, true, 59999, 0},
        Case{"no TCP/IP key", false, Stored::Missing, 0, Stored::Missing, 0, kYes, false, 0, 0}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // Test names may hold only letters, digits and underscores, so "5000, yes" becomes
        // "5000__yes". Descriptions must remain distinct after this replacement.
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(MaxUserPortSequenceTest, ARefusalHoldsUntilItIsDeleted)
{
    test_support::TempDir dir;
    KeyStore store(dir.Path("registry"));
    ASSERT_TRUE(store.SetDword(kTcpipParametersKey, kMaxUserPortValue, 5000));

    ScriptedPrompt no(PromptAnswer::No);
    RunMaxUserPortPrompt(no, store, false);
    // Finds the refusal stored by the first run, so the count stays at 1.
    RunMaxUserPortPrompt(no, store, false);
    EXPECT_EQ(no.asked, 1);
    EXPECT_FALSE(no.notification);

    ASSERT_TRUE(store.DeleteValue(kProgramKey, kNoAskMaxUserPortValue));
    ScriptedPrompt yes(PromptAnswer::Yes);
    RunMaxUserPortPrompt(yes, store, false);
    // The first Yes raised the ports to 59999, which is above the limit, so this run has no reason
    // to ask.
    RunMaxUserPortPrompt(yes, store, false);
    EXPECT_EQ(yes.asked, 1);
    uint32_t ports = 0;
    EXPECT_TRUE(store.GetDword(kTcpipParametersKey, kMaxUserPortValue, &ports));
    EXPECT_EQ(ports, 59999u);
}

TEST(MaxUserPortSequenceTest, ProductionPromptChangesNothing)
{
    test_support::TempDir dir;
    std::string path = dir.Path("registry");
    // The thread procedure takes no store, so the variable is what leads it to this test's file.
    setenv(KeyStore::kPathVariable, path.c_str(), 1);
    {
        // The block ends the store's life before the file's state is recorded.
        KeyStore store(path);
        ASSERT_TRUE(store.SetDword(kTcpipParametersKey, kMaxUserPortValue, 5000));
    }
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    EXPECT_EQ(MaxUserPortThreadProc(nullptr), nullptr);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // Replacing a file by a new one of the same name gives it another inode, even if the content
    // is equal.
    EXPECT_EQ(before.st_ino, after.st_ino);  // never rewritten
    unsetenv(KeyStore::kPathVariable);
}

}  // namespace
