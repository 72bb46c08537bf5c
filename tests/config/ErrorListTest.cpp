/*
 * Pins how an error list formats, keeps, clears and reports its entries. Add takes a line number
 * and a printf-style format, and GetMessage returns the finished text behind a "Line N: " prefix.
 * Report passes the same text to a log, if one is given, and to standard error.
 */
#include <gtest/gtest.h>

#include <string>

#include "ConfigTestSupport.h"
#include "runtime/LogLevel.h"

namespace {

using config_test::FakeLog;
using config_test::Messages;

TEST(ErrorListTest, KeepsMessagesInOrderWithTheirLines)
{
    CErrorList errors;
    errors.Add(3, "Error: Invalid value for '%s': '%s'", "ssl", "maybe");
    errors.Add(1, "first added second");
    EXPECT_EQ(errors.Count(), 2);
    EXPECT_EQ(Messages(errors), (std::vector<std::string>{"Line 3: Error: Invalid value for 'ssl': 'maybe'",
                                                          "Line 1: first added second"}));
}

TEST(ErrorListTest, GetMessageOutsideTheListIsOneBlank)
{
    CErrorList errors;
    // An index outside the list gives a single blank, neither null nor an empty string, so a
    // caller can print the result unchecked.
    EXPECT_STREQ(errors.GetMessage(0), " ");
    errors.Add(1, "only");
    EXPECT_STREQ(errors.GetMessage(0), "Line 1: only");
    EXPECT_STREQ(errors.GetMessage(1), " ");
    EXPECT_STREQ(errors.GetMessage(-1), " ");
}

TEST(ErrorListTest, LongMessagesAreCutTo1024Characters)
{
    CErrorList errors;
    std::string longText(3000, 'x');
    errors.Add(12, "%s", longText.c_str());
    std::string message = errors.GetMessage(0);
    EXPECT_EQ(message.size(), 1024u);
    EXPECT_EQ(message.substr(0, 9), "Line 12: ");
}

TEST(ErrorListTest, ClearEmptiesTheListAndItCanBeFilledAgain)
{
    CErrorList errors;
    errors.Add(1, "a");
    errors.Add(2, "b");
    errors.Clear();
    EXPECT_EQ(errors.Count(), 0);
    EXPECT_STREQ(errors.GetMessage(0), " ");
    errors.Add(5, "c");
    EXPECT_EQ(Messages(errors), (std::vector<std::string>{"Line 5: c"}));
}

TEST(ErrorListTest, ReportLogsEveryEntryAtTheLevelAndPrintsItToStandardError)
{
    CErrorList errors;
    // Add's own formatting turns "%%" into "%". Report must not use the result as a format again,
    // or the "% s" in it would be read as a conversion.
    errors.Add(1, "Error: 100%% sure");
    errors.Add(2, "Error: second");
    FakeLog log;
    testing::internal::CaptureStderr();
    errors.Report(&log, LOG_ERROR);
    std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_EQ(printed, "Line 1: Error: 100% sure\nLine 2: Error: second\n");
    // This must stop the test on failure, because the lines below index the entries.
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(log.Lines()[0].level, LOG_ERROR);
    EXPECT_EQ(log.Lines()[0].text, "Line 1: Error: 100% sure");
    EXPECT_EQ(log.Lines()[1].text, "Line 2: Error: second");
}

TEST(ErrorListTest, ReportWithoutLogStillPrints)
{
    CErrorList errors;
    errors.Add(4, "x");
    testing::internal::CaptureStderr();
    errors.Report(nullptr, LOG_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Line 4: x\n");
}

}  // namespace
