#include "services/inventory/tables.h"

#include <array>
#include <memory>

namespace Services::KCoS::Datastore {

namespace {

using KestravaDL::ColumnType;
using KestravaDL::KeyKind;

constexpr ColumnType kInt = ColumnType::Int;
constexpr ColumnType kText = ColumnType::Text;
constexpr ColumnType kFloat = ColumnType::Float;
constexpr ColumnType kBytes = ColumnType::Bytes;
constexpr ColumnType kTime = ColumnType::Time;
constexpr ColumnType kUInt64 = ColumnType::UInt64;
constexpr ColumnType kBool = ColumnType::Bool;
constexpr ColumnType kId = ColumnType::Id;

constexpr InventoryKeyDecl Primary(const char16_t* column) { return {KeyKind::PrimaryKey, column, nullptr, nullptr}; }
constexpr InventoryKeyDecl Foreign(const char16_t* column, const char16_t* table, const char16_t* refColumn = u"ID") {
  return {KeyKind::ForeignKey, column, table, refColumn};
}

constexpr const char16_t* kNodes = u"NetworkObjects";
constexpr const char16_t* kNodeUsers = u"NetworkObjUsers";

// --- hub tables ------------------------------------------------------------------------------------

constexpr InventoryColumnDecl kNetworkObjects[] = {
    {u"ID", kId, 0}, {u"Type", kInt, 0}, {u"BindString", kText, 0}, {u"DisplayName", kText, 0},
    {u"NetObjExtraData", kBytes, 1}};
constexpr InventoryKeyDecl kNetworkObjectsKeys[] = {Primary(u"ID")};

constexpr InventoryColumnDecl kNetworkObjUsers[] = {{u"ID", kId, 0}, {u"MachineID", kId, 0}, {u"UserID", kId, 0}};
constexpr InventoryKeyDecl kNetworkObjUsersKeys[] = {Primary(u"ID"), Foreign(u"MachineID", kNodes),
                                                     Foreign(u"UserID", kNodes)};

// --- one machine's items ---------------------------------------------------------------------------

constexpr InventoryKeyDecl kBySystemID[] = {Foreign(u"SystemID", kNodes)};
constexpr InventoryKeyDecl kBySystemId[] = {Foreign(u"SystemId", kNodes)};
constexpr InventoryKeyDecl kByNetObjID[] = {Foreign(u"NetObjID", kNodes)};
constexpr InventoryKeyDecl kByNetObjUserID[] = {Foreign(u"NetObjUserID", kNodeUsers)};

constexpr InventoryColumnDecl kBoardBusDevices[] = {{u"BusDevID", kText, 1}, {u"BusType", kInt, 1},
                                                    {u"DevName", kText, 1},  {u"DevClass", kText, 1},
                                                    {u"DevManu", kText, 1},  {u"SystemID", kId, 0}};

constexpr InventoryColumnDecl kBoardConnectors[] = {
    {u"SystemID", kId, 0}, {u"RefDsgtr", kText, 0}, {u"ConTypes", kText, 1}, {u"PortType", kInt, 1}};

constexpr InventoryColumnDecl kBoardSlots[] = {{u"SystemID", kId, 0},   {u"Tag", kText, 1},
                                               {u"CurUsage", kInt, 1},  {u"MaxDataWd", kInt, 1},
                                               {u"PwrMgmtOn", kBool, 1}, {u"ConTypes", kText, 1}};

constexpr InventoryColumnDecl kKocRCAuditEvents[] = {
    {u"SystemID", kId, 0},     {u"consUser", kText, 1},  {u"adminUser", kText, 0},
    {u"adminMac", kText, 0},   {u"startTime", kUInt64, 0}, {u"endTime", kUInt64, 1},
    {u"SessionID", kInt, 1},   {u"IsStealth", kBool, 1}, {u"XtPtln", kText, 1}};

constexpr InventoryColumnDecl kKestravaAgents[] = {{u"SystemId", kId, 1}, {u"IsInst", kBool, 0},
                                                   {u"version", kText, 1}, {u"cptAct", kBool, 1},
                                                   {u"cptInf", kText, 1},  {u"cptImpInf", kText, 1}};

constexpr InventoryColumnDecl kLoggedInUsers[] = {
    {u"SystemId", kId, 1},     {u"UserId", kId, 1},    {u"IsLocalAct", kBool, 0},     {u"sessID", kInt, 1},
    {u"sessName", kText, 1},   {u"sessState", kInt, 1}, {u"sessCltName", kText, 1}, {u"sessCltNetAdr", kText, 1}};
constexpr InventoryKeyDecl kLoggedInUsersKeys[] = {Foreign(u"SystemId", kNodes), Foreign(u"UserId", kNodes)};

constexpr InventoryColumnDecl kNetworkAdapters[] = {
    {u"SystemID", kId, 0},         {u"ConName", kText, 1},        {u"ConGUID", kText, 1},
    {u"IsEnabled", kBool, 1},      {u"IsShowIcon", kBool, 1},     {u"AdpFlags", kInt, 1},
    {u"OperStatus", kInt, 1},      {u"IfType", kInt, 1},          {u"AdpName", kText, 1},
    {u"AdpDesc", kText, 1},        {u"AdpMfg", kText, 1},         {u"MacAdr", kText, 1},
    {u"IsDHCPOn", kBool, 1},       {u"DHCPServer", kText, 1},     {u"DHCPdomain", kText, 1},
    {u"DHCPNameSrv", kText, 1},    {u"DHCPIpAdr", kText, 1},      {u"DHCPwinsIPAdr", kText, 1},
    {u"DHCPIPSubnMask", kText, 1}, {u"DHCPDefGw", kText, 1},      {u"DHCP_LeaseOn", kUInt64, 1},
    {u"DHCP_LeaseOff", kUInt64, 1}, {u"IPAdr", kText, 1},         {u"IPSubMsk", kText, 1},
    {u"DefGw", kText, 1},          {u"WINSIPAdr", kText, 1},      {u"NBoverWINS", kInt, 1},
    {u"NameServer", kText, 1},     {u"DNSResOn", kBool, 1},       {u"DNS_RegCon", kBool, 1},
    {u"DNS_UseDNSsfx", kBool, 1}};

constexpr InventoryColumnDecl kNetworkConfigs[] = {
    {u"SystemID", kId, 0},     {u"sysName", kText, 1},    {u"primDNSsuf", kText, 1}, {u"standAlone", kBool, 1},
    {u"LanGroup", kText, 1},   {u"DNS_Name", kText, 1},   {u"DNS_Domain", kText, 1}, {u"ScopeID", kText, 1},
    {u"LMHOSTSOn", kBool, 1},  {u"DNSResOn", kBool, 1}};

constexpr InventoryColumnDecl kPnPDevices[] = {
    {u"Name", kText, 1},     {u"Manuf", kText, 1},   {u"DevID", kText, 1},    {u"ClassGUID", kText, 1},
    {u"Class", kText, 1},    {u"ClassCpt", kText, 1}, {u"DrvProv", kText, 1}, {u"DrvVers", kText, 1},
    {u"Stat", kText, 1},     {u"SrvName", kText, 1}, {u"DrvDate", kTime, 1},  {u"StatCode", kInt, 1},
    {u"NodeFlags", kInt, 1}, {u"SystemID", kId, 0}};

// SystemDrives and UserDrives share every column but the owner and the case of "provStr".
#define KES_DRIVE_COLUMNS(owner, provider)                                                           \
  {owner, kId, 0}, {u"DevName", kText, 1}, {u"FSystem", kText, 1}, {u"SerNum", kText, 1},           \
      {u"VolName", kText, 1}, {u"Description", kText, 1}, {u"ShareName", kText, 1},                 \
      {u"ownerUser", kText, 1}, {provider, kText, 1}, {u"ModelID", kText, 1}, {u"BusID", kText, 1}, \
      {u"dtType", kInt, 1}, {u"dtTypeEx", kInt, 1}, {u"lCapMB", kUInt64, 1},                        \
      {u"lFreeCapMB", kUInt64, 1}, {u"lUserCapMB", kUInt64, 1}, {u"QuotaOn", kBool, 1},             \
      {u"Shared", kBool, 1}, {u"Persist", kBool, 0}, {u"IsDisc", kBool, 0}, {u"IsSubst", kBool, 1}, \
      {u"SubstStr", kText, 1}

constexpr InventoryColumnDecl kSystemDrives[] = {KES_DRIVE_COLUMNS(u"SystemID", u"provStr")};
constexpr InventoryColumnDecl kUserDrives[] = {KES_DRIVE_COLUMNS(u"NetObjUserID", u"ProvStr")};
#undef KES_DRIVE_COLUMNS

constexpr InventoryColumnDecl kSystemEnvVars[] = {{u"Name", kText, 0}, {u"Value", kText, 0}, {u"NetObjID", kId, 0}};

constexpr InventoryColumnDecl kVideoOutputs[] = {
    {u"SystemID", kId, 0},      {u"DevName", kText, 1},     {u"DispDevName", kText, 1}, {u"IsPrim", kBool, 1},
    {u"Manuf", kText, 1},       {u"ChipType", kText, 1},    {u"DacType", kText, 1},     {u"Res", kText, 1},
    {u"Freq", kText, 1},        {u"ColorRes", kText, 1},    {u"VideoMem", kText, 1},    {u"BiosInfo", kText, 1},
    {u"DrvProv", kText, 1},     {u"DrvVers", kText, 1},     {u"DrvDate", kText, 1},     {u"rect_l", kInt, 1},
    {u"rect_t", kInt, 1},       {u"rect_r", kInt, 1},       {u"rect_b", kInt, 1},       {u"MonName", kText, 1},
    {u"MonManuf", kText, 1},    {u"MonSerNm", kText, 1},    {u"MonBuildYear", kInt, 1}, {u"MonIsDig", kBool, 1},
    {u"MonPhysSz", kText, 1},   {u"MonDrvProv", kText, 1},  {u"MonDrvVers", kText, 1},  {u"MonDvDate", kText, 1},
    {u"AdpRegID", kText, 1},    {u"AdpRegDrvID", kText, 1}, {u"MonRegID", kText, 1}};

constexpr InventoryColumnDecl kWinLoginEvents[] = {
    {u"SystemID", kId, 1},     {u"Computer", kText, 1},     {u"ComputerDomain", kText, 1},
    {u"UserName", kText, 1},   {u"UserDomain", kText, 1},   {u"TimeStart", kUInt64, 1},
    {u"TimeEnd", kUInt64, 1},  {u"SessionID", kInt, 1},     {u"IsRDPSess", kBool, 1},
    {u"RDP_ClientMacID", kText, 1}};

constexpr InventoryColumnDecl kWUSSettings[] = {
    {u"SystemID", kId, 0},     {u"SrvON", kBool, 1},       {u"ReadO", kBool, 1},       {u"ReqGPO", kBool, 1},
    {u"startMode", kInt, 1},   {u"InstallDay", kInt, 1},   {u"InstallTime", kInt, 1},  {u"RebootReq", kBool, 1},
    {u"LastCheck", kUInt64, 1}, {u"LastInst", kUInt64, 1}, {u"NextDetect", kUInt64, 1}};

constexpr InventoryColumnDecl kSysFolderShares[] = {
    {u"SystemID", kId, 0}, {u"Name", kText, 0},    {u"TFlags", kInt, 1},  {u"Type", kInt, 1},
    {u"IsSpecl", kBool, 1}, {u"Comment", kText, 1}, {u"MaxUse", kInt, 1}, {u"CurrUse", kInt, 1},
    {u"Path", kText, 1},   {u"SLSec", kInt, 1}};

constexpr InventoryColumnDecl kWinAutoLogins[] = {{u"SystemID", kId, 0},
                                                  {u"AutoLogin", kBool, 1},
                                                  {u"ForceAutoLogin", kBool, 1},
                                                  {u"NoNextAutoLogonOn", kBool, 1},
                                                  {u"AutoLoginUser", kText, 1}};

// --- hardware and system catalogues ----------------------------------------------------------------

constexpr InventoryKeyDecl kById[] = {Primary(u"ID")};

constexpr InventoryColumnDecl kCentralProcessingUnits[] = {
    {u"ID", kId, 0},            {u"Name", kText, 0},         {u"Description", kText, 1}, {u"Manuf", kText, 1},
    {u"ProcID", kText, 1},      {u"AdrWidthBit", kInt, 1},   {u"DataWidthBit", kInt, 1}, {u"ClockSpeed", kInt, 1},
    {u"CoresCount", kInt, 1},   {u"LogCoresCount", kInt, 1}, {u"Rev", kInt, 1},          {u"ExtClock", kInt, 1},
    {u"L1SizeKB", kInt, 1},     {u"L2SizeKB", kInt, 1}};

constexpr InventoryColumnDecl kNetObjToCPU[] = {
    {u"NetObjID", kId, 0}, {u"CPUID", kId, 0}, {u"DevID", kText, 1}, {u"SocketDes", kText, 1}};
constexpr InventoryKeyDecl kNetObjToCPUKeys[] = {Foreign(u"NetObjID", kNodes),
                                                 Foreign(u"CPUID", u"CentralProcessingUnits")};

constexpr InventoryColumnDecl kCompSystemMakes[] = {{u"ID", kId, 0},           {u"sysModelName", kText, 0},
                                                    {u"sysVendorName", kText, 0}, {u"sysSKUNumber", kText, 1},
                                                    {u"ChassiType", kInt, 0},  {u"ExtraData", kBytes, 1}};

constexpr InventoryColumnDecl kOperatingSystems[] = {
    {u"ID", kId, 0},            {u"Caption", kText, 0},      {u"OtherDesc", kText, 0},
    {u"MajorVersion", kInt, 0}, {u"MinorVersion", kInt, 0},  {u"BuildNumber", kInt, 0},
    {u"BuildType", kText, 1},   {u"Architecture", kInt, 1},  {u"ServicePack", kText, 1},
    {u"LangCode", kInt, 1},     {u"Manufacturer", kText, 1}, {u"ProdTypeMask", kInt, 1},
    {u"ProdSuiteMask", kInt, 1}, {u"ExtraData", kBytes, 1}};

constexpr InventoryColumnDecl kNetObjToSysInfo[] = {
    {u"NetObjID", kId, 0},           {u"OSID", kId, 0},               {u"SysMakeID", kId, 0},
    {u"Hostname", kText, 1},         {u"Description", kText, 1},      {u"InstalledOn", kUInt64, 1},
    {u"LastBootTime", kUInt64, 1},   {u"LocalDateTime", kUInt64, 1},  {u"LastWakeType", kInt, 1},
    {u"LastBootState", kText, 1},    {u"IsFWon", kInt, 1},            {u"RegUser", kText, 1},
    {u"RegCo", kText, 1},            {u"IEVersion", kText, 1},        {u"OSProdID", kText, 1},
    {u"OSProdKey", kText, 1},        {u"sysSN", kText, 1},            {u"sysUUID", kText, 1},
    {u"BiosCaption", kText, 1},      {u"BiosManufacturer", kText, 1}, {u"BiosVersion", kText, 1},
    {u"BiosSMBVersion", kText, 1},   {u"BiosReleaseDate", kUInt64, 1}, {u"Domain", kText, 1},
    {u"DomainRole", kText, 1},       {u"SupportContact", kText, 1},   {u"vmOn", kBool, 0},
    {u"vmPlatform", kText, 1},       {u"vmHost", kText, 1},           {u"vmHostFQDN", kText, 1},
    {u"ivpState", kInt, 1},          {u"ivpVersion", kText, 1},       {u"ivpNetAdr", kText, 1},
    {u"ExtraData", kBytes, 1}};
constexpr InventoryKeyDecl kNetObjToSysInfoKeys[] = {Foreign(u"NetObjID", kNodes), Foreign(u"OSID", u"OperatingSystems"),
                                                     Foreign(u"SysMakeID", u"CompSystemMakes")};

constexpr InventoryColumnDecl kSystemMemoryInfo[] = {{u"ID", kId, 0},
                                                     {u"OSPhysKB", kUInt64, 1},
                                                     {u"AvailPhysKB", kUInt64, 1},
                                                     {u"TotalPFKB", kUInt64, 1},
                                                     {u"AvailPFKB", kUInt64, 1}};

constexpr InventoryColumnDecl kSystemMemoryArrays[] = {{u"ID", kId, 0},         {u"Tag", kText, 1},
                                                       {u"SlotCount", kInt, 1}, {u"MaxCapKB", kUInt64, 1},
                                                       {u"UseType", kInt, 1},   {u"Location", kInt, 1}};

constexpr InventoryColumnDecl kSystemMemoryDevices[] = {
    {u"ID", kId, 0},         {u"Tag", kText, 1},        {u"CapaKB", kUInt64, 1},   {u"WidthBits", kInt, 1},
    {u"Locator", kText, 1},  {u"FormFactor", kInt, 1},  {u"BankLabel", kText, 1},  {u"MemoryType", kInt, 1},
    {u"Manuf", kText, 1},    {u"SpeedMHz", kInt, 1}};

constexpr InventoryColumnDecl kNetObjToMemInfo[] = {{u"NetObjID", kId, 0}, {u"MemInfoID", kId, 0}};
constexpr InventoryKeyDecl kNetObjToMemInfoKeys[] = {Foreign(u"NetObjID", kNodes),
                                                     Foreign(u"MemInfoID", u"SystemMemoryInfo")};

constexpr InventoryColumnDecl kMemInfoToMemArrays[] = {{u"MemInfoID", kId, 0}, {u"MemArrayID", kId, 0}};
constexpr InventoryKeyDecl kMemInfoToMemArraysKeys[] = {Foreign(u"MemInfoID", u"SystemMemoryInfo"),
                                                        Foreign(u"MemArrayID", u"SystemMemoryArrays")};

constexpr InventoryColumnDecl kMemArrayToMemDevices[] = {{u"MemArrayID", kId, 0}, {u"MemDevID", kId, 0}};
constexpr InventoryKeyDecl kMemArrayToMemDevicesKeys[] = {Foreign(u"MemArrayID", u"SystemMemoryArrays"),
                                                          Foreign(u"MemDevID", u"SystemMemoryDevices")};

constexpr InventoryColumnDecl kMotherBoards[] = {
    {u"ID", kId, 0}, {u"SystemId", kId, 0}, {u"Product", kText, 0}, {u"Manuf", kText, 1}};
constexpr InventoryKeyDecl kMotherBoardsKeys[] = {Primary(u"ID"), Foreign(u"SystemId", kNodes)};

constexpr InventoryColumnDecl kBoardDevices[] = {
    {u"ID", kId, 0}, {u"Name", kText, 0}, {u"DevType", kInt, 1}, {u"Enabled", kBool, 1}};

constexpr InventoryColumnDecl kMotherboardToBoardDevices[] = {{u"MotherBoardID", kId, 0}, {u"BoardDeviceID", kId, 0}};
constexpr InventoryKeyDecl kMotherboardToBoardDevicesKeys[] = {Foreign(u"MotherBoardID", u"MotherBoards"),
                                                               Foreign(u"BoardDeviceID", u"BoardDevices")};

// --- per-user tables -------------------------------------------------------------------------------

constexpr InventoryColumnDecl kUserEnvVars[] = {{u"Name", kText, 0}, {u"Value", kText, 0}, {u"NetObjUserID", kId, 0}};

constexpr InventoryColumnDecl kPrinters[] = {
    {u"ID", kId, 0},         {u"Name", kText, 1},      {u"Comments", kText, 1},  {u"Location", kText, 1},
    {u"Model", kText, 1},    {u"Manuf", kText, 1},     {u"Status", kText, 1},    {u"SrvName", kText, 1},
    {u"ShareName", kText, 1}, {u"QryStatus", kInt, 1}, {u"Shared", kBool, 1},    {u"PerMac", kBool, 1},
    {u"OffLine", kBool, 1},  {u"Paused", kBool, 1},    {u"IsFax", kBool, 1},     {u"StartT", kTime, 1},
    {u"UntilT", kTime, 1},   {u"DocCount", kInt, 0},   {u"ownerUser", kText, 1}};

constexpr InventoryColumnDecl kNetObjToPrinters[] = {{u"ID", kId, 0},
                                                     {u"NetObjUserID", kId, 0},
                                                     {u"PrinterID", kId, 0},
                                                     {u"IsLocal", kBool, 1},
                                                     {u"IsDefault", kBool, 1}};
constexpr InventoryKeyDecl kNetObjToPrintersKeys[] = {Primary(u"ID"), Foreign(u"NetObjUserID", kNodeUsers),
                                                      Foreign(u"PrinterID", u"Printers")};

constexpr InventoryColumnDecl kNetObjUsersToPrinters[] = {
    {u"PrinterID", kId, 0}, {u"NetObjUserID", kId, 0}, {u"IsDefault", kBool, 1}, {u"IsLocal", kBool, 1}};
constexpr InventoryKeyDecl kNetObjUsersToPrintersKeys[] = {Foreign(u"NetObjUserID", kNodeUsers),
                                                           Foreign(u"PrinterID", u"Printers")};

// --- bookkeeping -----------------------------------------------------------------------------------

constexpr InventoryColumnDecl kInventoryUpdateRefresh[] = {
    {u"Type", kInt, 0}, {u"Enabled", kInt, 1}, {u"Threshold", kInt, 0}};
constexpr InventoryKeyDecl kInventoryUpdateRefreshKeys[] = {Primary(u"Type")};

// One row per machine, user and type: a key of MachineID alone would refuse every second time stamp of
// a machine. The rows are never updated by key, so the table declares none.
constexpr InventoryColumnDecl kInventoryUpdateTimestamps[] = {
    {u"MachineID", kId, 0}, {u"UserID", kId, 1}, {u"InventoryType", kInt, 0}, {u"LastUpdatedOn", kUInt64, 0}};
constexpr InventoryKeyDecl kInventoryUpdateTimestampsKeys[] = {Foreign(u"MachineID", kNodes),
                                                               Foreign(u"UserID", kNodes)};

// --- software catalogues ---------------------------------------------------------------------------

constexpr InventoryColumnDecl kSoftwareProducts[] = {
    {u"Name", kText, 0},        {u"Version", kText, 1},           {u"Publisher", kText, 1},
    {u"ProductCode", kText, 1}, {u"ProductKey", kText, 1},        {u"ProductID", kText, 1},
    {u"ParentProductName", kText, 1}, {u"LanguageCode", kText, 1}, {u"SystemComponent", kBool, 1},
    {u"SoftExtraData", kBytes, 1}};
constexpr InventoryKeyDecl kSoftwareProductsKeys[] = {Primary(u"Name"), Primary(u"Version"), Primary(u"ProductCode"),
                                                      Primary(u"SystemComponent")};

constexpr InventoryColumnDecl kNetObjToProducts[] = {
    {u"NetObjID", kId, 0},         {u"Name", kText, 0},           {u"Version", kText, 1},
    {u"ProductCode", kText, 1},    {u"SystemComponent", kBool, 1}, {u"InstalledOn", kUInt64, 1},
    {u"EstimatedSize", kFloat, 1}, {u"NetObjToSoftExtraData", kBytes, 1}};
constexpr InventoryKeyDecl kNetObjToProductsKeys[] = {
    Foreign(u"NetObjID", kNodes), Foreign(u"Name", u"SoftwareProducts", u"Name"),
    Foreign(u"Version", u"SoftwareProducts", u"Version"), Foreign(u"ProductCode", u"SoftwareProducts", u"ProductCode"),
    Foreign(u"SystemComponent", u"SoftwareProducts", u"SystemComponent")};

// SysSoftDevices and SysSoftServices share their columns, and so do their two link tables but for the
// second column.
constexpr InventoryColumnDecl kSysSoftEntries[] = {
    {u"ID", kId, 0},          {u"Name", kText, 1},        {u"DisplayName", kText, 1}, {u"SrvType", kInt, 1},
    {u"Description", kText, 1}, {u"binProdName", kText, 1}, {u"binDesc", kText, 1},   {u"binProdVrs", kText, 1},
    {u"binFileVrs", kText, 1}, {u"binCoName", kText, 1},  {u"Depends", kText, 1}};

#define KES_SYSSOFT_LINK_COLUMNS(entry)                                                              \
  {u"NetObjID", kId, 0}, {entry, kId, 0}, {u"Status", kInt, 0}, {u"Startup", kInt, 0},              \
      {u"StartLoginName", kText, 1}, {u"StartLoginPwd", kText, 1}, {u"BinPathName", kText, 1},      \
      {u"ErrCtrl", kInt, 1}, {u"TagID", kInt, 1}

constexpr InventoryColumnDecl kNetObjToSysSoftDevice[] = {KES_SYSSOFT_LINK_COLUMNS(u"SysSoftDeviceID")};
constexpr InventoryColumnDecl kNetObjToSysSoftService[] = {KES_SYSSOFT_LINK_COLUMNS(u"SysSoftServiceID")};
#undef KES_SYSSOFT_LINK_COLUMNS
constexpr InventoryKeyDecl kNetObjToSysSoftDeviceKeys[] = {Foreign(u"NetObjID", kNodes),
                                                           Foreign(u"SysSoftDeviceID", u"SysSoftDevices")};
constexpr InventoryKeyDecl kNetObjToSysSoftServiceKeys[] = {Foreign(u"NetObjID", kNodes),
                                                            Foreign(u"SysSoftServiceID", u"SysSoftServices")};

constexpr InventoryColumnDecl kWUSHistoryItems[] = {
    {u"ID", kId, 0}, {u"Title", kText, 1}, {u"Description", kText, 1}, {u"SptURL", kText, 1}};

constexpr InventoryColumnDecl kNetObjToWUSHistory[] = {
    {u"NetObjID", kId, 0}, {u"WUSHistoryID", kId, 0}, {u"CltAppID", kText, 1}, {u"Date", kTime, 1},
    {u"SrvSel", kInt, 1},  {u"Oper", kInt, 1},        {u"OCode", kInt, 1},     {u"RCode", kInt, 1},
    {u"UCode", kInt, 1}};
constexpr InventoryKeyDecl kNetObjToWUSHistoryKeys[] = {Foreign(u"NetObjID", kNodes),
                                                        Foreign(u"WUSHistoryID", u"WUSHistoryItems")};

constexpr InventoryColumnDecl kWinStartupPrograms[] = {
    {u"ID", kId, 0},         {u"Name", kText, 0},   {u"BinPath", kText, 1}, {u"Args", kText, 1},
    {u"fiProduct", kText, 1}, {u"fiDesc", kText, 1}, {u"fiPVers", kText, 1}, {u"fiFVers", kText, 1},
    {u"fiCoName", kText, 1}};

constexpr InventoryColumnDecl kNetObjToWinStartupPrograms[] = {
    {u"NetObjID", kId, 0}, {u"StartupProgID", kId, 0}, {u"WinType", kInt, 0},  {u"Path", kText, 1},
    {u"Owner", kText, 1},  {u"RunOnce", kBool, 0},     {u"MacSide", kBool, 0}, {u"Flags", kInt, 0},
    {u"Disabled", kBool, 0}};
constexpr InventoryKeyDecl kNetObjToWinStartupProgramsKeys[] = {Foreign(u"NetObjID", kNodes),
                                                                Foreign(u"StartupProgID", u"WinStartupPrograms")};

using Id = InventoryTableId;

constexpr InventoryTableDecl kDecls[] = {
    {Id::NetworkObjects, u"NetworkObjects", u"NetworkObjects", kNetworkObjects, kNetworkObjectsKeys},
    {Id::NetworkObjUsers, u"NetworkObjUsers", u"NetworkObjUsers", kNetworkObjUsers, kNetworkObjUsersKeys},
    {Id::BoardBusDevices, u"BoardBusDevices", u"BoardBusDevices", kBoardBusDevices, kBySystemID},
    {Id::BoardConnectors, u"BoardConnectors", u"BoardConnectors", kBoardConnectors, kBySystemID},
    {Id::BoardSlots, u"BoardSlots", u"BoardSlots", kBoardSlots, kBySystemID},
    {Id::KocRC_AuditEvents, u"KocRC_AuditEvents", u"KocRC_AuditEvents", kKocRCAuditEvents, kBySystemID},
    {Id::KestravaAgents, u"KestravaAgents", u"KestravaAgents", kKestravaAgents, kBySystemId},
    {Id::LoggedInUsers, u"LoggedInUsers", u"LoggedInUsers", kLoggedInUsers, kLoggedInUsersKeys},
    {Id::NetworkAdapters, u"NetworkAdapters", u"NetworkAdapters", kNetworkAdapters, kBySystemID},
    {Id::NetworkConfigs, u"NetworkConfigs", u"NetworkConfigs", kNetworkConfigs, kBySystemID},
    {Id::PnPDevices, u"PnPDevices", u"PnpDevices", kPnPDevices, kBySystemID},
    {Id::SystemDrives, u"SystemDrives", u"SystemDrives", kSystemDrives, kBySystemID},
    {Id::SystemEnvVars, u"SystemEnvVars", u"SystemEnvVars", kSystemEnvVars, kByNetObjID},
    {Id::VideoOutputs, u"VideoOutputs", u"VideoOutputs", kVideoOutputs, kBySystemID},
    {Id::WinLoginEvents, u"WinLoginEvents", u"WinLoginEvents", kWinLoginEvents, kBySystemID},
    {Id::WUSSettings, u"WUSSettings", u"WUSSettings", kWUSSettings, kBySystemID},
    {Id::SysFolderShares, u"SysFolderShares", u"SysFolderShares", kSysFolderShares, kBySystemID},
    {Id::WinAutoLogins, u"WinAutoLogins", u"WinAutoLogins", kWinAutoLogins, kBySystemID},
    {Id::CentralProcessingUnits, u"CentralProcessingUnits", u"CentralProcessingUnits", kCentralProcessingUnits, kById},
    {Id::NetObjToCPU, u"NetObjToCPU", u"NetObjToCPU", kNetObjToCPU, kNetObjToCPUKeys},
    {Id::CompSystemMakes, u"CompSystemMakes", u"CompSystemMakes", kCompSystemMakes, kById},
    {Id::OperatingSystems, u"OperatingSystems", u"OperatingSystems", kOperatingSystems, kById},
    {Id::NetObjToSysInfo, u"NetObjToSysInfo", u"NetObjToSysInfo", kNetObjToSysInfo, kNetObjToSysInfoKeys},
    {Id::SystemMemoryInfo, u"SystemMemoryInfo", u"SystemMemoryInfo", kSystemMemoryInfo, kById},
    {Id::SystemMemoryArrays, u"SystemMemoryArrays", u"SystemMemoryArrays", kSystemMemoryArrays, kById},
    {Id::SystemMemoryDevices, u"SystemMemoryDevices", u"SystemMemoryDevices", kSystemMemoryDevices, kById},
    {Id::NetObjToMemInfo, u"NetObjToMemInfo", u"NetObjToMemInfo", kNetObjToMemInfo, kNetObjToMemInfoKeys},
    {Id::MemInfoToMemArrays, u"MemInfoToMemArrays", u"MemInfoToMemArrays", kMemInfoToMemArrays,
     kMemInfoToMemArraysKeys},
    {Id::MemArrayToMemDevices, u"MemArrayToMemDevices", u"MemArrayToMemDevices", kMemArrayToMemDevices,
     kMemArrayToMemDevicesKeys},
    {Id::MotherBoards, u"MotherBoards", u"MotherBoards", kMotherBoards, kMotherBoardsKeys},
    {Id::BoardDevices, u"BoardDevices", u"BoardDevices", kBoardDevices, kById},
    {Id::MotherboardToBoardDevices, u"MotherboardToBoardDevices", u"MotherboardToBoardDevices",
     kMotherboardToBoardDevices, kMotherboardToBoardDevicesKeys},
    {Id::UserDrives, u"UserDrives", u"UserDrives", kUserDrives, kByNetObjUserID},
    {Id::UserEnvVars, u"UserEnvVars", u"UserEnvVars", kUserEnvVars, kByNetObjUserID},
    {Id::Printers, u"Printers", u"Printers", kPrinters, kById},
    {Id::NetObjToPrinters, u"NetObjToPrinters", u"NetObjToPrinters", kNetObjToPrinters, kNetObjToPrintersKeys},
    {Id::NetObjUsersToPrinters, u"NetObjUsersToPrinters", u"NetObjUsersToPrinters", kNetObjUsersToPrinters,
     kNetObjUsersToPrintersKeys},
    {Id::InventoryUpdateRefresh, u"InventoryUpdateRefresh", u"InventoryUpdateRefresh", kInventoryUpdateRefresh,
     kInventoryUpdateRefreshKeys},
    {Id::InventoryUpdateTimestamps, u"InventoryUpdateTimestamps", u"InventoryUpdateTimestamps",
     kInventoryUpdateTimestamps, kInventoryUpdateTimestampsKeys},
    {Id::SoftwareProducts, u"SoftwareProducts", u"SoftwareProducts", kSoftwareProducts, kSoftwareProductsKeys},
    {Id::NetObjToProducts, u"NetObjToProducts", u"NetObjToProducts", kNetObjToProducts, kNetObjToProductsKeys},
    {Id::SysSoftDevices, u"SysSoftDevices", u"SysSoftDevices", kSysSoftEntries, kById},
    {Id::NetObjToSysSoftDevice, u"NetObjToSysSoftDevice", u"NetObjToSysSoftDevice", kNetObjToSysSoftDevice,
     kNetObjToSysSoftDeviceKeys},
    {Id::SysSoftServices, u"SysSoftServices", u"SysSoftServices", kSysSoftEntries, kById},
    {Id::NetObjToSysSoftService, u"NetObjToSysSoftService", u"NetObjToSysSoftService", kNetObjToSysSoftService,
     kNetObjToSysSoftServiceKeys},
    {Id::WUSHistoryItems, u"WUSHistoryItems", u"WUSHistoryItems", kWUSHistoryItems, kById},
    {Id::NetObjToWUSHistory, u"NetObjToWUSHistory", u"NetObjToWUSHistory", kNetObjToWUSHistory,
     kNetObjToWUSHistoryKeys},
    {Id::WinStartupPrograms, u"WinStartupPrograms", u"WinStartupPrograms", kWinStartupPrograms, kById},
    {Id::NetObjToWinStartupPrograms, u"NetObjToWinStartupPrograms", u"NetObjToWinStartupPrograms",
     kNetObjToWinStartupPrograms, kNetObjToWinStartupProgramsKeys},
};
static_assert(std::size(kDecls) == kInventoryTableCount);

constexpr bool InIdOrder() {
  for (std::size_t i = 0; i < std::size(kDecls); ++i)
    if (static_cast<std::size_t>(kDecls[i].id) != i) return false;
  return true;
}
static_assert(InIdOrder(), "declarations are indexed by their id");

}  // namespace

std::span<const InventoryTableDecl> InventoryTableDecls() { return kDecls; }

const InventoryTableDecl& GetInventoryTableDecl(InventoryTableId id) { return kDecls[static_cast<std::size_t>(id)]; }

void BuildInventorySchema(KestravaDL::DBTableSchema& schema, const InventoryTableDecl& decl) {
  schema.SetTableName(decl.name);
  for (const InventoryColumnDecl& column : decl.columns) schema.AddColumn(column.name, column.type, column.flag);
  for (const InventoryKeyDecl& key : decl.keys)
    schema.AddKey(key.kind, key.column, key.refColumn ? key.refColumn : u"", key.refTable ? key.refTable : u"");
}

const KestravaDL::DBTableSchema& InventorySchema(InventoryTableId id) {
  static const auto schemas = [] {
    std::array<std::unique_ptr<KestravaDL::DBTableSchema>, kInventoryTableCount> built;
    for (const InventoryTableDecl& decl : kDecls) {
      auto& schema = built[static_cast<std::size_t>(decl.id)];
      schema = std::make_unique<KestravaDL::DBTableSchema>();
      BuildInventorySchema(*schema, decl);
    }
    return built;
  }();
  return *schemas[static_cast<std::size_t>(id)];
}

kes::sync::Mutex* InventoryTableMutex(InventoryTableId id) {
  static std::array<kes::sync::Mutex, kInventoryTableCount> mutexes;
  return &mutexes[static_cast<std::size_t>(id)];
}

}  // namespace Services::KCoS::Datastore
