/*
 * Checks how a CCaptureControl turns capturing on and off, picks client addresses by CIDR filters
 * and applies its start-up properties, using a capture file in a temporary folder. The fixture
 * builds the control on a recording log, and a test calls Initialize itself, so it can first plant
 * an older file, properties or filters. Switching and filter questions give their answer in the
 * call, but opens, closes and clears are carried out by the capture thread. A test therefore waits
 * for a log line, or lets the control be destroyed, before it looks at the file.
 */
#include "runtime/CaptureControl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/Capturing.h"
#include "runtime/LogLevel.h"
#include "runtime/PropertyStore.h"
#include "tests/runtime/CaptureTestSupport.h"

namespace {

using capture_test::CountLines;
using capture_test::CriticalLines;
using capture_test::FileExists;
using capture_test::ReadRaw;
using capture_test::TemporaryFolder;
using capture_test::WaitForLines;
using capture_test::WriteRaw;
using runtime_test::RecordingLog;

CInetAddress Address(const char* text)
{
    CInetAddress address;
    EXPECT_EQ(1, address.Parse(text, 1)) << text;
    return address;
}

// The buffer starts full of 'x', so the text ends only where the control wrote a terminator, and
// the returned length must agree with that end. The size must be at least 1, since a string is
// built from the buffer afterwards.
std::string Filters(const CCaptureControl& control, size_t size = 4096)
{
    std::vector<char> buffer(size, 'x');
    int length = control.GetCaptureFilters(buffer.data(), buffer.size());
    std::string text(buffer.data());
    EXPECT_EQ(text.size(), static_cast<size_t>(length));
    return text;
}

class CaptureControlTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test works with a path
        // in a folder that was not made.
        ASSERT_TRUE(m_folder.Made());
        m_path = m_folder.Path("Quillarch.cap");
    }

    // Not part of SetUp, because the properties and any older capture file have to be in place
    // before the control reads them.
    void Initialize() { m_control->Initialize(m_path.c_str(), m_properties); }

    RecordingLog m_log{LOG_INFO};
    TemporaryFolder m_folder;
    std::string m_path;
    CPropertyStore m_properties;
    // Declared last: it takes the address of m_log, which must exist by then, and it is destroyed
    // first, while the log and the folder that its thread uses are still there.
    std::unique_ptr<CCaptureControl> m_control = std::make_unique<CCaptureControl>(&m_log);
};

TEST_F(CaptureControlTest, CaptureOffSelectsNoAddress)
{
    Initialize();
    EXPECT_EQ(0, m_control->IsCaptureAddress(Address("10.1.2.3")));
    // The filter matches the address, yet the answer stays 0: the on/off state outranks the
    // filters.
    m_control->SetCaptureFilters("10.0.0.0/8");
    EXPECT_EQ(0, m_control->IsCaptureAddress(Address("10.1.2.3")));
}

TEST_F(CaptureControlTest, FiltersSelectClientAddressesWhileCaptureIsOn)
{
    struct Case {
        const char* filters;
        const char* address;
        int captured;
    };
    const Case cases[] = {
        {"", "10.1.2.3", 1},
        {"", "198.51.100.7:3270", 1},
        {"10.0.0.0/8", "10.255.0.1", 1},
        {"10.0.0.0/8", "10.1.2.3:5000", 1},
        {"10.0.0.0/8", "11.0.0.1", 0},
        {"10.0.0.0/8", "9.255.255.255", 0},
        {"10.0.0.0/8,192.168.1.0/24", "192.168.1.77", 1},
        {"10.0.0.0/8,192.168.1.0/24", "192.168.2.1", 0},
        {"192.168.1.5", "192.168.1.5", 1},
        {"192.168.1.5", "192.168.1.6", 0},
        {"0.0.0.0/0", "203.0.113.9", 1},
        // Empty fields name no mask, so the text means "no filters".
        {",,", "203.0.113.9", 1},
        // Masks named but every one rejected select nobody, never everybody.
        {"bad", "203.0.113.9", 0},
        {"10.0.0.1/,bad", "10.0.0.1", 0},
        // A slash without a prefix is a format error, not a match-all mask.
        {"10.0.0.1/,10.0.0.2", "10.0.0.9", 0},
        {"10.0.0.1/,10.0.0.2", "10.0.0.2", 1},
    };
    Initialize();
    // The 0 returned is the state before the call. Capture then stays on for all cases, so each
    // new filter text must take effect without another toggle.
    ASSERT_EQ(0, m_control->ToggleCapture(0));
    for (const Case& c : cases) {
        m_control->SetCaptureFilters(c.filters);
        EXPECT_EQ(c.captured, m_control->IsCaptureAddress(Address(c.address))) << c.filters << " / " << c.address;
    }
}

