// Every record class against its published key table, its setters' type codes, the wire round trip and
// the sharing rule of its converting constructor.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "records/catalogue.h"
#include "records/configpayloads.h"
#include "records/inventoryrecords.h"
#include "records/queryresult.h"
#include "records/replies.h"

using namespace CoreObjects;
using namespace Services::KCoS::Operator;

namespace {

// The keys each record class must carry, written out by hand: class, type code, keys.
struct ExpectedKeys {
  const char* record;
  std::uint8_t type;
  const char* keys;
};

constexpr std::uint8_t kText = DT_STRINGW, kInt = DT_INT32, kBool = DT_BOOL, kU64 = DT_UINT64, kF32 = DT_FLOAT,
                       kTime = DT_TIME, kObject = DT_OBJECT, kList = DT_LIST, kOString = DT_OSTRINGW;

const ExpectedKeys kExpectedKeys[] = {
    {"OQryResult", kObject, "lrc irc"},
    {"OQryResult", kBool, "lrcs ircs il"},
    {"OQryResult", kTime, "luo"},
    {"ONetworkObjectHandle", kU64, "id"},
    {"ONetworkObjectHandle", kText, "Name UNCName BindString"},
    {"ONetworkObjectHandle", kInt, "Type"},
    {"ONetworkObjectHandle", kBool, "IsLocalAct"},
    {"OMacService", kText,
     "Name DisplayName Description binProdName binDesc binProdVrs binFileVrs binCoName StartLoginName "
     "StartLoginPwd BinPathName"},
    {"OMacService", kObject, "Depends"},
    {"OMacService", kInt, "SrvType Status Startup ErrCtrl TagID"},
    {"OMacCPU", kText, "Name Description Manuf ProcID DevID SocketDes"},
    {"OMacCPU", kInt, "AdrWidthBit DataWidthBit ClockSpeed CoresCount LogCoresCount Rev ExtClock L1SizeKB L2SizeKB"},
    {"OMacMemoryDevice", kText, "Tag Locator BankLabel Manuf"},
    {"OMacMemoryDevice", kInt, "WidthBits FormFactor MemoryType SpeedMHz"},
    {"OMacMemoryDevice", kU64, "CapaKB"},
    {"OMacMemoryArray", kText, "Tag"},
    {"OMacMemoryArray", kInt, "SlotCount UseType Location"},
    {"OMacMemoryArray", kU64, "MaxCapKB"},
    {"OMacMemoryArray", kList, "MemDevs"},
    {"OMacMemoryInfo", kU64, "OSPhysKB AvailPhysKB TotalPFKB AvailPFKB"},
    {"OMacMemoryInfo", kList, "MemArrays"},
    {"OMacBaseBoardInfo", kText, "Product Manuf"},
    {"OMacBaseBoardInfo", kList, "BoardDev"},
    {"OMacSystemSlot", kText, "Tag"},
    {"OMacSystemSlot", kObject, "ConTypes"},
    {"OMacSystemSlot", kInt, "CurUsage MaxDataWd"},
    {"OMacSystemSlot", kBool, "PwrMgmtOn"},
    {"OMacBoardConnector", kText, "RefDsgtr"},
    {"OMacBoardConnector", kObject, "ConTypes"},
    {"OMacBoardConnector", kInt, "PortType"},
    {"OMacBaseboardDevice", kText, "Name"},
    {"OMacBaseboardDevice", kInt, "DevType"},
    {"OMacBaseboardDevice", kBool, "Enabled"},
    {"OMacBusDevice", kText, "BusDevID DevName DevClass DevManu"},
    {"OMacBusDevice", kInt, "BusType"},
    {"OMacPnPDevice", kText, "Name Manuf DevID ClassGUID Class ClassCpt DrvProv DrvVers Stat SrvName"},
    {"OMacPnPDevice", kInt, "StatCode NodeFlags"},
    {"OMacPnPDevice", kTime, "DrvDate"},
    {"OPrinter", kText, "Name Comments Location Model Manuf Status SrvName ShareName ownerUser"},
    {"OPrinter", kInt, "QryStatus DocCount"},
    {"OPrinter", kBool, "Shared PerMac OffLine Paused IsFax IsLocal IsDefault"},
    {"OPrinter", kTime, "StartT UntilT"},
    {"OMacDrive", kText,
     "DevName FSystem SerNum VolName Description ShareName ownerUser ProvStr ModelID BusID SubstStr"},
    {"OMacDrive", kInt, "dtType dtTypeEx"},
    {"OMacDrive", kU64, "lCapMB lFreeCapMB lUserCapMB"},
    {"OMacDrive", kBool, "QuotaOn Shared Persist IsDisc IsSubst"},
    {"OEnvVariable", kText, "Name Value ownerUser"},
    {"OEnvVariable", kBool, "IsSystemVar"},
    {"OSoftwareProduct", kText,
     "Name Version Publisher ProductCode ProductKey ProductID ParentProductName LanguageCode HelpURL HelpTel "
     "InstallPath InstallSource InfoAbout RegCo RegOwn UninstCmd QUninstCmd iesf"},
    {"OSoftwareProduct", kBool, "SystemComponent tsa"},
    {"OSoftwareProduct", kTime, "InstalledOn"},
    {"OSoftwareProduct", kF32, "EstimatedSize"},
    {"OMacWUS_Update", kText, "Prod Title Class Sever ID Description"},
    {"OMacWUS_Update", kInt, "Type RevNum deployAct Impact Reboot"},
    {"OMacWUS_Update", kBool, "UsrInput IsInst IsDown IsHidden IsMand IsDel IsBeta"},
    {"OMacWUS_Update", kU64, "MinSize"},
    {"OMacWUS_Update", kTime, "tsPubhd DeadLine"},
    {"OMacWUS_History", kText, "Title Description SptURL CltAppID"},
    {"OMacWUS_History", kInt, "SrvSel Oper OCode RCode UCode"},
    {"OMacWUS_History", kTime, "Date"},
    {"OMacWUS_Settings", kBool, "SrvON ReadO ReqGPO RebootReq"},
    {"OMacWUS_Settings", kInt, "startMode InstallDay InstallTime"},
    {"OMacWUS_Settings", kTime, "LastCheck LastInst NextDetect"},
    {"OWinLoginEvent", kText, "Computer ComputerDomain UserName UserDomain RDP_ClientMacID"},
    {"OWinLoginEvent", kInt, "SessionID"},
    {"OWinLoginEvent", kBool, "IsRDPSess"},
    {"OWinLoginEvent", kTime, "TimeStart TimeEnd"},
    {"ORCEvent", kText, "consUser adminUser adminMac XtPtIn"},
    {"ORCEvent", kInt, "SessionID"},
    {"ORCEvent", kBool, "IsStealth IsNfyPnd"},
    {"ORCEvent", kTime, "startTime endTime"},
    {"OWinStartupProgram", kText, "Name BinPath Args fiProduct fiDesc fiPVers fiFVers fiCoName Path Owner"},
    {"OWinStartupProgram", kInt, "Type Flags"},
    {"OWinStartupProgram", kBool, "RunOnce MacSide Disabled"},
    {"OSysNetAdapter", kText,
     "ConName ConGUID AdpName AdpDesc AdpMfg MacAdr DHCPServer DHCPdomain DHCPNameSrv DHCPIpAdr DHCPwinsIPAdr "
     "DHCPIPSubnMask DHCPDefGw IPAdr IPSubMsk DefGw WINSIPAdr NameServer"},
    {"OSysNetAdapter", kInt, "AdpFlags OperStatus IfType NBoverWINS"},
    {"OSysNetAdapter", kBool, "IsEnabled IsShowIcon IsDHCPOn DNSResOn DNS_RegCon DNS_UseDNSsfx"},
    {"OSysNetAdapter", kTime, "DHCP_LeaseOn DHCP_LeaseOff"},
    {"OSysNetConfig", kText, "sysName primDNSsuf LanGroup DNS_Name DNS_Domain ScopeID"},
    {"OSysNetConfig", kBool, "standAlone LMHOSTSOn DNSResOn"},
    {"OSysNetConfig", kList, "NetAdapters"},
    {"OSysHardwareInfo", kList, "CPUs VideoInf Drives NetAdapters"},
    {"OSysHardwareInfo", kObject, "memInf"},
    {"OMacShare", kText, "Name Comment Path"},
    {"OMacShare", kInt, "TFlags Type MaxUse CurrUse SLSec"},
    {"OMacShare", kBool, "IsSpecl"},
    {"OMacShareCon", kText, "scNetname scUsername"},
    {"OMacShareCon", kInt, "scId scNum_opens scNum_users scTime_secs scType"},
    {"OMacNetSession", kText, "nsCltName nsUsrName nsCltTrpt nsCltType"},
    {"OMacNetSession", kInt, "nsFileOpens nsSessIdle_time nsSessTime"},
    {"OMacNetSession", kBool, "nsIsEncrpt nsIsGuest"},
    {"OMacOpenedFile", kText, "ofFilePath ofUser"},
    {"OMacOpenedFile", kInt, "ofId ofNumLocks ofPerms ofntfType"},
    {"ORegistryObject", kText, "Name DataStr Path"},
    {"ORegistryObject", kBool, "IsVal"},
    {"ORegistryObject", kInt, "Type"},
    {"OFileSystemObject", kText, "Name FileVers ProdVers Owner ObjPath"},
    {"OFileSystemObject", kBool, "IsDir"},
    {"OFileSystemObject", kInt, "Atr"},
    {"OFileSystemObject", kTime, "DateC DateM DateA"},
    {"OFileSystemObject", kU64, "Size"},
    {"OFTReceiveInfo", kBool, "IsDir"},
    {"OFTReceiveInfo", kList, "DirObjs"},
    {"OFTReceiveInfo", kTime, "tCT tAT tWT"},
    {"OFTReceiveInfo", kU64, "Size"},
    {"OAgentInstallInfo", kText, "SysRoot ProgFiles AgtVers"},
    {"OAgentInstallInfo", kInt, "gapPType aiOSVma aiOSVmi"},
    {"OAgentInstallInfo", kBool, "Is64OS FWOn"},
    {"OKesAgentInfo", kText, "version cptInf cptImpInf vCurrent"},
    {"OKesAgentInfo", kBool, "IsInst cptAct NeedsUpt"},
    {"OWAutoLoginInfo", kText, "AutoLoginUser AutoLoginPwd"},
    {"OWAutoLoginInfo", kBool, "AutoLogin ForceAutoLogin NoNextAutoLogonOn"},
    {"OOSInfoSnapshot", kText,
     "Caption OtherDesc BuildType ServicePack Manufacturer Hostname Description LastBootState RegUser RegCo "
     "IEVersion OSProdID OSProdKey sysSN sysUUID BiosCaption BiosManufacturer BiosVersion BiosSMBVersion Domain "
     "SupportContact vmPlatform vmHost vmHostFQDN ivpVersion ivpNetAdr sysModelName sysVendorName "
     "sysSKUNumber"},
    {"OOSInfoSnapshot", kInt,
     "MajorVersion MinorVersion BuildNumber Architecture LangCode ProdTypeMask ProdSuiteMask LastWakeType IsFWon "
     "ivpState ChassiType DomainRole"},
    {"OOSInfoSnapshot", kBool, "vmOn"},
    {"OOSInfoSnapshot", kTime, "InstalledOn LastBootTime LocalDateTime BiosReleaseDate"},
    {"OMacVideoOut", kText,
     "DevName DispDevName Manuf ChipType DacType Res Freq ColorRes VideoMem BiosInfo DrvProv DrvVers DrvDate "
     "MonName MonManuf MonSerNm MonPhysSz MonDrvProv MonDrvVers MonDvDate AdpRegID AdpRegDrvID MonRegID"},
    {"OMacVideoOut", kInt, "rect_l rect_t rect_r rect_b MonBuildYear"},
    {"OMacVideoOut", kBool, "IsPrim MonIsDig"},
    {"OMacAccountInfo", kText, "SamActName SamActNameUNC RDNname Description Loc"},
    {"OMacAccountInfo", kU64, "ADCreatedtime ADModifiedtime"},
    {"OMacAccountInfo", kInt, "actFlags actDisabled pwd_age pwd_expired"},
    {"OWinSessionState", kInt, "ConsoleID SessionCount ActiveCount"},
    {"OWinSessionState", kText, "ConsoleUser"},
    {"OPowerActionSettings", kInt, "ActType TimeO"},
    {"OPowerActionSettings", kTime, "Schl"},
    {"OPowerActionSettings", kBool, "Reboot CanAbort FORCE"},
    {"OPowerActionSettings", kText, "MsgTxt"},
    {"LoggedInUser", kText, "sessName sessCltName sessCltNetAdr"},
    {"LoggedInUser", kInt, "sessID sessState"},
    {"LoggedInUser", kBool, "IsLocalAct"},
    {"ORunAsMode", kInt, "type"},
    {"ORunAsMode", kText, "credu credp"},
    {"OAppPackageInfo", kText, "path cmd"},
    {"OAppPackageInfo", kBool, "allu"},
    {"OConfigPayload", kInt, "ID Type"},
    {"OConfigPayload", kObject, "ODefinition"},
    {"OCustomAction", kInt, "ID Type"},
    {"OCustomAction", kObject, "ODefinition"},
    {"ORunBatch.ODefinition", kOString, "_scPath _TrnPath _OutFile"},
    {"ORunBatch.ODefinition", kBool, "_Trn _TrnDir _DelAftTr _HideWnd _KillOnTO"},
    {"ORunBatch.ODefinition", kInt, "_TOSec"},
    {"OAppInstallPackage.ODefinition", kOString, "LocalFPath"},
    {"OAppInstallPackage.ODefinition", kBool, "RunFromSrc TransfPDir"},
    {"OAppInstallPackage.ODefinition", kInt, "Type"},
    {"OCustomControls.ODefinition", kOString, "Path ArgumentString"},
    {"OCustomControls.ODefinition", kBool, "IsConsole"},
    {"OCustomControls.ODefinition", kInt, "CCType"},
    {"OHandleReply", kObject, "noh"},
    {"OValueReply", kOString, "val"},
};

using KeyMap = std::map<std::string, int>;

KeyMap ExpectedKeysOf(const std::string& record) {
  KeyMap keys;
  for (const ExpectedKeys& row : kExpectedKeys) {
    if (record != row.record) continue;
    std::istringstream words(row.keys);
    for (std::string key; words >> key;) EXPECT_TRUE(keys.emplace(key, row.type).second) << record << " " << key;
  }
  return keys;
}

KeyMap TableKeys(KeyTable table) {
  KeyMap keys;
  for (const RecordKey& k : table) EXPECT_TRUE(keys.emplace(k.name, k.type).second) << k.name << " listed twice";
  return keys;
}

TEST(RecordKeys, EveryCatalogueTableMatchesItsDescription) {
  std::set<std::string> covered;
  for (const RecordClass& entry : RecordCatalogue()) {
    EXPECT_EQ(TableKeys(entry.keys()), ExpectedKeysOf(entry.name)) << entry.name;
    EXPECT_TRUE(covered.insert(entry.name).second) << entry.name << " catalogued twice";
  }
  for (const ExpectedKeys& row : kExpectedKeys) EXPECT_TRUE(covered.count(row.record)) << row.record << " has no class";
  EXPECT_EQ(FindRecordKeys("OMacShareCon").size(), 7u);
  EXPECT_TRUE(FindRecordKeys("OMacNoSuchRecord").empty());
}

// --- generated accessors ---------------------------------------------------------------------

// Distinct values per key, the same sequence on every run; texts lead with U+4E00, whose low byte is
// 0 and so must not pass for an OString layout.
struct Sampler {
  int n = 0;
  std::u16string Text(const char16_t* key) { return key; }
  std::int32_t Int32(const char16_t*) { return -1000 - ++n; }
  bool Bool(const char16_t*) { return true; }
  std::uint64_t U64(const char16_t*) { return 0x100000000ull + ++n; }
  std::uint64_t Time(const char16_t*) { return 0x200000000ull + ++n; }
  float F32(const char16_t*) { return 0.5f + ++n; }
  ODataObject Object(const char16_t*) {
    ODataObject bag;
    bag.AddLong("val", ++n);
    return bag;
  }
  OLongArray LongArray(const char16_t* key) { return OLongArray(Object(key)); }
  OMacMemoryInfo MemoryInfo(const char16_t* key) { return OMacMemoryInfo(Object(key)); }
  ODataObjectList List(const char16_t* key) {
    ODataObjectList list;
    list.AddTail(Object(key));
    list.AddTail(Object(key));
    return list;
  }
};

void ExpectSame(const OString& got, const std::u16string& want, const char* key) {
  EXPECT_EQ(got.GetWString(), want) << key;
}
void ExpectSame(const ODataObject& got, const ODataObject& want, const char* key) {
  EXPECT_EQ(got.GetInt32("val"), want.GetInt32("val")) << key;
}
void ExpectSame(const ODataObjectList& got, const ODataObjectList& want, const char* key) {
  ASSERT_EQ(got.GetCount(), want.GetCount()) << key;
  for (int p = 1; p <= got.GetCount(); ++p) ExpectSame(got.GetAt(p), want.GetAt(p), key);
}
template <typename T>
  requires std::is_arithmetic_v<T>
void ExpectSame(T got, T want, const char* key) {
  EXPECT_EQ(got, want) << key;
}

#define FILL_KEY(kind, key) r.Set##key(s.kind(u"\u4E00" #key));
#define CHECK_KEY(kind, key) ExpectSame(r.Get##key(), s.kind(u"\u4E00" #key), #key);
#define FILL_ROW(kind, ...) KES_RECORD_FOR_EACH(FILL_KEY, kind, __VA_ARGS__)
#define CHECK_ROW(kind, ...) KES_RECORD_FOR_EACH(CHECK_KEY, kind, __VA_ARGS__)
#define FILL_NAMED(kind, name, key) r.Set##name(s.kind(u"\u4E00" key));
#define CHECK_NAMED(kind, name, key) ExpectSame(r.Get##name(), s.kind(u"\u4E00" key), key);

template <typename R>
struct Fill;
#define RECORD_FILL(Class, KEYS)                                      \
  template <>                                                         \
  struct Fill<Class> {                                                \
    static void All(Class& r, Sampler& s) { KEYS(FILL_ROW) }          \
    static void Check(const Class& r, Sampler& s) { KEYS(CHECK_ROW) } \
  };
#define RECORD_FILL_NAMED(Class, KEYS)                                  \
  template <>                                                           \
  struct Fill<Class> {                                                  \
    static void All(Class& r, Sampler& s) { KEYS(FILL_NAMED) }          \
    static void Check(const Class& r, Sampler& s) { KEYS(CHECK_NAMED) } \
  };

RECORD_FILL(ONetworkObjectHandle, KES_ONETWORKOBJECTHANDLE_KEYS)
RECORD_FILL(OMacService, KES_OMACSERVICE_KEYS)
RECORD_FILL(OMacCPU, KES_OMACCPU_KEYS)
RECORD_FILL(OMacMemoryDevice, KES_OMACMEMORYDEVICE_KEYS)
RECORD_FILL(OMacMemoryArray, KES_OMACMEMORYARRAY_KEYS)
RECORD_FILL(OMacMemoryInfo, KES_OMACMEMORYINFO_KEYS)
RECORD_FILL(OMacBaseBoardInfo, KES_OMACBASEBOARDINFO_KEYS)
RECORD_FILL(OMacSystemSlot, KES_OMACSYSTEMSLOT_KEYS)
RECORD_FILL(OMacBoardConnector, KES_OMACBOARDCONNECTOR_KEYS)
RECORD_FILL(OMacBaseboardDevice, KES_OMACBASEBOARDDEVICE_KEYS)
RECORD_FILL(OMacBusDevice, KES_OMACBUSDEVICE_KEYS)
RECORD_FILL(OMacPnPDevice, KES_OMACPNPDEVICE_KEYS)
RECORD_FILL(OPrinter, KES_OPRINTER_KEYS)
RECORD_FILL(OMacDrive, KES_OMACDRIVE_KEYS)
RECORD_FILL(OEnvVariable, KES_OENVVARIABLE_KEYS)
RECORD_FILL(OSoftwareProduct, KES_OSOFTWAREPRODUCT_KEYS)
RECORD_FILL(OMacWUS_Update, KES_OMACWUS_UPDATE_KEYS)
RECORD_FILL(OMacWUS_History, KES_OMACWUS_HISTORY_KEYS)
RECORD_FILL(OMacWUS_Settings, KES_OMACWUS_SETTINGS_KEYS)
RECORD_FILL(OWinLoginEvent, KES_OWINLOGINEVENT_KEYS)
RECORD_FILL(ORCEvent, KES_ORCEVENT_KEYS)
RECORD_FILL(OWinStartupProgram, KES_OWINSTARTUPPROGRAM_KEYS)
RECORD_FILL(OSysNetAdapter, KES_OSYSNETADAPTER_KEYS)
RECORD_FILL(OSysNetConfig, KES_OSYSNETCONFIG_KEYS)
RECORD_FILL(OSysHardwareInfo, KES_OSYSHARDWAREINFO_KEYS)
RECORD_FILL(OMacShare, KES_OMACSHARE_KEYS)
RECORD_FILL(OMacShareCon, KES_OMACSHARECON_KEYS)
RECORD_FILL(OMacNetSession, KES_OMACNETSESSION_KEYS)
RECORD_FILL(OMacOpenedFile, KES_OMACOPENEDFILE_KEYS)
RECORD_FILL(ORegistryObject, KES_OREGISTRYOBJECT_KEYS)
RECORD_FILL(OFileSystemObject, KES_OFILESYSTEMOBJECT_KEYS)
RECORD_FILL(OFTReceiveInfo, KES_OFTRECEIVEINFO_KEYS)
RECORD_FILL(OAgentInstallInfo, KES_OAGENTINSTALLINFO_KEYS)
RECORD_FILL_NAMED(ORunAsMode, KES_ORUNASMODE_KEYS)
RECORD_FILL(OWAutoLoginInfo, KES_OWAUTOLOGININFO_KEYS)
RECORD_FILL(OOSInfoSnapshot, KES_OOSINFOSNAPSHOT_KEYS)
RECORD_FILL(OMacVideoOut, KES_OMACVIDEOOUT_KEYS)
RECORD_FILL(OMacAccountInfo, KES_OMACACCOUNTINFO_KEYS)
RECORD_FILL(OPowerActionSettings, KES_OPOWERACTIONSETTINGS_KEYS)
RECORD_FILL_NAMED(OAppPackageInfo, KES_OAPPPACKAGEINFO_KEYS)

// A record rebuilt from a bag carries the shipped agent version, whatever the bag held.
template <>
struct Fill<OKesAgentInfo> {
  static void All(OKesAgentInfo& r, Sampler& s) { KES_OKESAGENTINFO_KEYS(FILL_ROW) }
  static void Check(const OKesAgentInfo& rebuilt, Sampler& s) {
    EXPECT_EQ(rebuilt.GetvCurrent().GetWString(), OKesAgentInfo::kCurrentVersion);
    OKesAgentInfo r = rebuilt;
    r.SetvCurrent(u"\u4E00vCurrent");
    KES_OKESAGENTINFO_KEYS(CHECK_ROW)
  }
};

template <typename R>
class GeneratedRecord : public ::testing::Test {};

using GeneratedRecords =
    ::testing::Types<ONetworkObjectHandle, OMacService, OMacCPU, OMacMemoryDevice, OMacMemoryArray, OMacMemoryInfo,
                     OMacBaseBoardInfo, OMacSystemSlot, OMacBoardConnector, OMacBaseboardDevice, OMacBusDevice,
                     OMacPnPDevice, OPrinter, OMacDrive, OEnvVariable, OSoftwareProduct, OMacWUS_Update,
                     OMacWUS_History, OMacWUS_Settings, OWinLoginEvent, ORCEvent, OWinStartupProgram, OSysNetAdapter,
                     OSysNetConfig, OSysHardwareInfo, OMacShare, OKesAgentInfo, OWAutoLoginInfo, OOSInfoSnapshot,
                     OMacVideoOut, OMacAccountInfo, OPowerActionSettings, ORunAsMode, OAppPackageInfo, OMacShareCon,
                     OMacNetSession, OMacOpenedFile, ORegistryObject, OFileSystemObject, OFTReceiveInfo,
                     OAgentInstallInfo>;
TYPED_TEST_SUITE(GeneratedRecord, GeneratedRecords);

// Setters write one record per key with the table's type; the bag crosses the wire and reads back
// through the getters of a second view.
TYPED_TEST(GeneratedRecord, SettersWriteTheTableTypesAndSurviveTheWire) {
  ODataObject bag;
  TypeParam view(bag);
  Sampler fill;
  Fill<TypeParam>::All(view, fill);
  for (const RecordKey& key : TypeParam::Keys()) {
    EXPECT_EQ(bag.CountProperty(key.name), 1) << key.name;
    EXPECT_EQ(bag.GetPropertyType(key.name), key.type) << key.name;
  }

  ODataObject received;
  ASSERT_TRUE(received.Deserialize(bag.Serialize().Clone()));
  const TypeParam back(received);
  Sampler check;
  Fill<TypeParam>::Check(back, check);
}

TYPED_TEST(GeneratedRecord, ViewsShareTheBody) {
  ODataObject bag;
  TypeParam view(bag);
  view.SetInt32("probe", 7);
  EXPECT_EQ(bag.GetInt32("probe"), 7);
  bag.SetInt32("probe", 8);
  EXPECT_EQ(view.GetInt32("probe"), 8);
  const TypeParam copy(view);
  EXPECT_EQ(copy.GetRefId(), bag.GetRefId());
  const TypeParam clone(view.Clone());
  EXPECT_NE(clone.GetRefId(), bag.GetRefId());
}

}  // namespace

