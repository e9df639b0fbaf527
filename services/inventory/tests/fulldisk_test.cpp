// Queued updates on a disk that fills: a batch the disk cannot hold fails whole, and each computer keeps
// the rows of one whole round under that round's stamp. The same through the SQL Server provider over
// ODBC, whose driver goes on after SQLite rolled a transaction back as if it held.
#include <gtest/gtest.h>

#include "platform/testing/sqlite_budget.h"
#include "services/inventory/tests/inventory_fixture.h"

namespace Services::KCoS::Datastore::testing {
namespace {

constexpr int kComputers = 20;
constexpr int kValues = 40;
constexpr std::int32_t kType = 3;
constexpr std::int64_t kRoundSeconds = 1000;  // past the refresh threshold

NETOBJ_INFO Computer(int i) {
  return NETOBJ_INFO{1, kes::text::toUtf16("LDAP://CN=PC" + std::to_string(i) + ",DC=example,DC=net"), u""};
}

// The budget's file system is the default before the pool opens its first connection; over ODBC the driver's
// SQLite is the process's own.
class FullDiskTest : public InventoryTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    disk_.Unlimit();
    overOdbc_ = GetParam();
    InventoryTest::SetUp();
  }
  void TearDown() override {
    disk_.Unlimit();
    InventoryTest::TearDown();
  }

  // Every computer's values of the round, queued at once, stored before it returns.
  void QueueRound(int round) {
    for (int i = 0; i < kComputers; ++i) {
      ODataObjectList values;
      for (int v = 0; v < kValues; ++v) {
        ODataObject value;
        value.SetStringW("Value", kes::text::toUtf16("r" + std::to_string(round) + "-" + std::to_string(v)));
        values.AddTail(value);
      }
      ASSERT_TRUE(Service().UpdateInventory(Computer(i), kType, values, true).IsSuccess());
    }
    service_.reset();
  }

  // The console's lines of updates given up.
  static std::string Skipped(Messages& messages) {
    std::string skipped;
    for (const std::string& line : messages.Console())
      if (line.ends_with("Skipping this inventory update.")) skipped += line + "\n";
    return skipped;
  }
  static bool Named(const std::string& skipped, int i) {
    return skipped.find("node " + kes::text::toUtf8(Computer(i).sBindstring) + " in attempt 3") != std::string::npos;
  }
  std::string Id(int i) {
    return std::to_string(
        sql_.Number(u"SELECT ID FROM NetworkObjects WHERE BindString = '" + Computer(i).sBindstring + u"'"));
  }
  std::int64_t Stamp(const std::string& id) {
    return sql_.Number(kes::text::toUtf16("SELECT LastUpdatedOn FROM InventoryUpdateTimestamps WHERE MachineID = " + id));
  }

  kes::testing::SqliteWriteBudget& disk_ = kes::testing::SqliteWriteBudget::Installed();
};

TEST_P(FullDiskTest, ABatchTheDiskCannotHoldLeavesEveryComputerOneWholeRoundAndNamesWhatItSkipped) {
  const std::int64_t start = now_.load();
  Initialized();
  QueueRound(0);
  service_.reset();
  // From no room at all to room for most of a round.
  int margins = 0, failedSomewhere = 0;
  for (std::int64_t margin = 0; margin <= 24 * 1024; margin += 1536, ++margins) {
    SCOPED_TRACE("room for " + std::to_string(margin) + " bytes");
    const int round = margins + 1;
    now_ = start + round * kRoundSeconds;
    Messages messages;
    Initialized();
    disk_.Limit(margin);
    QueueRound(round);
    disk_.Unlimit();
    failedSomewhere += disk_.Refused() > 0;

    EXPECT_EQ(sql_.Text(u"PRAGMA integrity_check"), "ok");
    const std::string skipped = Skipped(messages);
    for (int i = 0; i < kComputers; ++i) {
      const std::string id = Id(i);
      const std::int64_t stamp = Stamp(id);
      ASSERT_EQ((stamp - start) % kRoundSeconds, 0) << "PC" << i;
      const std::int64_t stored = (stamp - start) / kRoundSeconds;
      const std::string owner = "FakeRows WHERE Type = 3 AND Owner = " + id;
      EXPECT_EQ(Count(kes::text::toUtf16(owner)), kValues) << "PC" << i;
      EXPECT_EQ(Count(kes::text::toUtf16(owner + " AND Value LIKE 'r" + std::to_string(stored) + "-%'")), kValues)
          << "PC" << i << ": rows of another round than its stamp's (" << stored << ")";
      EXPECT_EQ(stored != round, Named(skipped, i)) << "PC" << i << " stored round " << stored << " of " << round << "\n" << skipped;
    }
  }
  EXPECT_GT(failedSomewhere, margins / 2) << "the disk was full for most rounds";
}

// SQLite ends the whole transaction when a statement the service may pass over (the stamp) fails: the
// computers after it in the batch write nothing outside it, and each update fails, named, its computer due.
TEST_P(FullDiskTest, ABatchTheDatabaseRollsBackMidwayWritesNothingOutsideIt) {
  const std::int64_t start = now_.load();
  Initialized();
  QueueRound(0);
  ASSERT_TRUE(sql_.Run(u"CREATE TRIGGER StampRefused BEFORE UPDATE ON InventoryUpdateTimestamps "
                       u"BEGIN SELECT RAISE(ROLLBACK, 'no room for the stamp'); END")
                  .IsSuccess());
  now_ = start + kRoundSeconds;
  Messages messages;
  Initialized();
  QueueRound(1);

  const std::string skipped = Skipped(messages);
  for (int i = 0; i < kComputers; ++i) {
    const std::string id = Id(i);
    EXPECT_EQ(Stamp(id), start) << "PC" << i;
    EXPECT_EQ(Count(kes::text::toUtf16("FakeRows WHERE Type = 3 AND Owner = " + id + " AND Value LIKE 'r0-%'")), kValues)
        << "PC" << i << " holds rows written outside its transaction";
    EXPECT_TRUE(Named(skipped, i)) << "PC" << i << "\n" << skipped;
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, FullDiskTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Odbc" : "Sqlite"; });

}  // namespace
}  // namespace Services::KCoS::Datastore::testing
