/*
 * Checks how saved SSH fingerprints move between a text file and the slots of the host services,
 * in both directions. Each test adds FakeHost objects to a list, then either writes raw bytes and
 * loads them, or fills slots, saves and reads the raw bytes back. A line has the form
 * protocol;host:port;fingerprint, and the protocol picks the slot. The boolean passed to the
 * store's operations says whether the caller already holds the store's lock, which the last two
 * tests exercise with threads. The recording log and the folder listing show which errors were
 * reported and that no temporary file stays behind.
 */
#include "app/SshKeyStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/TextFile.h"
#include "runtime/ApplicationLog.h"
#include "runtime/LogLevel.h"

namespace {

// A host service as the key store sees it. The raw slots stay visible to the
// test even for a host service that does not use SSH.
class FakeHost : public ISshKeyHolder {
public:
    FakeHost(std::string address, int port, bool ssh) : m_address(std::move(address)), m_port(port), m_ssh(ssh) {}

    const char* GetConfiguredAddress() const override { return m_address.c_str(); }
    int GetPort() const override { return m_port; }
    const char* GetSavedKeySlot(int slot) const override
    {
        // A host without SSH answers null even when its slot is filled, and so does an empty slot,
        // so the store sees no fingerprint in either case. Tests that need the real content use
        // Slot instead.
        return m_ssh && !m_slots[slot].empty() ? m_slots[slot].c_str() : nullptr;
    }
    void SetSavedKeySlot(int slot, const char* fingerprint) override { m_slots[slot] = fingerprint ? fingerprint : ""; }

    const std::string& Slot(int slot) const { return m_slots[slot]; }

private:
    std::string m_address;
    int m_port;
    bool m_ssh;
    std::string m_slots[kSshKeySlotCount];
};

class FakeHostList : public ISshKeyHolderList {
public:
    FakeHost& Add(const std::string& address, int port, bool ssh = true)
    {
        // Hosts are held by pointer so that the references returned by earlier calls stay valid
        // when the vector grows.
        m_hosts.push_back(std::make_unique<FakeHost>(address, port, ssh));
        return *m_hosts.back();
    }
    void VisitSshKeyHolders(const std::function<void(ISshKeyHolder&)>& visit) override
    {
        for (auto& host : m_hosts)
            visit(*host);
    }
    void ClearAllSlots()
    {
        for (auto& host : m_hosts)
            for (int slot = 0; slot < kSshKeySlotCount; ++slot)
                host->SetSavedKeySlot(slot, nullptr);
    }

private:
    std::vector<std::unique_ptr<FakeHost>> m_hosts;
};

using test_support::RecordingLog;
using test_support::TempDir;

class SshKeyStoreTest : public testing::Test {
protected:
    // The store receives pointers to the path, the log and the host list, so those members are
    // declared before m_store: they are built first and destroyed last.
    SshKeyStoreTest() : m_path(m_folder.Path("sshkeys.sav")), m_store(m_path.c_str(), &m_log, &m_hosts) {}
    void SetUp() override { ASSERT_TRUE(m_folder.Made()); }

