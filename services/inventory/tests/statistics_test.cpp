#include <gtest/gtest.h>

#include <algorithm>

#include "services/inventory/tables.h"
#include "services/inventory/tests/inventory_fixture.h"

namespace Services::KCoS::Datastore::testing {
namespace {

using kes::text::toUtf8;

TEST(InventoryStatisticsTest, SqlServerSpaceQueryText) {
  const std::u16string expected =
      u"SELECT t.NAME AS TableName,  p.rows AS RowCounts,  SUM(a.total_pages) * 8 AS TotalSpaceKB, SUM(a.used_pages) * 8 AS UsedSpaceKB, (SUM(a.total_pages) - SUM(a.used_pages)) * 8 AS UnusedSpaceKB"
      u"\t"
      u"FROM sys.tables t INNER JOIN      sys.indexes i ON t.OBJECT_ID = i.object_id INNER JOIN sys.partitions p ON i.object_id = p.OBJECT_ID AND i.index_id = p.index_id INNER JOIN sys.allocation_units a ON p.partition_id = a.container_id WHERE t.NAME NOT LIKE 'dt%' AND t.is_ms_shipped = 0 AND i.OBJECT_ID > 255 GROUP BY t.Name, p.Rows ORDER BY t.Name ";
  EXPECT_EQ(std::u16string(kInventorySpaceQuery), expected);
}

// The k-th counted table holds k rows: the counts come back one per table, last counted first.
TEST_F(InventoryTest, RowCountsOfTheFortyFiveTables) {
  Initialized();
  const std::vector<std::u16string> names = IInventoryDataImpl::CountedTableNames();
  ASSERT_EQ(names.size(), 45u);
  for (std::size_t k = 0; k < names.size(); ++k) {
    std::u16string firstColumn;
    for (const InventoryTableDecl& decl : InventoryTableDecls())
      if (names[k] == decl.name) firstColumn = decl.columns.front().name;
    std::u16string values;
    for (std::size_t i = 0; i <= k; ++i)
      values += (i ? u", (" : u"(") + kes::text::toUtf16(std::to_string(i + 1)) + u")";
    ASSERT_TRUE(sql_.Run(u"INSERT INTO " + names[k] + u" (" + firstColumn + u") VALUES " + values).IsSuccess())
        << toUtf8(names[k]);
  }
  ASSERT_TRUE(sql_.Run(u"DROP TABLE WUSSettings").IsSuccess());  // a count that fails is left out

  DBAdapter* adapter = pool_.TryAcquire();
  ASSERT_NE(adapter, nullptr);
  ODataObjectList rows;
  EXPECT_TRUE(IInventoryDataImpl::GetTableRowCounts(adapter, rows).IsSuccess());
  pool_.Release(adapter);

  ASSERT_EQ(rows.GetCount(), 44);
  int position = rows.GetCount();
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == u"WUSSettings") continue;
    const ODataObject row = rows.GetAt(position--);
    EXPECT_EQ(row.GetStringW("TableName"), names[k]);
    EXPECT_EQ(row.GetInt32("RowCounts"), static_cast<int>(k + 1)) << toUtf8(names[k]);
  }
}

TEST_F(InventoryTest, TheCountedTablesLeaveOutTheHubsAndTheBookkeeping) {
  std::vector<std::u16string> names = IInventoryDataImpl::CountedTableNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  std::vector<std::u16string> left;
  for (const InventoryTableDecl& decl : InventoryTableDecls())
    if (!std::binary_search(names.begin(), names.end(), std::u16string(decl.name))) left.push_back(decl.name);
  EXPECT_EQ(left, (std::vector<std::u16string>{u"NetworkObjects", u"NetworkObjUsers", u"InventoryUpdateRefresh",
                                               u"InventoryUpdateTimestamps"}));
}

}  // namespace
}  // namespace Services::KCoS::Datastore::testing