TEST_F(CaptureControlTest, FilterTextKeepsValidMasksAndReportsEachRejection)
{
    // Four fields, of which the empty one is skipped silently. The other three give one log line
    // each, two added and one rejected, hence the total of 3 lines at the end.
    m_control->SetCaptureFilters("10.0.0.0/8,,bad,192.168.1.0/24");
    EXPECT_EQ("10.0.0.0/8,192.168.1.0/24", Filters(*m_control));

    auto added = m_log.LinesStartingWith("Capture filter added CIDR mask ");
    ASSERT_EQ(2u, added.size());
    EXPECT_EQ("Capture filter added CIDR mask '10.0.0.0/8'", added[0].text);
    EXPECT_EQ("Capture filter added CIDR mask '192.168.1.0/24'", added[1].text);
    EXPECT_EQ(LOG_INFO, added[0].level);
    auto rejected = m_log.LinesStartingWith("Capture filter rejected CIDR mask ");
    ASSERT_EQ(1u, rejected.size());
    EXPECT_EQ("Capture filter rejected CIDR mask 'bad' due to format error", rejected[0].text);
    EXPECT_EQ(LOG_ERROR, rejected[0].level);
    EXPECT_EQ(3u, m_log.Lines().size());
}

// A typo in every mask must not turn into "capture every client" (host
// passwords and keystrokes included): such a list captures nobody, says so
// once at ERROR, and a later good list or an empty one is obeyed again.
TEST_F(CaptureControlTest, AListOfOnlyBadMasksCapturesNobody)
{
    const CInetAddress client = Address("10.0.0.1");
    // Each mask fails in another way: a slash with no prefix length, a prefix length above 32 and
    // an octet above 255. The list comes from the property store, so the start-up path is covered
    // as well as SetCaptureFilters.
    m_properties.SetString("CaptureInclude", "10.0.0.1/,10.0.0.0/33, 300.1.2.3");
    m_properties.SetInt("Capture", 1);
    Initialize();
    ASSERT_EQ(1, m_control->IsCaptureOn());
    EXPECT_EQ(0, m_control->IsCaptureAddress(client));
    EXPECT_EQ(0, m_control->IsCaptureAddress(Address("203.0.113.9")));
    EXPECT_EQ("", Filters(*m_control));
    EXPECT_EQ(3u, CountLines(m_log, "Capture filter rejected CIDR mask "));
    auto none = m_log.LinesStartingWith("Capture filter list has no valid CIDR mask");
    ASSERT_EQ(1u, none.size());
    EXPECT_EQ("Capture filter list has no valid CIDR mask: no connection is captured", none[0].text);
    EXPECT_EQ(LOG_ERROR, none[0].level);

    m_control->SetCaptureFilters("10.0.0.0/8");
    EXPECT_EQ(1, m_control->IsCaptureAddress(client));
    EXPECT_EQ(0, m_control->IsCaptureAddress(Address("203.0.113.9")));
    // A bad list replaces the good one instead of leaving it in force, and it is reported again.
    // The empty text after it adds no report, so the count ends at 2.
    m_control->SetCaptureFilters("bad");
    EXPECT_EQ(0, m_control->IsCaptureAddress(client));
    m_control->SetCaptureFilters("");
    EXPECT_EQ(1, m_control->IsCaptureAddress(Address("203.0.113.9")));
    EXPECT_EQ(2u, CountLines(m_log, "Capture filter list has no valid CIDR mask"));
}