    void WriteRaw(const std::string& text) const
    {
        // Binary mode keeps the line ends exactly as the test spells them.
        FILE* file = fopen(m_path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(text.data(), 1, text.size(), file);
        fclose(file);
    }
    std::string ReadRaw() const
    {
        char* data;
        size_t length;
        // On success the buffer belongs to the caller and is released with delete[]. The text is
        // built from the length, so a NUL byte in the file would not cut it short.
        if (!ReadWholeFile(m_path.c_str(), false, &data, &length))
            return "<missing>";
        std::string text(data, length);
        delete[] data;
        return text;
    }
    // The names of the entries in the test folder, to show that no temporary file is left.
    std::vector<std::string> FolderEntries() const { return m_folder.Names(); }

    TempDir m_folder;
    std::string m_path;
    RecordingLog m_log;
    FakeHostList m_hosts;
    CSshKeyStore m_store;
};

struct LineCase {
    const char* name;
    // This is a std::string because one case carries a NUL byte inside the line.
    std::string line;
    int count;
    const char* slot0;
    const char* slot1;
};

}  // namespace

// The count and the slots are checked separately because a line can be well formed and still match
// no host: port 23 gives a count of 1 with both slots empty, while port 0 gives a count of 0. The
// limits are tested from both sides: 98 and 99 fingerprint characters, 18 and 19 port digits, 1022
// and 1023 host characters.
TEST_F(SshKeyStoreTest, LoadTakesOnlyWellFormedLines)
{
    FakeHost& host = m_hosts.Add("alpha.example", 22);
    // The table keeps a pointer into this string, so it has to outlive the cases.
    const std::string fp98(98, 'f');
    const LineCase cases[] = {
        {"protocol 1 line", "1;alpha.example:22;aa:bb", 1, "aa:bb", ""},
        {"protocol 2 line", "2;alpha.example:22;aa:bb", 1, "", "aa:bb"},
        {"host in another case", "2;ALPHA.Example:22;aa:bb", 1, "", "aa:bb"},
        {"other port counts but matches nothing", "2;alpha.example:23;aa:bb", 1, "", ""},
        {"other host counts but matches nothing", "2;beta.example:22;aa:bb", 1, "", ""},
        {"text after a blank is ignored", "2;alpha.example:22;aa:bb trailing words", 1, "", "aa:bb"},
        {"text after a tab is ignored", "2;alpha.example:22;aa:bb\tmore", 1, "", "aa:bb"},
        {"trailing semicolon is part of it", "2;alpha.example:22;aa:bb;", 1, "", "aa:bb;"},
        {"98-character fingerprint", "2;alpha.example:22;" + fp98, 1, "", fp98.c_str()},
        {"99-character fingerprint", "2;alpha.example:22;" + fp98 + "f", 0, "", ""},
        {"port 0", "2;alpha.example:0;aa:bb", 0, "", ""},
        {"empty port", "2;alpha.example:;aa:bb", 0, "", ""},
        {"port with letters", "2;alpha.example:22x;aa:bb", 0, "", ""},
        {"18-digit port", "2;alpha.example:000000000000000022;aa:bb", 1, "", "aa:bb"},
        {"19-digit port", "2;alpha.example:0000000000000000022;aa:bb", 0, "", ""},
        {"protocol 3", "3;alpha.example:22;aa:bb", 0, "", ""},
        {"no semicolon after the protocol", "2:alpha.example:22;aa:bb", 0, "", ""},
        {"no colon after the host", "2;alpha.example;22;aa:bb", 0, "", ""},
        {"no semicolon after the port", "2;alpha.example:22", 0, "", ""},
        {"empty fingerprint", "2;alpha.example:22;", 0, "", ""},
        {"1022-character host", "2;" + std::string(1022, 'h') + ":22;aa:bb", 1, "", ""},
        {"1023-character host", "2;" + std::string(1023, 'h') + ":22;aa:bb", 0, "", ""},
        {"NUL byte in the host", std::string("2;alpha.example\0x:22;aa:bb", 26), 0, "", ""},
        {"empty line", "", 0, "", ""},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        // One host serves the whole table, so a slot filled by the previous case must not pass for
        // a result of this one.
        m_hosts.ClearAllSlots();
        WriteRaw(c.line + "\r\n");
        EXPECT_EQ(m_store.Load(false), c.count);
        EXPECT_EQ(host.Slot(kSshKeySlotProtocol1), c.slot0);
        EXPECT_EQ(host.Slot(kSshKeySlotProtocol2), c.slot1);
    }
}

TEST_F(SshKeyStoreTest, OneLineFillsEveryHostServiceWithThatAddressAndPort)
{
    FakeHost& first = m_hosts.Add("alpha.example", 22);
    FakeHost& second = m_hosts.Add("Alpha.Example", 22);
    FakeHost& otherPort = m_hosts.Add("alpha.example", 2222);
    // The host name matches regardless of case, but the port has to be equal, so the host on 2222
    // gets nothing. The count is of lines, not of slots filled: two lines fill four slots here.
    WriteRaw("1;ALPHA.EXAMPLE:22;one\r\n2;alpha.example:22;two\r\n");

    EXPECT_EQ(m_store.Load(false), 2);
    for (FakeHost* host : {&first, &second}) {
        EXPECT_EQ(host->Slot(kSshKeySlotProtocol1), "one");
        EXPECT_EQ(host->Slot(kSshKeySlotProtocol2), "two");
    }
    EXPECT_EQ(otherPort.Slot(kSshKeySlotProtocol1), "");
    EXPECT_EQ(otherPort.Slot(kSshKeySlotProtocol2), "");
}

TEST_F(SshKeyStoreTest, LoadCountsTakenLinesAndLogsTheCount)
{
    m_hosts.Add("10.0.0.5", 23);
    // Of the five lines, protocol 3 and port 0 are dropped. The line for the unknown host "gone"
    // still counts, which makes 3, and the dropped lines cause no entry at error level.
    WriteRaw("1;10.0.0.5:23;p1\r\n3;10.0.0.5:23;bad\r\n2;10.0.0.5:23;p2\r\n2;10.0.0.5:0;bad\r\n2;gone:23;p3\r\n");

    EXPECT_EQ(m_store.Load(false), 3);
    EXPECT_EQ(m_log.TextsAt(LOG_INFO),
              (std::vector<std::string>{"Loading SSH saved public keys", "Loaded 3 SSH saved public keys"}));
    EXPECT_TRUE(m_log.TextsAt(LOG_ERROR).empty());
}

TEST_F(SshKeyStoreTest, LineFeedOnlyFileLoads)
{
    FakeHost& host = m_hosts.Add("alpha", 22);
    // The last line has no line end at all and must still be taken.
    WriteRaw("1;alpha:22;lf1\n2;alpha:22;lf2");

    EXPECT_EQ(m_store.Load(false), 2);
    EXPECT_EQ(host.Slot(kSshKeySlotProtocol1), "lf1");
    EXPECT_EQ(host.Slot(kSshKeySlotProtocol2), "lf2");
}

// The limit is 2047 characters without the line end. The first line has exactly that length and
// loads, with its padding ignored as text after a blank. The second has 2047 + 11 = 2058
// characters and must vanish whole, so neither "cut" nor "tail" may reach host a. The third line
// shows that reading resumes at the right place.
TEST_F(SshKeyStoreTest, OverlongLineIsSkippedWholeAndTheNextLineIsTaken)
{
    FakeHost& a = m_hosts.Add("a", 22);
    FakeHost& b = m_hosts.Add("b", 22);
    auto padTo = [](std::string text, size_t length) {
        text.resize(length, 'x');
        return text;
    };
    // A reader that cut the long line at 2047 characters would take its tail as a line of its own.
    std::string longest = padTo("2;b:22;edge ", 2047);
    std::string overlong = padTo("2;a:22;cut ", 2047) + "1;a:22;tail";
    WriteRaw(longest + "\r\n" + overlong + "\r\n1;b:22;next\r\n");

    EXPECT_EQ(m_store.Load(false), 2);
    EXPECT_EQ(a.Slot(kSshKeySlotProtocol1), "");
    EXPECT_EQ(a.Slot(kSshKeySlotProtocol2), "");
    EXPECT_EQ(b.Slot(kSshKeySlotProtocol1), "next");
    EXPECT_EQ(b.Slot(kSshKeySlotProtocol2), "edge");
}

TEST_F(SshKeyStoreTest, MissingFileLoadsNothingQuietly)
{
    FakeHost& host = m_hosts.Add("alpha", 22);
    host.SetSavedKeySlot(kSshKeySlotProtocol2, "kept");

    EXPECT_EQ(m_store.Load(false), 0);
    // Loading from a missing file leaves the slots as they were instead of clearing them.
    EXPECT_EQ(host.Slot(kSshKeySlotProtocol2), "kept");
    EXPECT_EQ(m_log.TextsAt(LOG_INFO).back(), "Loaded 0 SSH saved public keys");
    EXPECT_TRUE(m_log.TextsAt(LOG_ERROR).empty());
}

TEST_F(SshKeyStoreTest, UnreadableFileLoadsNothingAndReports)
{
    ASSERT_EQ(mkdir(m_path.c_str(), 0700), 0);  // reading a folder fails whoever runs the test

    EXPECT_EQ(m_store.Load(false), 0);
    EXPECT_EQ(m_log.TextsAt(LOG_INFO).back(), "Loaded 0 SSH saved public keys");
    ASSERT_EQ(m_log.TextsAt(LOG_ERROR).size(), 1u);
    EXPECT_NE(m_log.TextsAt(LOG_ERROR)[0].find(m_path), std::string::npos);
}

TEST_F(SshKeyStoreTest, SaveWritesCrLfLinesInListOrderWithOwnerOnlyMode)
{
    FakeHost& both = m_hosts.Add("alpha.example", 22);
    FakeHost& second = m_hosts.Add("10.1.2.3", 2222);
    FakeHost& notSsh = m_hosts.Add("plain", 23, false);
    m_hosts.Add("empty", 22);
    // The slots are filled in reverse to show that the file's order comes from the host list and
    // the slot number, not from the order of the calls.
    both.SetSavedKeySlot(kSshKeySlotProtocol2, "a2:ff");
    both.SetSavedKeySlot(kSshKeySlotProtocol1, "a1:ee;");
    second.SetSavedKeySlot(kSshKeySlotProtocol2, "b2");
    notSsh.SetSavedKeySlot(kSshKeySlotProtocol2, "never");

    // Two fingerprints of the first host and one of the second make 3. The host without SSH and
    // the host with empty slots add no line.
    EXPECT_EQ(m_store.Save(false), 3);
    EXPECT_EQ(ReadRaw(), "1;alpha.example:22;a1:ee;\r\n2;alpha.example:22;a2:ff\r\n2;10.1.2.3:2222;b2\r\n");
    struct stat st;
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"sshkeys.sav"});
    EXPECT_EQ(m_log.TextsAt(LOG_INFO),
              (std::vector<std::string>{"Saving the current SSH public keys", "Saved 3 SSH public keys"}));

    // Emptying the slots first proves that the values checked below come from the file, including
    // the semicolon that ends "a1:ee;".
    m_hosts.ClearAllSlots();
    EXPECT_EQ(m_store.Load(false), 3);
    EXPECT_EQ(both.Slot(kSshKeySlotProtocol1), "a1:ee;");
    EXPECT_EQ(both.Slot(kSshKeySlotProtocol2), "a2:ff");
    EXPECT_EQ(second.Slot(kSshKeySlotProtocol1), "");
    EXPECT_EQ(second.Slot(kSshKeySlotProtocol2), "b2");
}

