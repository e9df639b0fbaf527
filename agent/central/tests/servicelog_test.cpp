// The service log: its line, the system's texts of codes, and the event it writes.
#include <gtest/gtest.h>

#include "agent/central/servicelog.h"
#include "agent/central/tests/central_fixture.h"
#include "platform/text/utf.h"

namespace kes::agent::central {
namespace {

TEST(ServiceLog, LineAndErrorTexts) {
  SYSTEMTIME local{};
  local.wYear = 2013;
  local.wMonth = 1;
  local.wDay = 7;
  local.wHour = 9;
  local.wMinute = 5;
  local.wSecond = 3;
  EXPECT_EQ(FormatServiceEventLine(local, u"agentwright", u"text"), u"1/7/2013 - 9:5:3 - agentwright #\ttext");
  EXPECT_EQ(GetSystemErrorText(5), u"Access is denied");
  EXPECT_EQ(GetSystemErrorText(0xDEAD), u"Error 0xDEAD");  // no message at all
}

using ServiceLogTest = testing::CentralTest;

TEST_F(ServiceLogTest, WritesOneEventOfTheAgentsSource) {
  ReportServiceEvent(computer_, eventlog::EVENTLOG_WARNING_TYPE, true, std::u16string(600, u'x'));
  ReportServiceEvent(computer_, eventlog::EVENTLOG_WARNING_TYPE, false, u"not written");
  ReportServiceEvent(computer_, eventlog::EVENTLOG_WARNING_TYPE, true, u"");
  std::vector<eventlog::EventRecord> records;
  ASSERT_EQ(eventlog::EventLogReader(computer_).records(u"Application", records), ERROR_SUCCESS);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source, u"Kestrava");
  EXPECT_EQ(records[0].eventId, 6544u);
  EXPECT_EQ(records[0].category, 3);
  ASSERT_EQ(records[0].strings.size(), 1u);
  // The text is cut to 511 characters after the time and program.
  EXPECT_TRUE(records[0].strings[0].ends_with(u" #\t" + std::u16string(511, u'x')));
}

// A report whose 511th character is the first half of a surrogate pair leaves the pair out whole.
TEST_F(ServiceLogTest, AReportIsCutBetweenCharacters) {
  ReportServiceEvent(computer_, eventlog::EVENTLOG_WARNING_TYPE, true, std::u16string(510, u'x') + u"\U0001F600y");
  std::vector<eventlog::EventRecord> records;
  ASSERT_EQ(eventlog::EventLogReader(computer_).records(u"Application", records), ERROR_SUCCESS);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].strings.size(), 1u);
  EXPECT_TRUE(records[0].strings[0].ends_with(u" #\t" + std::u16string(510, u'x')))
      << text::toUtf8(records[0].strings[0]);
}

}  // namespace
}  // namespace kes::agent::central