TEST_F(CaptureControlTest, AtMostFiftyFieldsAreRead)
{
    std::string text;
    for (int i = 0; i < 60; ++i)
        text += (i ? "," : "") + std::string("10.0.") + std::to_string(i) + ".0/24";
    m_control->SetCaptureFilters(text.c_str());
    EXPECT_EQ(50u, CountLines(m_log, "Capture filter added CIDR mask "));
    EXPECT_EQ(0u, CountLines(m_log, "Capture filter rejected"));

    std::string listed = Filters(*m_control);
    EXPECT_EQ(0u, listed.find("10.0.0.0/24,10.0.1.0/24,"));
    // The last mask must sit at the very end of the text, which shows that nothing follows it.
    EXPECT_EQ(listed.size() - strlen("10.0.49.0/24"), listed.rfind("10.0.49.0/24"));

    Initialize();
    m_control->ToggleCapture(0);
    EXPECT_EQ(1, m_control->IsCaptureAddress(Address("10.0.49.1")));
    EXPECT_EQ(0, m_control->IsCaptureAddress(Address("10.0.50.1")));
}

TEST_F(CaptureControlTest, NewFilterTextReplacesTheOldFilters)
{
    m_control->SetCaptureFilters("10.0.0.0/8,172.16.0.0/12");
    m_control->SetCaptureFilters("192.168.0.0/16");
    EXPECT_EQ("192.168.0.0/16", Filters(*m_control));
    m_control->SetCaptureFilters("");
    EXPECT_EQ("", Filters(*m_control));
    // A null text clears the filters just as an empty one does.
    m_control->SetCaptureFilters(nullptr);
    EXPECT_EQ("", Filters(*m_control));
}

TEST_F(CaptureControlTest, FilterListStopsWhenFewerThanTwentyBytesAreLeft)
{
    struct Case {
        size_t size;
        const char* listed;
    };
    // Each mask here has 16 characters, and one is added only while at least 20 bytes are left.
    // With size 35 the first leaves 19, so the list stops; with 36 it leaves 20, so a comma and
    // the second mask follow, 33 characters in all.
    const Case cases[] = {
        {1, ""},
        {19, ""},
        {20, "192.168.100.0/24"},
        {35, "192.168.100.0/24"},
        {36, "192.168.100.0/24,192.168.101.0/24"},
        {100, "192.168.100.0/24,192.168.101.0/24,192.168.102.0/24"},
    };
    m_control->SetCaptureFilters("192.168.100.0/24,192.168.101.0/24,192.168.102.0/24");
    for (const Case& c : cases)
        EXPECT_EQ(c.listed, Filters(*m_control, c.size)) << "size " << c.size;
    // With size 0 there is no room even for a terminator, so the call must return 0 and leave the
    // byte alone.
    char untouched = 'x';
    EXPECT_EQ(0, m_control->GetCaptureFilters(&untouched, 0));
    EXPECT_EQ('x', untouched);
}

TEST_F(CaptureControlTest, ToggleReturnsThePreviousStateAndOrdersItsRequests)
{
    // The older content tells a real clear from a plain open: it must be gone once capturing has
    // started.
    WriteRaw(m_path, "older\r\n");
    Initialize();
    const std::string opened = "Capturing data to " + m_path + ".";
    const std::string ended = "Ended data capturing to " + m_path + ".";
    const std::string cleared = "Cleared data capture file " + m_path + ".";

    // Off to on with clear: clear, then open.
    EXPECT_EQ(0, m_control->ToggleCapture(1));
    EXPECT_EQ(1, m_control->IsCaptureOn());
    ASSERT_TRUE(WaitForLines(m_log, "Capturing data to"));
    EXPECT_EQ((std::vector<std::string>{cleared, opened}), CriticalLines(m_log));
    m_control->GetCapturing()->CaptureData("", "kept", 4, "10.0.0.1", nullptr);

    // On to off without clear: close; the file stays.
    EXPECT_EQ(1, m_control->ToggleCapture(0));
    EXPECT_EQ(0, m_control->IsCaptureOn());
    ASSERT_TRUE(WaitForLines(m_log, "Ended data capturing"));
    EXPECT_NE(std::string::npos, ReadRaw(m_path).find("kept"));
    EXPECT_EQ(std::string::npos, ReadRaw(m_path).find("older"));

    // Off to on, then on to off with clear: close, then clear.
    EXPECT_EQ(0, m_control->ToggleCapture(0));
    EXPECT_EQ(1, m_control->ToggleCapture(1));
    // The second clear is the last request made, so once it is logged the events before it are
    // logged too and the whole history can be compared.
    ASSERT_TRUE(WaitForLines(m_log, "Cleared data capture file", 2));
    EXPECT_EQ((std::vector<std::string>{cleared, opened, ended, opened, ended, cleared}), CriticalLines(m_log));
    EXPECT_FALSE(FileExists(m_path));
    EXPECT_EQ(0, m_control->IsCaptureOn());
}