// With nothing to save, the old file is removed rather than rewritten empty, so its stale key
// cannot be loaded again. The filled slot of the host without SSH does not count as something to
// save.
TEST_F(SshKeyStoreTest, SavingWithNoFingerprintDeletesTheFile)
{
    m_hosts.Add("alpha", 22);
    m_hosts.Add("plain", 23, false).SetSavedKeySlot(kSshKeySlotProtocol1, "hidden");
    WriteRaw("2;alpha:22;old\r\n");

    EXPECT_EQ(m_store.Save(false), 0);
    EXPECT_TRUE(FolderEntries().empty());
    EXPECT_EQ(m_log.TextsAt(LOG_INFO).back(), "Saved 0 SSH public keys");
    EXPECT_TRUE(m_log.TextsAt(LOG_ERROR).empty());
}

TEST_F(SshKeyStoreTest, SaveIntoMissingFolderFailsAndReports)
{
    m_hosts.Add("alpha", 22).SetSavedKeySlot(kSshKeySlotProtocol2, "fp");
    std::string path = m_folder.Path("missing/sshkeys.sav");
    CSshKeyStore store(path.c_str(), &m_log, &m_hosts);

    // A failed save returns -1, which keeps it apart from the 0 of a successful save without
    // fingerprints. The log text reports 0 in both cases.
    EXPECT_EQ(store.Save(false), -1);
    EXPECT_EQ(m_log.TextsAt(LOG_INFO).back(), "Saved 0 SSH public keys");
    ASSERT_EQ(m_log.TextsAt(LOG_ERROR).size(), 1u);
    EXPECT_NE(m_log.TextsAt(LOG_ERROR)[0].find(path), std::string::npos);
    EXPECT_TRUE(FolderEntries().empty());
}

