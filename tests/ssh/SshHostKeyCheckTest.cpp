/*
 * Checks how a host key is compared with the saved fingerprints and when it gets saved. The work
 * has two steps: verify_host_key compares and may leave a key pending, and host_key_proven saves
 * that key once the host has shown that it owns it. Tests set up the fake host's slots and verify
 * setting, run the steps in this order, and then look at the saves, the messages and the lock
 * count. Slot 0 belongs to protocol 1 and slot 1 to protocol 2.
 */
#include "ssh/kex/SshHostKeyCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "SshPromptTestSupport.h"
#include "ssh/SshLog.h"

namespace {

using ssh_test::Abandoned;
using ssh_test::Expected;
using ssh_test::PromptSession;
using ssh_test::SavedKey;

// Has the form of a SHA-1 fingerprint, 20 bytes in hex, but differs from that of the test key.
const char kOther[] = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33";

std::string Fingerprint()
{
    return Expected("rsa1024").Text("sha1_hex");
}

std::string Upper(std::string text)
{
    // The lambda takes unsigned char because toupper is undefined for negative values other than
    // EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(toupper(c)); });
    return text;
}

std::string Info(const std::string& message)
{
    return "info: " + message + "\r\n";
}

struct CheckCase {
    const char* name;
    bool protocol2;
    std::string slot0;
    std::string slot1;
    // Decides whether a changed key is refused (-1) or accepted with a notice (0).
    bool verify;
    int result;
    // Empty means that the check must stay silent, as it does for a matching key.
    std::string screen;            // the lines the client sees during the check
    std::vector<SavedKey> saved;   // after the host has proved its key
};

TEST(SshHostKeyCheckTest, SavedSlotsTable)
{
    const std::string fp = Fingerprint();
    const std::string noKey = Info("No public key registered for this server.");
    const std::string changed = Info("Host's public key fingerprint did not match the saved key fingerprint.") +
                                Info(std::string("Saved key fingerprint: ") + kOther + ".");
    const std::string notice = Info("*** Please notify your network administrator about this issue! ***");
    // Saving happens only when both slots are empty. A changed key that is accepted with verify
    // off does not replace the saved one. If just the other protocol's slot is filled, the result
    // is -1 even with verify off, so that setting covers a mismatch but not a missing key of the
    // protocol in use.
    const CheckCase cases[] = {
        {"first use saves in the protocol 2 slot", true, "", "", true, 0, noKey, {{1, fp}}},
        {"first use saves in the protocol 1 slot", false, "", "", true, 0, noKey, {{0, fp}}},
        {"saved key matches", true, "", fp, true, 0, "", {}},
        {"saved key matches in upper case", true, "", Upper(fp), true, 0, "", {}},
        {"matching slot beside the other protocol's", true, kOther, fp, true, 0, "", {}},
        {"changed key, verify on", true, "", kOther, true, -1, changed, {}},
        {"changed key, verify off", true, "", kOther, false, 0, changed + notice, {}},
        {"changed protocol 1 key, verify on", false, kOther, fp, true, -1, changed, {}},
        {"only the protocol 1 slot, protocol 2 in use", true, kOther, "", true, -1,
         Info("No public key registered for this server under SSH protocol 2, but one under SSH protocol 1."), {}},
        {"only the protocol 1 slot, verify off", true, kOther, "", false, -1,
         Info("No public key registered for this server under SSH protocol 2, but one under SSH protocol 1."), {}},
        {"only the protocol 2 slot, protocol 1 in use", false, "", kOther, true, -1,
         Info("No public key registered for this server under SSH protocol 1, but one under SSH protocol 2."), {}},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        PromptSession session;
        session->proto20_mode = c.protocol2 ? 1 : 0;
        session.fake.slots[0] = c.slot0;
        session.fake.slots[1] = c.slot1;
        session.fake.verify = c.verify;
        KeyRecord* key = session.ExpectedKey("rsa1024");

        EXPECT_EQ(verify_host_key(session.get(), key), c.result);
        EXPECT_TRUE(session.fake.saves.empty()) << "nothing is saved before the host has proved its key";
        EXPECT_EQ(session.TakeStderr(), c.screen);
        // A refused key is never proved, so the second step runs just for accepted ones.
        if (c.result == 0) {
            EXPECT_FALSE(Abandoned([&] { host_key_proven(session.get()); }));
            host_key_proven(session.get());  // a second proof saves nothing more
        }
        EXPECT_EQ(session.fake.saves, c.saved);
        if (!c.saved.empty()) {
            // Holds the saving line alone, since the lines of the check were taken off the stream
            // above.
            EXPECT_EQ(session.TakeStderr(), Info("Saving key fingerprint " + fp + "."));
        }
        // Each lock taken on the saved keys must have been released, on the refusing paths too.
        EXPECT_EQ(session.fake.lockDepth, 0);
        EXPECT_LT(session->state, SSH_STATE_DISCONNECTED) << "the caller, not the check, ends the session";
    }
}

struct MissingCase {
    const char* name;
    bool host;
    bool hostService;
    bool key;
    const char* text;
};

TEST(SshHostKeyCheckTest, MissingSessionHostServiceOrKeyIsError109)
{
    const MissingCase cases[] = {
        {"no session", false, true, true, "verify_host_key(): pVars->pSession is NULL"},
        {"no host service", true, false, true, "verify_host_key(): pHostService is NULL"},
        {"no key", true, true, false, "verify_host_key() passed an empty key."},
    };
    for (const MissingCase& c : cases) {
        SCOPED_TRACE(c.name);
        PromptSession session;
        session.fake.hasHostService = c.hostService;
        // A null key stands for the empty-key case; the other two cases pass a real key, so the
        // error can only come from the part that was removed.
        KeyRecord* key = c.key ? session.ExpectedKey("rsa1024") : nullptr;
        if (!c.host)
            session->host = nullptr;
        EXPECT_EQ(verify_host_key(session.get(), key), -1);
        EXPECT_EQ(session->state, SSH_ERR_CRYPTO);
        EXPECT_STREQ(session->error_text, c.text);
        // The three checks come before the lock is taken, so a failure leaves nothing to release.
        EXPECT_EQ(session.fake.lockCount, 0);
        EXPECT_TRUE(session.fake.saves.empty());
    }
}

TEST(SshHostKeyCheckTest, ProofAfterAnotherSessionSavedADifferentKey)
{
    for (bool verify : {true, false}) {
        SCOPED_TRACE(verify);
        PromptSession session;
        session->proto20_mode = 1;
        session.fake.verify = verify;
        ASSERT_EQ(verify_host_key(session.get(), session.ExpectedKey("rsa1024")), 0);
        // Fills the slot between check and proof, as a second session to the same server would.
        // The first step saw empty slots and left the key pending, so the proof must look at the
        // slot again before it writes.
        session.fake.slots[1] = kOther;
        bool abandoned = Abandoned([&] { host_key_proven(session.get()); });
        EXPECT_EQ(abandoned, verify);
        // With verify on, the proof ends the session with the host key error. With verify off, the
        // session goes on in its starting state. In both cases the other session's key stays in
        // the slot and nothing is saved over it.
        EXPECT_EQ(session->state, verify ? static_cast<int>(SSH_ERR_HOST_KEY) : static_cast<int>(SSH_STATE_VERSION));
        if (verify) {
            EXPECT_STREQ(session->error_text, kHostKeyVerificationFailed);
        }
        EXPECT_TRUE(session.fake.saves.empty());
        EXPECT_EQ(session.fake.slots[1], kOther);
        EXPECT_EQ(session.fake.lockDepth, 0);
    }
}

TEST(SshHostKeyCheckTest, ProofAfterAnotherSessionSavedTheSameKeyOrAfterAFailedExchange)
{
    PromptSession session;
    session->proto20_mode = 1;
    ASSERT_EQ(verify_host_key(session.get(), session.ExpectedKey("rsa1024")), 0);
    // The same fingerprint in upper case counts as equal at the proof too, so there is neither an
    // error nor a second save.
    session.fake.slots[1] = Upper(Fingerprint());
    host_key_proven(session.get());
    EXPECT_TRUE(session.fake.saves.empty());

    PromptSession failed;
    failed->proto20_mode = 1;
    ASSERT_EQ(verify_host_key(failed.get(), failed.ExpectedKey("rsa1024")), 0);
    // Drops the pending key as after a failed exchange. A later proof then finds nothing to save,
    // although the check had accepted the key.
    host_key_forget_pending(failed.get());
    host_key_proven(failed.get());
    EXPECT_TRUE(failed.fake.saves.empty()) << "a key the host never proved is never saved";
}

}  // namespace