TEST_F(CaptureControlTest, StartUpAppliesCapturePropertiesFromTheStore)
{
    struct Case {
        const char* name;
        int capture;       // -1: not set
        int captureClear;  // -1: not set
        bool on;
        size_t clears;
        const char* file;  // the capture file afterwards, or null when deleted
    };
    // The first open truncates the file by itself, so "capture" alone leaves it empty with no
    // clear logged. A clear alone deletes the file, and a clear with capture deletes it and then
    // opens an empty one. A Capture value of 2 counts as off.
    const Case cases[] = {
        {"nothing set", -1, -1, false, 0, "older\r\n"},
        {"capture off", 0, 0, false, 0, "older\r\n"},
        {"clear only", 0, 1, false, 1, nullptr},
        {"capture truncates at the first open", 1, -1, true, 0, ""},
        {"capture and clear", 1, 1, true, 1, ""},
        {"capture other than 1", 2, -1, false, 0, "older\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteRaw(m_path, "older\r\n");
        // A log for each case lets the line counts start from zero; the file is rewritten as well,
        // since the case before may have emptied or deleted it.
        RecordingLog log(LOG_INFO);
        CPropertyStore properties;
        properties.SetString("CaptureInclude", "10.0.0.0/8,192.168.1.0/24");
        if (c.capture >= 0)
            properties.SetInt("Capture", c.capture);
        if (c.captureClear >= 0)
            properties.SetInt("CaptureClear", c.captureClear);
        {
            // Lives in a block of its own so that its destructor has stopped the capture thread
            // before the log and the file are checked.
            CCaptureControl control(&log);
            control.Initialize(m_path.c_str(), properties);
            EXPECT_EQ(c.on ? 1 : 0, control.IsCaptureOn());
            EXPECT_EQ("10.0.0.0/8,192.168.1.0/24", Filters(control));
        }
        // The thread has handled every request it was given before it stopped.
        EXPECT_EQ(c.clears, CountLines(log, "Cleared data capture file"));
        EXPECT_EQ(c.on ? 1u : 0u, CountLines(log, "Capturing data to"));
        if (c.file) {
            EXPECT_EQ(c.file, ReadRaw(m_path));
        } else {
            EXPECT_FALSE(FileExists(m_path));
        }
    }
}

TEST_F(CaptureControlTest, NoCaptureThreadMeansCaptureStaysOff)
{
    Initialize();
    ASSERT_EQ(0, m_control->ToggleCapture(0));
    ASSERT_NE(nullptr, m_control->GetCapturing());
    // Shutdown is called while capture is on. Afterwards there is no capturing object, no address
    // is selected and a toggle returns 0 without switching anything on.
    m_control->Shutdown();
    EXPECT_EQ(nullptr, m_control->GetCapturing());
    EXPECT_EQ(0, m_control->IsCaptureAddress(Address("10.0.0.1")));
    EXPECT_EQ(0, m_control->ToggleCapture(0));
    EXPECT_EQ(0, m_control->IsCaptureOn());
    // Nothing is left to check here except that the call returns when there is no capturing
    // object.
    m_control->ClearCaptureFile();
}

TEST_F(CaptureControlTest, ReadersNeverSeeAHalfReplacedFilterList)
{
    RecordingLog quiet(LOG_CRITICAL);
    CCaptureControl control(&quiet);
    control.Initialize(m_path.c_str(), m_properties);
    control.SetCaptureFilters("10.0.0.0/8");
    ASSERT_EQ(0, control.ToggleCapture(0));
    const CInetAddress outside = Address("172.16.0.1");
    const CInetAddress inside = Address("10.1.1.1");

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            // The deadline ends the readers even if the replacing loop takes very long.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!done.load() && std::chrono::steady_clock::now() < deadline) {
                // An empty list in between would select every address.
                if (control.IsCaptureAddress(outside) != 0 || control.IsCaptureAddress(inside) != 1)
                    ++wrong;
            }
        });
    }
    for (int i = 0; i < 2000; ++i)
        control.SetCaptureFilters(i % 2 ? "10.0.0.0/8" : "192.168.0.0/16,10.0.0.0/8");
    // Must come before the joins, because the readers loop until they see it or their deadline
    // passes.
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
