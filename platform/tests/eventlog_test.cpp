#include <gtest/gtest.h>

#include "platform/eventlog/eventlog.h"
#include "platform/machine/clock.h"
#include "platform/testing/network_root.h"

using namespace kes::eventlog;

namespace {

constexpr ULONGLONG kEventNow = 130020228000000000ULL;  // 2013-01-07 09:00 UTC

class EventLogTest : public kes::testing::NetworkRootTest {
 protected:
  void SetUp() override {
    NetworkRootTest::SetUp();
    clock_ = std::make_shared<kes::machine::ManualClock>(kEventNow);
    kes::machine::setClock(clock_);
  }
  void TearDown() override {
    kes::machine::setClock(nullptr);
    NetworkRootTest::TearDown();
  }
  std::shared_ptr<kes::machine::ManualClock> clock_;
};

}  // namespace

// A string given with a zero character in it ends there, as a zero-terminated string would: what follows
// does not become a string of its own.
TEST_F(EventLogTest, AStringEndsAtAZeroCharacterAndTheirCountStays) {
  EventSource source;
  ASSERT_EQ(EventSource::registerSource(u"SRV01", u"Kestrava", source), ERROR_SUCCESS);
  using namespace std::string_literals;
  DWORD number = 0;
  ASSERT_EQ(source.report(EVENTLOG_ERROR_TYPE, 0, 7, {u"user\0CORP\\admin"s, u"\0"s, u"last"}, &number),
            ERROR_SUCCESS);
  EventLogReader reader;
  ASSERT_EQ(EventLogReader::open(u"SRV01", reader), ERROR_SUCCESS);
  std::vector<EventRecord> records;
  ASSERT_EQ(reader.records(u"application", records), ERROR_SUCCESS);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().recordNumber, number);
  EXPECT_EQ(records.back().strings, (std::vector<std::u16string>{u"user", u"", u"last"}));
}

TEST_F(EventLogTest, EventsAreNumberedInOrderAfterTheSeededOnes) {
  EventSource source;
  ASSERT_EQ(EventSource::registerSource(u"\\\\SRV01", u"Kestrava", source), ERROR_SUCCESS);
  DWORD number = 0;
  ASSERT_EQ(source.report(EVENTLOG_WARNING_TYPE, 2, 6500, {u"Disk nearly full"}, &number), ERROR_SUCCESS);
  EXPECT_EQ(number, 42u);
  clock_->advanceMs(1000);
  ASSERT_EQ(source.report(EVENTLOG_AUDIT_SUCCESS, 1, 6501, {u"CORP\\pat", u"", u"x"}, &number), ERROR_SUCCESS);
  EXPECT_EQ(number, 43u);
  ASSERT_EQ(source.report(EVENTLOG_INFORMATION_TYPE, 0, 1, {}), ERROR_SUCCESS);

  EventLogReader reader;
  ASSERT_EQ(EventLogReader::open(u"SRV01", reader), ERROR_SUCCESS);
  std::vector<EventRecord> records;
  ASSERT_EQ(reader.records(u"application", records), ERROR_SUCCESS);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].recordNumber, 41u);
  EXPECT_EQ(records[0].strings, (std::vector<std::u16string>{u"CORP\\pat", u"Remote control refused by the user"}));
  EXPECT_EQ(records[1].recordNumber, 42u);
  EXPECT_EQ(records[1].type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(records[1].category, 2);
  EXPECT_EQ(records[1].eventId, 6500u);
  EXPECT_EQ(records[1].source, u"Kestrava");
  EXPECT_EQ(records[1].timeGenerated, kEventNow);
  EXPECT_EQ(records[2].timeGenerated, kEventNow + 10000000ULL);
  EXPECT_EQ(records[2].strings, (std::vector<std::u16string>{u"CORP\\pat", u"", u"x"}));
  EXPECT_TRUE(records[3].strings.empty());

  // Other logs keep their own numbers.
  ASSERT_EQ(EventLogReader::open(u"PC01", reader), ERROR_SUCCESS);
  ASSERT_EQ(reader.records(u"System", records), ERROR_SUCCESS);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].strings, (std::vector<std::u16string>{u"Backup Agent", u"%%1053"}));
  ASSERT_EQ(reader.records(u"Security", records), ERROR_SUCCESS);
  EXPECT_TRUE(records.empty());
}

TEST_F(EventLogTest, BadCallsAreRefused) {
  EventSource source;
  EXPECT_EQ(EventSource::registerSource(u"PC01", u"", source), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(EventSource::registerSource(u"NOSUCHPC", u"Kestrava", source), static_cast<DWORD>(ERROR_BAD_NETPATH));
  EXPECT_EQ(source.report(EVENTLOG_ERROR_TYPE, 0, 1, {}), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  ASSERT_EQ(EventSource::registerSource(u"PC01", u"Kestrava", source), ERROR_SUCCESS);
  EXPECT_EQ(source.report(3, 0, 1, {}), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(source.report(EVENTLOG_ERROR_TYPE, 0, 1, std::vector<std::u16string>(257, u"s")),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(EventLogTest, ARootKeepsItsNewestRecords) {
  EventSource source;
  ASSERT_EQ(EventSource::registerSource(u"PC01", u"Kestrava", source), ERROR_SUCCESS);
  // PC01 holds three seeded records, two of them in Application, written first; these push those two out.
  DWORD last = 0;
  for (std::size_t i = 0; i < kMaxRecords - 1; ++i)
    ASSERT_EQ(source.report(EVENTLOG_INFORMATION_TYPE, 0, 100, {}, &last), ERROR_SUCCESS);
  EventLogReader reader;
  ASSERT_EQ(EventLogReader::open(u"PC01", reader), ERROR_SUCCESS);
  std::vector<EventRecord> application, system;
  ASSERT_EQ(reader.records(u"Application", application), ERROR_SUCCESS);
  ASSERT_EQ(reader.records(u"System", system), ERROR_SUCCESS);
  EXPECT_EQ(application.size() + system.size(), kMaxRecords);
  EXPECT_EQ(system.size(), 1u);
  EXPECT_EQ(application.front().recordNumber, 3u);
  EXPECT_EQ(application.back().recordNumber, last);
  // Numbers go on past the cap.
  ASSERT_EQ(source.report(EVENTLOG_INFORMATION_TYPE, 0, 100, {}, &last), ERROR_SUCCESS);
  EXPECT_EQ(last, kMaxRecords + 2);
  // Now the seeded System record is the oldest.
  ASSERT_EQ(reader.records(u"Application", application), ERROR_SUCCESS);
  ASSERT_EQ(reader.records(u"System", system), ERROR_SUCCESS);
  EXPECT_EQ(application.size(), kMaxRecords);
  EXPECT_TRUE(system.empty());
  EXPECT_EQ(application.front().recordNumber, 3u);
}