// Each kind of text record read back as an OString and as UTF-16 text: the two readings agree, wide
// records are read as UTF-16 whatever their first unit, and both stop at the first zero character.
TEST(RecordKeys, TextsReadTheSameAsOStringAndAsUtf16) {
  ODataObject bag;
  bag.SetStringW("wide", u"Ölmühle");
  bag.SetStringW("first256", u"\u0100\u4E00x");
  bag.SetStringW("empty", u"");
  bag.SetOString("ostringW", OString(u"Programme"));
  bag.SetOString("ostringA", OString(std::string("narrow")));
  const char16_t zeroInside[] = {u'a', u'b', 0, u'c'};
  bag.SetProperty("zeroInside", zeroInside, sizeof zeroInside, 0, DT_STRINGW);
  const struct {
    const char* key;
    const char16_t* text;
  } cases[] = {{"wide", u"Ölmühle"},      {"first256", u"\u0100\u4E00x"}, {"empty", u""},
               {"ostringW", u"Programme"}, {"ostringA", u"narrow"},          {"zeroInside", u"ab"},
               {"absent", u""}};
  for (const auto& c : cases) {
    EXPECT_EQ(ReadTextW(bag, c.key), std::u16string(c.text)) << c.key;
    EXPECT_EQ(ReadText(bag, c.key).GetWString(), std::u16string(c.text)) << c.key;
  }
}