namespace {

// Lowers the soft file-size limit so that writes past it fail with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // By default SIGXFSZ ends the process when a write passes the limit. It has to be ignored
        // before the limit drops, so that the write returns an error instead.
        m_oldHandler = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limit = m_old;
        // Just the soft limit is lowered, because an ordinary process may raise it again up to the
        // hard limit, as the destructor does.
        limit.rlim_cur = bytes;
        m_set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        // The steps are undone in reverse order, so the signal stays ignored until the old limit
        // is back.
        setrlimit(RLIMIT_FSIZE, &m_old);
        signal(SIGXFSZ, m_oldHandler);
    }
    bool IsSet() const { return m_set; }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int);
    bool m_set = false;
};

}  // namespace

// The new line would need 11 + 90 + 2 = 103 bytes, well past the limit of 32, so the write breaks
// off. The old file of 16 bytes must survive unchanged, and the unfinished temporary file must be
// gone.
TEST_F(SshKeyStoreTest, FailedWriteLeavesTheOldFileWhole)
{
    const std::string old = "2;alpha:22;old\r\n";
    WriteRaw(old);
    m_hosts.Add("alpha", 22).SetSavedKeySlot(kSshKeySlotProtocol2, std::string(90, 'n').c_str());

    int saved;
    {
        // The limit applies to the whole process, so this scope ends before the checks, which may
        // write output of their own.
        FileSizeLimit limit(32);
        ASSERT_TRUE(limit.IsSet());
        saved = m_store.Save(false);
    }
    EXPECT_EQ(saved, -1);
    EXPECT_EQ(ReadRaw(), old);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"sshkeys.sav"});
    EXPECT_EQ(m_log.TextsAt(LOG_INFO).back(), "Saved 0 SSH public keys");
    EXPECT_EQ(m_log.TextsAt(LOG_ERROR).size(), 1u);
}

