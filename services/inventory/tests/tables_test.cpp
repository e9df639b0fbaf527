#include "services/inventory/tables.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <map>
#include <string>
#include <type_traits>

#include "database/connection.h"
#include "database/provider.h"
#include "database/tests/provider_scope.h"
#include "platform/text/utf.h"

namespace Services::KCoS::Datastore {
namespace {

using KestravaDL::ColumnType;
using KestravaDL::KeyKind;
using kes::text::toUtf8;

// A built table object in the words of the declarations: "Column type flag" joined by ", ", and
// "PK Column" / "FK Column Table.Column" joined by "; ".
struct Described {
  std::string name;
  std::string rowName;
  std::string columns;
  std::string keys;
};

template <typename Table, typename Row>
Described Describe() {
  static_assert(std::is_same_v<decltype(std::declval<Table&>().CreateRow()), std::unique_ptr<Row>>);
  Table table(nullptr);
  const auto& schema = table.Schema();
  Described out{toUtf8(schema.TableName()), toUtf8(table.CreateRow()->GetTableName()), {}, {}};
  for (std::size_t i = 0; i < schema.Columns().size(); ++i) {
    const auto& column = *schema.Columns()[i];
    const auto& twin = *schema.QualifiedColumns()[i];
    EXPECT_EQ(twin.Name(), schema.TableName() + u"." + column.Name());
    EXPECT_EQ(twin.GetType(), column.GetType());
    EXPECT_EQ(twin.GetFlag(), column.GetFlag());
    if (!out.columns.empty()) out.columns += ", ";
    out.columns += toUtf8(column.Name()) + " " + std::to_string(static_cast<int>(column.GetType())) + " " +
                   std::to_string(column.GetFlag());
  }
  for (const auto& key : schema.Keys()) {
    if (!out.keys.empty()) out.keys += "; ";
    out.keys += key->kind == KeyKind::PrimaryKey
                    ? "PK " + toUtf8(key->column)
                    : "FK " + toUtf8(key->column) + " " + toUtf8(key->third) + "." + toUtf8(key->second);
  }
  return out;
}

struct TableCase {
  Described (*describe)();
  const char* name;
  const char* rowName;
  const char* columns;
  const char* keys;
};

// Every table as the schema describes it, except InventoryUpdateTimestamps, which holds one row per
// machine, user and type and so declares no primary key.
const TableCase kTables[] = {
    {Describe<NetworkObjectTable, NetworkObjectTableRow>, "NetworkObjects", "NetworkObjects",
     "ID 9 0, Type 0 0, BindString 1 0, DisplayName 1 0, NetObjExtraData 5 1",
     "PK ID"},
    {Describe<NetworkObjUsersTable, NetworkObjUsersTableRow>, "NetworkObjUsers", "NetworkObjUsers",
     "ID 9 0, MachineID 9 0, UserID 9 0",
     "PK ID; FK MachineID NetworkObjects.ID; FK UserID NetworkObjects.ID"},
    {Describe<BoardBusDeviceTable, BoardBusDeviceTableRow>, "BoardBusDevices", "BoardBusDevices",
     "BusDevID 1 1, BusType 0 1, DevName 1 1, DevClass 1 1, DevManu 1 1, SystemID 9 0",
     "FK SystemID NetworkObjects.ID"},
    {Describe<BoardConnectorsTable, BoardConnectorsTableRow>, "BoardConnectors", "BoardConnectors",
     "SystemID 9 0, RefDsgtr 1 0, ConTypes 1 1, PortType 0 1",
     "FK SystemID NetworkObjects.ID"},
    {Describe<BoardSlotsTable, BoardSlotsTableRow>, "BoardSlots", "BoardSlots",
     "SystemID 9 0, Tag 1 1, CurUsage 0 1, MaxDataWd 0 1, PwrMgmtOn 8 1, ConTypes 1 1",
     "FK SystemID NetworkObjects.ID"},
    {Describe<KocRC_AuditEventsTable, KocRC_AuditEventsTableRow>, "KocRC_AuditEvents", "KocRC_AuditEvents",
     "SystemID 9 0, consUser 1 1, adminUser 1 0, adminMac 1 0, startTime 7 0, endTime 7 1, SessionID 0 1, IsStealth 8 1, XtPtln 1 1",
     "FK SystemID NetworkObjects.ID"},
    {Describe<KestravaAgentsTable, KestravaAgentsTableRow>, "KestravaAgents", "KestravaAgents",
     "SystemId 9 1, IsInst 8 0, version 1 1, cptAct 8 1, cptInf 1 1, cptImpInf 1 1",
     "FK SystemId NetworkObjects.ID"},
    {Describe<LoggedInUsersTable, LoggedInUsersTableRow>, "LoggedInUsers", "LoggedInUsers",
     "SystemId 9 1, UserId 9 1, IsLocalAct 8 0, sessID 0 1, sessName 1 1, sessState 0 1, sessCltName 1 1, sessCltNetAdr 1 1",
     "FK SystemId NetworkObjects.ID; FK UserId NetworkObjects.ID"},
    {Describe<NetworkAdaptersTable, NetworkAdaptersTableRow>, "NetworkAdapters", "NetworkAdapters",
     "SystemID 9 0, ConName 1 1, ConGUID 1 1, IsEnabled 8 1, IsShowIcon 8 1, AdpFlags 0 1, OperStatus 0 1, IfType 0 1, AdpName 1 1, AdpDesc 1 1, AdpMfg 1 1, MacAdr 1 1, IsDHCPOn 8 1, DHCPServer 1 1, DHCPdomain 1 1, DHCPNameSrv 1 1, DHCPIpAdr 1 1, DHCPwinsIPAdr 1 1, DHCPIPSubnMask 1 1, DHCPDefGw 1 1, DHCP_LeaseOn 7 1, DHCP_LeaseOff 7 1, IPAdr 1 1, IPSubMsk 1 1, DefGw 1 1, WINSIPAdr 1 1, NBoverWINS 0 1, NameServer 1 1, DNSResOn 8 1, DNS_RegCon 8 1, DNS_UseDNSsfx 8 1",
     "FK SystemID NetworkObjects.ID"},
    {Describe<NetworkConfigsTable, NetworkConfigsTableRow>, "NetworkConfigs", "NetworkConfigs",
     "SystemID 9 0, sysName 1 1, primDNSsuf 1 1, standAlone 8 1, LanGroup 1 1, DNS_Name 1 1, DNS_Domain 1 1, ScopeID 1 1, LMHOSTSOn 8 1, DNSResOn 8 1",
     "FK SystemID NetworkObjects.ID"},
    {Describe<PnPDeviceTable, PnPDeviceTableRow>, "PnPDevices", "PnpDevices",
     "Name 1 1, Manuf 1 1, DevID 1 1, ClassGUID 1 1, Class 1 1, ClassCpt 1 1, DrvProv 1 1, DrvVers 1 1, Stat 1 1, SrvName 1 1, DrvDate 6 1, StatCode 0 1, NodeFlags 0 1, SystemID 9 0",
     "FK SystemID NetworkObjects.ID"},
    {Describe<SystemDrivesTable, SystemDrivesTableRow>, "SystemDrives", "SystemDrives",
     "SystemID 9 0, DevName 1 1, FSystem 1 1, SerNum 1 1, VolName 1 1, Description 1 1, ShareName 1 1, ownerUser 1 1, provStr 1 1, ModelID 1 1, BusID 1 1, dtType 0 1, dtTypeEx 0 1, lCapMB 7 1, lFreeCapMB 7 1, lUserCapMB 7 1, QuotaOn 8 1, Shared 8 1, Persist 8 0, IsDisc 8 0, IsSubst 8 1, SubstStr 1 1",
     "FK SystemID NetworkObjects.ID"},
    {Describe<SystemEnvVarsTable, SystemEnvVarsTableRow>, "SystemEnvVars", "SystemEnvVars",
     "Name 1 0, Value 1 0, NetObjID 9 0",
     "FK NetObjID NetworkObjects.ID"},
    {Describe<VideoOutputsTable, VideoOutputsTableRow>, "VideoOutputs", "VideoOutputs",
     "SystemID 9 0, DevName 1 1, DispDevName 1 1, IsPrim 8 1, Manuf 1 1, ChipType 1 1, DacType 1 1, Res 1 1, Freq 1 1, ColorRes 1 1, VideoMem 1 1, BiosInfo 1 1, DrvProv 1 1, DrvVers 1 1, DrvDate 1 1, rect_l 0 1, rect_t 0 1, rect_r 0 1, rect_b 0 1, MonName 1 1, MonManuf 1 1, MonSerNm 1 1, MonBuildYear 0 1, MonIsDig 8 1, MonPhysSz 1 1, MonDrvProv 1 1, MonDrvVers 1 1, MonDvDate 1 1, AdpRegID 1 1, AdpRegDrvID 1 1, MonRegID 1 1",
     "FK SystemID NetworkObjects.ID"},
    {Describe<WinLoginEventTable, WinLoginEventTableRow>, "WinLoginEvents", "WinLoginEvents",
     "SystemID 9 1, Computer 1 1, ComputerDomain 1 1, UserName 1 1, UserDomain 1 1, TimeStart 7 1, TimeEnd 7 1, SessionID 0 1, IsRDPSess 8 1, RDP_ClientMacID 1 1",
     "FK SystemID NetworkObjects.ID"},
    {Describe<WUSSettingsTable, WUSSettingsTableRow>, "WUSSettings", "WUSSettings",
     "SystemID 9 0, SrvON 8 1, ReadO 8 1, ReqGPO 8 1, startMode 0 1, InstallDay 0 1, InstallTime 0 1, RebootReq 8 1, LastCheck 7 1, LastInst 7 1, NextDetect 7 1",
     "FK SystemID NetworkObjects.ID"},
    {Describe<SysFolderSharesTable, SysFolderSharedTableRow>, "SysFolderShares", "SysFolderShares",
     "SystemID 9 0, Name 1 0, TFlags 0 1, Type 0 1, IsSpecl 8 1, Comment 1 1, MaxUse 0 1, CurrUse 0 1, Path 1 1, SLSec 0 1",
     "FK SystemID NetworkObjects.ID"},
    {Describe<WinAutoLoginsTable, WinAutoLoginsTableRow>, "WinAutoLogins", "WinAutoLogins",
     "SystemID 9 0, AutoLogin 8 1, ForceAutoLogin 8 1, NoNextAutoLogonOn 8 1, AutoLoginUser 1 1",
     "FK SystemID NetworkObjects.ID"},
    {Describe<CentralProcessingUnitTable, CentralProcessingUnitTableRow>, "CentralProcessingUnits", "CentralProcessingUnits",
     "ID 9 0, Name 1 0, Description 1 1, Manuf 1 1, ProcID 1 1, AdrWidthBit 0 1, DataWidthBit 0 1, ClockSpeed 0 1, CoresCount 0 1, LogCoresCount 0 1, Rev 0 1, ExtClock 0 1, L1SizeKB 0 1, L2SizeKB 0 1",
     "PK ID"},
    {Describe<NetObjToCPUTable, NetObjToCPUTableRow>, "NetObjToCPU", "NetObjToCPU",
     "NetObjID 9 0, CPUID 9 0, DevID 1 1, SocketDes 1 1",
     "FK NetObjID NetworkObjects.ID; FK CPUID CentralProcessingUnits.ID"},
    {Describe<SystemMakeTable, SystemMakeTableRow>, "CompSystemMakes", "CompSystemMakes",
     "ID 9 0, sysModelName 1 0, sysVendorName 1 0, sysSKUNumber 1 1, ChassiType 0 0, ExtraData 5 1",
     "PK ID"},
    {Describe<OperatingSystemsTable, OperatingSystemsTableRow>, "OperatingSystems", "OperatingSystems",
     "ID 9 0, Caption 1 0, OtherDesc 1 0, MajorVersion 0 0, MinorVersion 0 0, BuildNumber 0 0, BuildType 1 1, Architecture 0 1, ServicePack 1 1, LangCode 0 1, Manufacturer 1 1, ProdTypeMask 0 1, ProdSuiteMask 0 1, ExtraData 5 1",
     "PK ID"},
    {Describe<NetObjToSysInfoTable, NetObjToSysInfoTableRow>, "NetObjToSysInfo", "NetObjToSysInfo",
     "NetObjID 9 0, OSID 9 0, SysMakeID 9 0, Hostname 1 1, Description 1 1, InstalledOn 7 1, LastBootTime 7 1, LocalDateTime 7 1, LastWakeType 0 1, LastBootState 1 1, IsFWon 0 1, RegUser 1 1, RegCo 1 1, IEVersion 1 1, OSProdID 1 1, OSProdKey 1 1, sysSN 1 1, sysUUID 1 1, BiosCaption 1 1, BiosManufacturer 1 1, BiosVersion 1 1, BiosSMBVersion 1 1, BiosReleaseDate 7 1, Domain 1 1, DomainRole 1 1, SupportContact 1 1, vmOn 8 0, vmPlatform 1 1, vmHost 1 1, vmHostFQDN 1 1, ivpState 0 1, ivpVersion 1 1, ivpNetAdr 1 1, ExtraData 5 1",
     "FK NetObjID NetworkObjects.ID; FK OSID OperatingSystems.ID; FK SysMakeID CompSystemMakes.ID"},
    {Describe<SystemMemoryInfoTable, SystemMemoryInfoTableRow>, "SystemMemoryInfo", "SystemMemoryInfo",
     "ID 9 0, OSPhysKB 7 1, AvailPhysKB 7 1, TotalPFKB 7 1, AvailPFKB 7 1",
     "PK ID"},
    {Describe<SystemMemoryArraysTable, SystemMemoryArraysTableRow>, "SystemMemoryArrays", "SystemMemoryArrays",
     "ID 9 0, Tag 1 1, SlotCount 0 1, MaxCapKB 7 1, UseType 0 1, Location 0 1",
     "PK ID"},
    {Describe<SystemMemoryDevicesTable, SystemMemoryDevicesTableRow>, "SystemMemoryDevices", "SystemMemoryDevices",
     "ID 9 0, Tag 1 1, CapaKB 7 1, WidthBits 0 1, Locator 1 1, FormFactor 0 1, BankLabel 1 1, MemoryType 0 1, Manuf 1 1, SpeedMHz 0 1",
     "PK ID"},
    {Describe<NetObjToMemInfoTable, NetObjToMemInfoTableRow>, "NetObjToMemInfo", "NetObjToMemInfo",
     "NetObjID 9 0, MemInfoID 9 0",
     "FK NetObjID NetworkObjects.ID; FK MemInfoID SystemMemoryInfo.ID"},
    {Describe<MemInfoToMemArraysTable, MemInfoToMemArraysTableRow>, "MemInfoToMemArrays", "MemInfoToMemArrays",
     "MemInfoID 9 0, MemArrayID 9 0",
     "FK MemInfoID SystemMemoryInfo.ID; FK MemArrayID SystemMemoryArrays.ID"},
    {Describe<MemArrayToMemDevicesTable, MemArrayToMemDevicesTableRow>, "MemArrayToMemDevices", "MemArrayToMemDevices",
     "MemArrayID 9 0, MemDevID 9 0",
     "FK MemArrayID SystemMemoryArrays.ID; FK MemDevID SystemMemoryDevices.ID"},
    {Describe<MotherBoardsTable, MotherBoardsTableRow>, "MotherBoards", "MotherBoards",
     "ID 9 0, SystemId 9 0, Product 1 0, Manuf 1 1",
     "PK ID; FK SystemId NetworkObjects.ID"},
    {Describe<BoardDevicesTable, BoardDevicesTableRow>, "BoardDevices", "BoardDevices",
     "ID 9 0, Name 1 0, DevType 0 1, Enabled 8 1",
     "PK ID"},
    {Describe<MotherboardToBoardDevicesTable, MotherboardToBoardDevicesTableRow>, "MotherboardToBoardDevices", "MotherboardToBoardDevices",
     "MotherBoardID 9 0, BoardDeviceID 9 0",
     "FK MotherBoardID MotherBoards.ID; FK BoardDeviceID BoardDevices.ID"},
    {Describe<UserDrivesTable, UserDrivesTableRow>, "UserDrives", "UserDrives",
     "NetObjUserID 9 0, DevName 1 1, FSystem 1 1, SerNum 1 1, VolName 1 1, Description 1 1, ShareName 1 1, ownerUser 1 1, ProvStr 1 1, ModelID 1 1, BusID 1 1, dtType 0 1, dtTypeEx 0 1, lCapMB 7 1, lFreeCapMB 7 1, lUserCapMB 7 1, QuotaOn 8 1, Shared 8 1, Persist 8 0, IsDisc 8 0, IsSubst 8 1, SubstStr 1 1",
     "FK NetObjUserID NetworkObjUsers.ID"},
    {Describe<UserEnvVarsTable, UserEnvVarsTableRow>, "UserEnvVars", "UserEnvVars",
     "Name 1 0, Value 1 0, NetObjUserID 9 0",
     "FK NetObjUserID NetworkObjUsers.ID"},
    {Describe<PrintersTable, PrintersTableRow>, "Printers", "Printers",
     "ID 9 0, Name 1 1, Comments 1 1, Location 1 1, Model 1 1, Manuf 1 1, Status 1 1, SrvName 1 1, ShareName 1 1, QryStatus 0 1, Shared 8 1, PerMac 8 1, OffLine 8 1, Paused 8 1, IsFax 8 1, StartT 6 1, UntilT 6 1, DocCount 0 0, ownerUser 1 1",
     "PK ID"},
    {Describe<NetObjToPrintersTable, NetObjToPrintersTableRow>, "NetObjToPrinters", "NetObjToPrinters",
     "ID 9 0, NetObjUserID 9 0, PrinterID 9 0, IsLocal 8 1, IsDefault 8 1",
     "PK ID; FK NetObjUserID NetworkObjUsers.ID; FK PrinterID Printers.ID"},
    {Describe<NetObjUsersToPrintersTable, NetObjUsersToPrintersTableRow>, "NetObjUsersToPrinters", "NetObjUsersToPrinters",
     "PrinterID 9 0, NetObjUserID 9 0, IsDefault 8 1, IsLocal 8 1",
     "FK NetObjUserID NetworkObjUsers.ID; FK PrinterID Printers.ID"},
    {Describe<InventoryUpdateRefreshTable, InventoryUpdateRefreshTableRow>, "InventoryUpdateRefresh", "InventoryUpdateRefresh",
     "Type 0 0, Enabled 0 1, Threshold 0 0",
     "PK Type"},
    {Describe<InventoryUpdateTimestampTable, InventoryUpdateTimestampTableRow>, "InventoryUpdateTimestamps", "InventoryUpdateTimestamps",
     "MachineID 9 0, UserID 9 1, InventoryType 0 0, LastUpdatedOn 7 0",
     "FK MachineID NetworkObjects.ID; FK UserID NetworkObjects.ID"},
    {Describe<SoftwareProductTable, SoftwareProductTableRow>, "SoftwareProducts", "SoftwareProducts",
     "Name 1 0, Version 1 1, Publisher 1 1, ProductCode 1 1, ProductKey 1 1, ProductID 1 1, ParentProductName 1 1, LanguageCode 1 1, SystemComponent 8 1, SoftExtraData 5 1",
     "PK Name; PK Version; PK ProductCode; PK SystemComponent"},
    {Describe<NetObjToProductTable, NetObjToProductTableRow>, "NetObjToProducts", "NetObjToProducts",
     "NetObjID 9 0, Name 1 0, Version 1 1, ProductCode 1 1, SystemComponent 8 1, InstalledOn 7 1, EstimatedSize 2 1, NetObjToSoftExtraData 5 1",
     "FK NetObjID NetworkObjects.ID; FK Name SoftwareProducts.Name; FK Version SoftwareProducts.Version; FK ProductCode SoftwareProducts.ProductCode; FK SystemComponent SoftwareProducts.SystemComponent"},
    {Describe<SysSoftDevicesTable, SysSoftDevicesTableRow>, "SysSoftDevices", "SysSoftDevices",
     "ID 9 0, Name 1 1, DisplayName 1 1, SrvType 0 1, Description 1 1, binProdName 1 1, binDesc 1 1, binProdVrs 1 1, binFileVrs 1 1, binCoName 1 1, Depends 1 1",
     "PK ID"},
    {Describe<NetObjToSysSoftDeviceTable, NetObjToSysSoftDeviceTableRow>, "NetObjToSysSoftDevice", "NetObjToSysSoftDevice",
     "NetObjID 9 0, SysSoftDeviceID 9 0, Status 0 0, Startup 0 0, StartLoginName 1 1, StartLoginPwd 1 1, BinPathName 1 1, ErrCtrl 0 1, TagID 0 1",
     "FK NetObjID NetworkObjects.ID; FK SysSoftDeviceID SysSoftDevices.ID"},
    {Describe<SysSoftServicesTable, SysSoftServicesTableRow>, "SysSoftServices", "SysSoftServices",
     "ID 9 0, Name 1 1, DisplayName 1 1, SrvType 0 1, Description 1 1, binProdName 1 1, binDesc 1 1, binProdVrs 1 1, binFileVrs 1 1, binCoName 1 1, Depends 1 1",
     "PK ID"},
    {Describe<NetObjToSysSoftServiceTable, NetObjToSysSoftServiceTableRow>, "NetObjToSysSoftService", "NetObjToSysSoftService",
     "NetObjID 9 0, SysSoftServiceID 9 0, Status 0 0, Startup 0 0, StartLoginName 1 1, StartLoginPwd 1 1, BinPathName 1 1, ErrCtrl 0 1, TagID 0 1",
     "FK NetObjID NetworkObjects.ID; FK SysSoftServiceID SysSoftServices.ID"},
    {Describe<WUSHistoryItemsTable, WUSHistoryItemsTableRow>, "WUSHistoryItems", "WUSHistoryItems",
     "ID 9 0, Title 1 1, Description 1 1, SptURL 1 1",
     "PK ID"},
    {Describe<NetObjToWUSHistoryTable, NetObjToWUSHistoryTableRow>, "NetObjToWUSHistory", "NetObjToWUSHistory",
     "NetObjID 9 0, WUSHistoryID 9 0, CltAppID 1 1, Date 6 1, SrvSel 0 1, Oper 0 1, OCode 0 1, RCode 0 1, UCode 0 1",
     "FK NetObjID NetworkObjects.ID; FK WUSHistoryID WUSHistoryItems.ID"},
    {Describe<WinStartupProgramsTable, WinStartupProgramsTableRow>, "WinStartupPrograms", "WinStartupPrograms",
     "ID 9 0, Name 1 0, BinPath 1 1, Args 1 1, fiProduct 1 1, fiDesc 1 1, fiPVers 1 1, fiFVers 1 1, fiCoName 1 1",
     "PK ID"},
    {Describe<NetObjToWinStartupProgramsTable, NetObjToWinStartupProgramsTableRow>, "NetObjToWinStartupPrograms", "NetObjToWinStartupPrograms",
     "NetObjID 9 0, StartupProgID 9 0, WinType 0 0, Path 1 1, Owner 1 1, RunOnce 8 0, MacSide 8 0, Flags 0 0, Disabled 8 0",
     "FK NetObjID NetworkObjects.ID; FK StartupProgID WinStartupPrograms.ID"},
};

TEST(InventoryTablesTest, EveryClassBuildsItsDeclaredTable) {
  ASSERT_EQ(std::size(kTables), static_cast<std::size_t>(kInventoryTableCount));
  ASSERT_EQ(InventoryTableDecls().size(), static_cast<std::size_t>(kInventoryTableCount));
  for (const TableCase& expected : kTables) {
    SCOPED_TRACE(expected.name);
    const Described actual = expected.describe();
    EXPECT_EQ(actual.name, expected.name);
    EXPECT_EQ(actual.rowName, expected.rowName);
    EXPECT_EQ(actual.columns, expected.columns);
    EXPECT_EQ(actual.keys, expected.keys);
  }
}

TEST(InventoryTablesTest, EachClassHasOneMutexOfItsOwn) {
  NetworkObjectTable first(nullptr), second(nullptr);
  NetworkObjUsersTable other(nullptr);
  ASSERT_NE(first.GetTableMutex(), nullptr);
  EXPECT_EQ(first.GetTableMutex(), second.GetTableMutex());
  EXPECT_NE(first.GetTableMutex(), other.GetTableMutex());
}

// What the declarations mean for the statements the layer writes from them.
TEST(InventoryTablesTest, RowStatementsFollowTheDeclarations) {
  KestravaDL::testing::ProviderScope sqlite(KestravaDL::DBProvider::Sqlite3);

  PnPDeviceTable pnp(nullptr);
  auto device = pnp.CreateRow();
  device->SetStringW("Name", u"Mouse");
  device->SetInt32("SystemID", 3);
  EXPECT_EQ(toUtf8(device->GetSQL(KestravaDL::SqlStatementKind::Insert)),
            "INSERT INTO PnpDevices(Name,SystemID) VALUES('Mouse',3)");
  EXPECT_EQ(toUtf8(pnp.Schema().TableName()), "PnPDevices");

  SoftwareProductTable products(nullptr);
  auto product = products.CreateRow();
  product->SetStringW("Name", u"Editor");
  product->SetStringW("Publisher", u"Halbrook");
  product->SetBinary("SoftExtraData", CoreObjects::OMemObject());
  const std::string update = toUtf8(product->GetSQL(KestravaDL::SqlStatementKind::Update));
  EXPECT_NE(update.find("WHERE  ((Name = 'Editor') AND (Version = '') AND (ProductCode = '') AND (SystemComponent = 0))"),
            std::string::npos)
      << update;
  EXPECT_EQ(update.find("SoftExtraData"), std::string::npos);

  InventoryUpdateTimestampTable stamps(nullptr);
  auto stamp = stamps.CreateRow();
  stamp->SetInt32("MachineID", 4);
  stamp->SetInt32("InventoryType", 15);
  stamp->SetUInt64("LastUpdatedOn", 1700000000);
  EXPECT_EQ(toUtf8(stamp->GetSQL(KestravaDL::SqlStatementKind::Insert)),
            "INSERT INTO InventoryUpdateTimestamps(MachineID,InventoryType,LastUpdatedOn) VALUES(4,15,1700000000)");
}

// The type a creation script gives a column of each code.
const std::map<ColumnType, QString> kSqliteTypes = {
    {ColumnType::Int, "INTEGER"}, {ColumnType::Id, "INTEGER"},   {ColumnType::Text, "TEXT"},
    {ColumnType::Float, "REAL"},  {ColumnType::Bytes, "BLOB"},   {ColumnType::Time, "BIGINT"},
    {ColumnType::UInt64, "BIGINT"}, {ColumnType::Bool, "BOOLEAN"}};
const std::map<ColumnType, QString> kSqlServerTypes = {
    {ColumnType::Int, "INT"},         {ColumnType::Id, "INT"},          {ColumnType::Text, "NVARCHAR"},
    {ColumnType::Float, "REAL"},      {ColumnType::Bytes, "VARBINARY(MAX)"}, {ColumnType::Time, "BIGINT"},
    {ColumnType::UInt64, "DECIMAL(20,0)"}, {ColumnType::Bool, "BIT"}};

bool IsPrimaryKey(const InventoryTableDecl& decl, const char16_t* column) {
  for (const InventoryKeyDecl& key : decl.keys)
    if (key.kind == KeyKind::PrimaryKey && std::u16string_view(key.column) == column) return true;
  return false;
}

TEST(InventoryScriptsTest, SqliteScriptBuildsEveryDeclaredTable) {
  QTemporaryDir dir;
  KestravaDL::SetScriptFolder(QStringLiteral(KES_DBSCRIPTS_FOLDER));
  KestravaDL::QtSqlConnection connection(u"inventory-script");
  ASSERT_TRUE(connection.OpenSqlite((dir.path() + "/script.db3").toStdU16String(), true).IsSuccess());
  const retcode rc = connection.ExecuteScript(u"/DBScripts/SQLITE/Inventory_Sqlite.sql");
  ASSERT_TRUE(rc.IsSuccess()) << toUtf8(rc.GetText());

  QSqlQuery tables(connection.Database());
  ASSERT_TRUE(tables.exec("SELECT count(*) FROM sqlite_master WHERE type = 'table'"));
  ASSERT_TRUE(tables.next());
  EXPECT_EQ(tables.value(0).toInt(), kInventoryTableCount + 2);  // and the root schema's two

  for (const InventoryTableDecl& decl : InventoryTableDecls()) {
    SCOPED_TRACE(toUtf8(decl.name));
    QSqlQuery info(connection.Database());
    ASSERT_TRUE(info.exec("PRAGMA table_info(" + QString::fromStdU16String(decl.name) + ")"));
    std::size_t n = 0;
    for (; info.next(); ++n) {
      ASSERT_LT(n, decl.columns.size());
      const InventoryColumnDecl& column = decl.columns[n];
      EXPECT_EQ(info.value("name").toString().toStdU16String(), column.name);
      EXPECT_EQ(info.value("type").toString(), kSqliteTypes.at(column.type));
      EXPECT_EQ(info.value("pk").toInt() != 0, IsPrimaryKey(decl, column.name));
    }
    EXPECT_EQ(n, decl.columns.size());
  }

  QSqlQuery counters(connection.Database());
  ASSERT_TRUE(counters.exec("SELECT count(*) FROM Max_IDs WHERE Max_ID = 0 AND TableName <> 'ServiceDBVersion'"));
  ASSERT_TRUE(counters.next());
  EXPECT_EQ(counters.value(0).toInt(), 16);  // every table whose rows carry an ID
}

// SQL Server is not at hand: its script is read as text and held against the same declarations.
TEST(InventoryScriptsTest, SqlServerScriptDeclaresEveryTable) {
  QFile file(QStringLiteral(KES_DBSCRIPTS_FOLDER "/DBScripts/SQLServer/Inventory_SqlServer.sql"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString script = QString::fromUtf8(file.readAll());

  std::map<std::u16string, QStringList> bodies;
  const QRegularExpression create(R"(CREATE TABLE (\w+) \(\n(.*?)\n\);)",
                                  QRegularExpression::DotMatchesEverythingOption);
  for (auto it = create.globalMatch(script); it.hasNext();) {
    const auto match = it.next();
    bodies[match.captured(1).toStdU16String()] = match.captured(2).split(",\n");
  }
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kInventoryTableCount));

  for (const InventoryTableDecl& decl : InventoryTableDecls()) {
    SCOPED_TRACE(toUtf8(decl.name));
    ASSERT_EQ(bodies.count(decl.name), 1u);
    QStringList lines = bodies[decl.name];
    QStringList keyParts;
    if (lines.last().trimmed().startsWith("PRIMARY KEY")) {
      const QString key = lines.takeLast().trimmed();
      keyParts = key.mid(key.indexOf('(') + 1).chopped(1).split(", ");
    }
    ASSERT_EQ(static_cast<std::size_t>(lines.size()), decl.columns.size());
    for (std::size_t i = 0; i < decl.columns.size(); ++i) {
      const InventoryColumnDecl& column = decl.columns[i];
      const QStringList words = lines[static_cast<int>(i)].trimmed().split(' ');
      EXPECT_EQ(words[0].toStdU16String(), column.name);
      EXPECT_TRUE(words[1].startsWith(kSqlServerTypes.at(column.type))) << words[1].toStdString();
      const bool primary =
          keyParts.contains(QString::fromStdU16String(column.name)) || lines[static_cast<int>(i)].contains("PRIMARY KEY");
      EXPECT_EQ(primary, IsPrimaryKey(decl, column.name));
    }
  }
}

}  // namespace
}  // namespace Services::KCoS::Datastore
