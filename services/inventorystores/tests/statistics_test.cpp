// Row counts and sizes of each category from the table statistics, in the single-table and the N-table
// forms. The statistics never touch the database, so the stores here have none.
#include <gtest/gtest.h>

#include <vector>

#include "services/inventorystores/stores.h"
#include "services/inventorystores/tests/categories.h"

namespace Services::KCoS::Datastore {
namespace {

using CoreObjects::ODataObject;
using CoreObjects::ODataObjectList;
using Id = InventoryTableId;

struct CategoryTables {
  std::int32_t type;
  std::vector<Id> tables;  // the counted table first
};

void PrintTo(const CategoryTables& category, std::ostream* out) { *out << category.type; }

const std::vector<CategoryTables>& AllCategories() {
  static const std::vector<CategoryTables> categories = {
      {1, {Id::LoggedInUsers}},
      {2, {Id::SoftwareProducts, Id::NetObjToProducts}},
      {3, {Id::SystemEnvVars}},
      {4, {Id::UserEnvVars}},
      {5, {Id::KestravaAgents}},
      {6, {Id::NetObjToSysInfo, Id::OperatingSystems, Id::CompSystemMakes}},
      {7, {Id::WinLoginEvents}},
      {8, {Id::KocRC_AuditEvents}},
      {9, {Id::SysSoftServices, Id::NetObjToSysSoftService}},
      {10, {Id::NetObjToSysSoftDevice, Id::SysSoftDevices}},
      {11, {Id::CentralProcessingUnits, Id::NetObjToCPU}},
      {12, {Id::VideoOutputs}},
      {13, {Id::NetObjToPrinters, Id::Printers}},
      {14, {Id::NetObjUsersToPrinters, Id::Printers}},
      {15, {Id::SystemDrives}},
      {16, {Id::UserDrives}},
      {17, {Id::BoardBusDevices}},
      {18, {Id::PnPDevices}},
      {19, {Id::BoardSlots}},
      {20, {Id::BoardDevices, Id::MotherBoards, Id::MotherboardToBoardDevices}},
      {21, {Id::NetworkConfigs, Id::NetworkAdapters}},
      {22, {Id::NetworkAdapters}},
      {23, {Id::BoardConnectors}},
      {24, {Id::SysFolderShares}},
      {25, {Id::WUSSettings}},
      {26, {Id::WUSHistoryItems, Id::NetObjToWUSHistory}},
      {27, {Id::SystemMemoryDevices, Id::SystemMemoryInfo, Id::SystemMemoryArrays, Id::NetObjToMemInfo,
            Id::MemInfoToMemArrays, Id::MemArrayToMemDevices}},
      {28, {Id::WinStartupPrograms, Id::NetObjToWinStartupPrograms}},
      {29, {Id::WinAutoLogins}},
  };
  return categories;
}

// Made up, different for every table.
std::int32_t RowsOf(Id table) { return 1000 + 37 * static_cast<std::int32_t>(table); }
std::int32_t SpaceOf(Id table) { return 64 * (1 + static_cast<std::int32_t>(table)); }

ODataObject Figures(const std::u16string& name, std::int32_t rows, const std::int32_t* spaceKB = nullptr) {
  ODataObject element;
  element.SetStringW("TableName", name);
  element.SetInt32("RowCounts", rows);
  if (spaceKB) element.SetInt32("TotalSpaceKB", *spaceKB);
  return element;
}

// One element per table of the schema, as the service reads them on SQL Server or, without sizes, on SQLite.
ODataObjectList EveryTable(bool withSpace, Id leftOut = Id::InventoryUpdateTimestamps) {
  ODataObjectList statistics;
  for (const InventoryTableDecl& decl : InventoryTableDecls()) {
    if (decl.id == leftOut) continue;
    const std::int32_t space = SpaceOf(decl.id);
    statistics.AddTail(Figures(decl.name, RowsOf(decl.id), withSpace ? &space : nullptr));
  }
  return statistics;
}

ODataObject Statistics(std::int32_t type, const ODataObjectList& tables) {
  ODataObject setting;
  setting.SetInt32("Type", type);
  retcode rc;
  if (auto store = MakeComputerStore(type, nullptr)) rc = store->GetDBStatistics(setting, tables);
  else rc = MakeUserStore(type, nullptr)->GetDBStatistics(setting, tables);
  EXPECT_EQ(rc, retcode::FromHRESULT(0));
  return setting.GetObject("Dbstats");
}

std::int64_t EstimatedBytes(Id table) {
  StoreTable object(table, nullptr);
  return RowsOf(table) * EstimateRowSize(object.Schema());
}

class StatisticsTest : public ::testing::TestWithParam<CategoryTables> {};

TEST_P(StatisticsTest, CountsTheCountedTableAndSizesAllTables) {
  const CategoryTables& category = GetParam();
  const bool single = category.tables.size() == 1;
  double spaceKB = 0, estimateKB = 0;
  for (const Id table : category.tables) {
    spaceKB += SpaceOf(table);
    estimateKB += single ? EstimatedBytes(table) / 1024.0 : static_cast<double>(EstimatedBytes(table) / 1024);
  }

  const ODataObject measured = Statistics(category.type, EveryTable(true));
  EXPECT_EQ(measured.GetInt32("inventoryDBRowCnt"), RowsOf(category.tables.front()));
  EXPECT_FLOAT_EQ(measured.GetFloat("inventoryDBSize"), static_cast<float>(spaceKB / 1024));

  const ODataObject estimated = Statistics(category.type, EveryTable(false));
  EXPECT_EQ(estimated.GetInt32("inventoryDBRowCnt"), RowsOf(category.tables.front()));
  EXPECT_FLOAT_EQ(estimated.GetFloat("inventoryDBSize"), static_cast<float>(estimateKB / 1024));

  // Without one of its tables a category of several has its row count but no size.
  const ODataObject partial = Statistics(category.type, EveryTable(true, category.tables.back()));
  EXPECT_EQ(partial.CountProperty("inventoryDBRowCnt"), single ? 0 : 1);
  EXPECT_EQ(partial.CountProperty("inventoryDBSize"), 0);

  EXPECT_TRUE(Statistics(category.type, ODataObjectList()).IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(EveryType, StatisticsTest, ::testing::ValuesIn(AllCategories()),
                         [](const ::testing::TestParamInfo<CategoryTables>& info) {
                           return std::to_string(info.param.type);
                         });

TEST(StatisticsEdgeTest, OnlyTheFirstElementOfANameCountsAndNamesMatchExactly) {
  ODataObjectList statistics;
  statistics.AddTail(Figures(u"", 5));
  statistics.AddTail(Figures(u"systemdrives", 6));
  statistics.AddTail(Figures(u"SystemDrives", 7));
  statistics.AddTail(Figures(u"SystemDrives", 8));
  const ODataObject drives = Statistics(15, statistics);
  EXPECT_EQ(drives.GetInt32("inventoryDBRowCnt"), 7);
  EXPECT_FLOAT_EQ(drives.GetFloat("inventoryDBSize"),
                  7.0f * static_cast<float>(EstimateRowSize(StoreTable(Id::SystemDrives, nullptr).Schema())) / 1048576);
}

TEST(StatisticsEdgeTest, SizesAddUpTablesInAnyOrder) {
  const std::int32_t adapters = 960, configs = 64;
  ODataObjectList statistics;
  statistics.AddTail(Figures(u"NetworkAdapters", 300, &adapters));
  statistics.AddTail(Figures(u"NetworkConfigs", 100, &configs));
  const ODataObject configuration = Statistics(21, statistics);
  EXPECT_EQ(configuration.GetInt32("inventoryDBRowCnt"), 100);
  EXPECT_FLOAT_EQ(configuration.GetFloat("inventoryDBSize"), 1.0f);

  // Each table's estimate is whole kilobytes: 10 rows of 144 bytes are one.
  ODataObjectList small;
  small.AddTail(Figures(u"NetObjToCPU", 0));
  small.AddTail(Figures(u"CentralProcessingUnits", 10));
  EXPECT_EQ(EstimateRowSize(StoreTable(Id::CentralProcessingUnits, nullptr).Schema()), 8 + 4 * 25 + 9 * 4);
  EXPECT_FLOAT_EQ(Statistics(11, small).GetFloat("inventoryDBSize"), 1.0f / 1024);
}

}  // namespace
}  // namespace Services::KCoS::Datastore

namespace Services::KCoS::Datastore::testing {
namespace {

class ServiceStatisticsTest : public StoreDatabase {};

// The service counts the tables of the database and each category's store reads its own from them.
TEST_F(ServiceStatisticsTest, EachCategoryCountsItsRowsInTheDatabase) {
  const Owner owner = AddOwner(u"WinNT://KES/PC-1", u"WinNT://KES/alice");
  for (const std::int32_t type : {2, 15, 16, 27})
    ASSERT_TRUE(StoreCalls(Service(), type).Update(owner, Items(CategoryOf(type), 0)).IsSuccess());

  ODataObjectList settings;
  ASSERT_TRUE(Service().GetInventorySettings(settings, true).IsSuccess());
  const std::pair<std::int32_t, const char16_t*> counted[] = {
      {2, u"SoftwareProducts"},
      {15, u"SystemDrives"},
      {16, u"UserDrives"},
      {27, u"SystemMemoryDevices"},
      {9, u"SysSoftServices"}};
  for (const auto& [type, table] : counted) {
    SCOPED_TRACE(type);
    ODataObject statistic;
    for (int position = 1; position <= settings.GetCount(); ++position)
      if (settings.GetAt(position).GetInt32("Type") == type) statistic = settings.GetAt(position).GetObject("Dbstats");
    EXPECT_EQ(statistic.GetInt32("inventoryDBRowCnt"), Count(table));
    EXPECT_EQ(statistic.CountProperty("inventoryDBSize"), 1);
  }
}

}  // namespace
}  // namespace Services::KCoS::Datastore::testing