// Each case pairs a good host with one whose data cannot form a valid line. The save goes on
// without the bad entry, so it returns 1, writes the good line and logs one error. In the first
// case the line feed would otherwise add a second line, "2;evil:22;bb", which a later load would
// accept as a key for another host.
TEST_F(SshKeyStoreTest, SaveRefusesTextThatWouldBreakTheFile)
{
    struct RefusedCase {
        const char* name;
        std::string address;
        int port;
        std::string fingerprint;
    };
    const RefusedCase cases[] = {
        {"line feeds inject a line", "alpha", 22, "aa\n2;evil:22;bb"},
        {"carriage return", "alpha", 22, "aa\rbb"},
        {"blank", "alpha", 22, "aa bb"},
        {"tab", "alpha", 22, "aa\tbb"},
        {"99 characters", "alpha", 22, std::string(99, 'f')},
        {"line feed in the address", "alpha\n2;evil", 22, "aa"},
        {"colon in the address", "fe80::1", 22, "aa"},
        {"port 0", "alpha", 0, "aa"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHostList hosts;
        hosts.Add("good", 22).SetSavedKeySlot(kSshKeySlotProtocol1, "g1");
        hosts.Add(c.address, c.port).SetSavedKeySlot(kSshKeySlotProtocol2, c.fingerprint.c_str());
        CSshKeyStore store(m_path.c_str(), &m_log, &hosts);
        // The log is shared by the cases, so it is emptied to make the error count belong to this
        // one.
        m_log.Clear();

        EXPECT_EQ(store.Save(false), 1);
        EXPECT_EQ(ReadRaw(), "1;good:22;g1\r\n");
        ASSERT_EQ(m_log.TextsAt(LOG_ERROR).size(), 1u);
        // The message must not carry the raw line breaks of the refused value, or one log entry
        // would look like several.
        EXPECT_EQ(m_log.TextsAt(LOG_ERROR)[0].find_first_of("\r\n"), std::string::npos);
    }
}

TEST_F(SshKeyStoreTest, DeleteRemovesTheFileAndEverySlot)
{
    FakeHost& ssh = m_hosts.Add("alpha", 22);
    FakeHost& plain = m_hosts.Add("plain", 23, false);
    ssh.SetSavedKeySlot(kSshKeySlotProtocol1, "one");
    ssh.SetSavedKeySlot(kSshKeySlotProtocol2, "two");
    plain.SetSavedKeySlot(kSshKeySlotProtocol2, "hidden");
    WriteRaw("1;alpha:22;one\r\n2;alpha:22;two\r\n");

    m_store.Delete(false);
    EXPECT_TRUE(FolderEntries().empty());
    // Slot is read directly here because GetSavedKeySlot would return null for the host without
    // SSH even if its slot had been left filled.
    for (FakeHost* host : {&ssh, &plain})
        for (int slot = 0; slot < kSshKeySlotCount; ++slot)
            EXPECT_EQ(host->Slot(slot), "");
    EXPECT_EQ(m_log.TextsAt(LOG_INFO), std::vector<std::string>{"Deleting the SSH public keys"});

    m_store.Delete(false);  // a missing file is no error
    EXPECT_TRUE(m_log.TextsAt(LOG_ERROR).empty());
}

TEST_F(SshKeyStoreTest, CopyFingerprintCopiesOnlyWhatFits)
{
    FakeHost& host = m_hosts.Add("alpha", 22);
    host.SetSavedKeySlot(kSshKeySlotProtocol2, "aa:bb:cc");
    // The buffers start with text in them so that the empty string after a failed copy is seen to
    // come from the store.
    char buffer[kSshFingerprintMaxLength + 2] = "stale";

    EXPECT_TRUE(m_store.CopyFingerprint(host, kSshKeySlotProtocol2, buffer, sizeof buffer, false));
    EXPECT_STREQ(buffer, "aa:bb:cc");
    EXPECT_FALSE(m_store.CopyFingerprint(host, kSshKeySlotProtocol1, buffer, sizeof buffer, false));
    EXPECT_STREQ(buffer, "");
    // The fingerprint has 8 characters and needs 9 bytes with its terminator, so it misses by one.
    // The result is an empty string, not a shortened fingerprint.
    char small[8] = "stale";
    EXPECT_FALSE(m_store.CopyFingerprint(host, kSshKeySlotProtocol2, small, sizeof small, false));
    EXPECT_STREQ(small, "");
}

TEST_F(SshKeyStoreTest, OperationsWaitWhileTheCallerHoldsTheLock)
{
    m_hosts.Add("alpha", 22).SetSavedKeySlot(kSshKeySlotProtocol2, "fp");
    m_store.Lock();
    EXPECT_EQ(m_store.Save(true), 1);  // a holder of the lock saves without waiting for itself

    std::atomic<bool> loaded{false};
    std::thread loader([&] {
        m_store.Load(false);
        loaded = true;
    });
    // This gives the loader time to reach the lock. However late the thread starts, loaded must
    // still be false, so a slow machine cannot make the check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(loaded.load());
    // The lock has to be released before the join, since the loader waits for it and would never
    // finish.
    m_store.Unlock();
    loader.join();
    EXPECT_TRUE(loaded.load());
}

// Writers give all slots one common value and save it, while readers load and compare. If a save
// or load could see a half-changed state, two slots would differ or a count would fall short of
// hosts times slots. Failures are tallied in an atomic and checked after the threads have ended.
TEST_F(SshKeyStoreTest, ConcurrentSavesAndLoadsKeepFileAndSlotsConsistent)
{
    constexpr int kHostCount = 3;
    constexpr int kIterations = 25;
    constexpr int kWriters = 2;
    constexpr int kReaders = 2;
    std::vector<FakeHost*> hosts;
    for (int i = 0; i < kHostCount; ++i)
        hosts.push_back(&m_hosts.Add("host" + std::to_string(i), 22));
    auto fillAll = [&](const std::string& value) {
        for (FakeHost* host : hosts)
            for (int slot = 0; slot < kSshKeySlotCount; ++slot)
                host->SetSavedKeySlot(slot, value.c_str());
    };
    fillAll("initial");
    // The file must be complete before the threads start, because a reader may run before the
    // first writer.
    ASSERT_EQ(m_store.Save(false), kHostCount * kSshKeySlotCount);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < kIterations; ++i) {
                // Filling and saving share one hold of the lock. Otherwise a reader's load could
                // overwrite some of the slots between the two and a mixed state would be saved.
                m_store.Lock();
                fillAll("w" + std::to_string(w) + "-" + std::to_string(i));
                if (m_store.Save(true) != kHostCount * kSshKeySlotCount)
                    ++failures;
                m_store.Unlock();
            }
        });
    for (int r = 0; r < kReaders; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < kIterations; ++i) {
                if (m_store.Load(false) != kHostCount * kSshKeySlotCount)
                    ++failures;
                // Every slot was written from one state, so after a load they agree.
                m_store.Lock();
                // The load is repeated under the lock because a writer may have changed the slots
                // since the first one. The comparison then runs before the lock is released.
                m_store.Load(true);
                for (FakeHost* host : hosts)
                    for (int slot = 0; slot < kSshKeySlotCount; ++slot)
                        if (host->Slot(slot) != hosts[0]->Slot(0))
                            ++failures;
                m_store.Unlock();
            }
        });
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"sshkeys.sav"});
    EXPECT_TRUE(m_log.TextsAt(LOG_ERROR).empty());
}
