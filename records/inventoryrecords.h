// Inventory records: one class per kind of inventory data that KesBase and the agent fill, the
// inventory stores copy key by key into their columns, and the console reads. Key names are the
// column names, so they are matched exactly. Records share bodies like the bags they are.
#pragma once

#include <string>
#include <vector>

#include "records/recordkeys.h"

namespace Services::KCoS::Operator {

// Base of the inventory records; a plain bag.
class OInventoryData : public CoreObjects::ODataObject {
 public:
  OInventoryData() = default;
  OInventoryData(CoreObjects::ODataObject bag) : ODataObject(std::move(bag)) {}
};

// One Windows service or driver. "Depends" is a nested bag holding one "depends" text per service it
// depends on, in order; the stores keep it as opaque hex.
#define KES_OMACSERVICE_KEYS(X)                                                                       \
  X(Text, Name, DisplayName, Description, binProdName, binDesc, binProdVrs, binFileVrs, binCoName,   \
    StartLoginName, StartLoginPwd, BinPathName)                                                      \
  X(Object, Depends)                                                                                  \
  X(Int32, SrvType, Status, Startup, ErrCtrl, TagID)
class OMacService : public OInventoryData {
  KES_RECORD(OMacService, OInventoryData, KES_OMACSERVICE_KEYS)

  // The "depends" texts of "Depends" in order; setting an empty list still writes the empty bag.
  std::vector<std::u16string> GetDependsNames() const;
  void SetDependsNames(const std::vector<std::u16string>& names);
};

// One processor.
#define KES_OMACCPU_KEYS(X)                                \
  X(Text, Name, Description, Manuf, ProcID, DevID, SocketDes) \
  X(Int32, AdrWidthBit, DataWidthBit, ClockSpeed, CoresCount, LogCoresCount, Rev, ExtClock, L1SizeKB, L2SizeKB)
class OMacCPU : public OInventoryData {
  KES_RECORD(OMacCPU, OInventoryData, KES_OMACCPU_KEYS)
};

// One memory module.
#define KES_OMACMEMORYDEVICE_KEYS(X)            \
  X(Text, Tag, Locator, BankLabel, Manuf)       \
  X(Int32, WidthBits, FormFactor, MemoryType, SpeedMHz) \
  X(U64, CapaKB)
class OMacMemoryDevice : public OInventoryData {
  KES_RECORD(OMacMemoryDevice, OInventoryData, KES_OMACMEMORYDEVICE_KEYS)
};

// One physical memory array with its modules ("MemDevs", OMacMemoryDevice records).
#define KES_OMACMEMORYARRAY_KEYS(X)        \
  X(Text, Tag)                             \
  X(Int32, SlotCount, UseType, Location)   \
  X(U64, MaxCapKB)                         \
  X(List, MemDevs)
class OMacMemoryArray : public OInventoryData {
  KES_RECORD(OMacMemoryArray, OInventoryData, KES_OMACMEMORYARRAY_KEYS)
};

// Memory summary of a computer, in KB, with its arrays ("MemArrays", OMacMemoryArray records).
#define KES_OMACMEMORYINFO_KEYS(X)                     \
  X(U64, OSPhysKB, AvailPhysKB, TotalPFKB, AvailPFKB)  \
  X(List, MemArrays)
class OMacMemoryInfo : public OInventoryData {
  KES_RECORD(OMacMemoryInfo, OInventoryData, KES_OMACMEMORYINFO_KEYS)

  // Slots over all arrays.
  std::int64_t GetTotalSlotCount() const;
  // Slots less modules over all arrays; negative when arrays report more modules than slots.
  std::int64_t GetFreeSlotCount() const;
};

// One on-board device of a main board.
#define KES_OMACBASEBOARDDEVICE_KEYS(X) \
  X(Text, Name)                         \
  X(Int32, DevType)                     \
  X(Bool, Enabled)
class OMacBaseboardDevice : public OInventoryData {
  KES_RECORD(OMacBaseboardDevice, OInventoryData, KES_OMACBASEBOARDDEVICE_KEYS)
};

// One system slot; "ConTypes" is a nested long array of connector type codes.
#define KES_OMACSYSTEMSLOT_KEYS(X) \
  X(Text, Tag)                     \
  X(LongArray, ConTypes)           \
  X(Int32, CurUsage, MaxDataWd)    \
  X(Bool, PwrMgmtOn)
class OMacSystemSlot : public OInventoryData {
  KES_RECORD(OMacSystemSlot, OInventoryData, KES_OMACSYSTEMSLOT_KEYS)
};

// One port connector of a main board; "ConTypes" as for slots.
#define KES_OMACBOARDCONNECTOR_KEYS(X) \
  X(Text, RefDsgtr)                    \
  X(LongArray, ConTypes)               \
  X(Int32, PortType)
class OMacBoardConnector : public OInventoryData {
  KES_RECORD(OMacBoardConnector, OInventoryData, KES_OMACBOARDCONNECTOR_KEYS)
};

// Main board of a computer with its on-board devices ("BoardDev", OMacBaseboardDevice records).
#define KES_OMACBASEBOARDINFO_KEYS(X) \
  X(Text, Product, Manuf)             \
  X(List, BoardDev)
class OMacBaseBoardInfo : public OInventoryData {
  KES_RECORD(OMacBaseBoardInfo, OInventoryData, KES_OMACBASEBOARDINFO_KEYS)
};

// One device on a bus.
#define KES_OMACBUSDEVICE_KEYS(X)                  \
  X(Text, BusDevID, DevName, DevClass, DevManu)   \
  X(Int32, BusType)
class OMacBusDevice : public OInventoryData {
  KES_RECORD(OMacBusDevice, OInventoryData, KES_OMACBUSDEVICE_KEYS)
};

// One Plug-and-Play device.
#define KES_OMACPNPDEVICE_KEYS(X)                                                          \
  X(Text, Name, Manuf, DevID, ClassGUID, Class, ClassCpt, DrvProv, DrvVers, Stat, SrvName) \
  X(Int32, StatCode, NodeFlags)                                                            \
  X(Time, DrvDate)
class OMacPnPDevice : public OInventoryData {
  KES_RECORD(OMacPnPDevice, OInventoryData, KES_OMACPNPDEVICE_KEYS)
};

// One printer.
#define KES_OPRINTER_KEYS(X)                                                             \
  X(Text, Name, Comments, Location, Model, Manuf, Status, SrvName, ShareName, ownerUser) \
  X(Int32, QryStatus, DocCount)                                                          \
  X(Bool, Shared, PerMac, OffLine, Paused, IsFax, IsLocal, IsDefault)                    \
  X(Time, StartT, UntilT)
class OPrinter : public OInventoryData {
  KES_RECORD(OPrinter, OInventoryData, KES_OPRINTER_KEYS)
};

// One drive or drive mapping.
#define KES_OMACDRIVE_KEYS(X)                                                                          \
  X(Text, DevName, FSystem, SerNum, VolName, Description, ShareName, ownerUser, ProvStr, ModelID, BusID, \
    SubstStr)                                                                                          \
  X(Int32, dtType, dtTypeEx)                                                                           \
  X(U64, lCapMB, lFreeCapMB, lUserCapMB)                                                               \
  X(Bool, QuotaOn, Shared, Persist, IsDisc, IsSubst)
class OMacDrive : public OInventoryData {
  KES_RECORD(OMacDrive, OInventoryData, KES_OMACDRIVE_KEYS)
};

// One environment variable; "ownerUser" names the user of a user variable.
#define KES_OENVVARIABLE_KEYS(X) \
  X(Text, Name, Value, ownerUser) \
  X(Bool, IsSystemVar)
class OEnvVariable : public OInventoryData {
  KES_RECORD(OEnvVariable, OInventoryData, KES_OENVVARIABLE_KEYS)
};

// One installed program.
#define KES_OSOFTWAREPRODUCT_KEYS(X)                                                                \
  X(Text, Name, Version, Publisher, ProductCode, ProductKey, ProductID, ParentProductName, LanguageCode, \
    HelpURL, HelpTel, InstallPath, InstallSource, InfoAbout, RegCo, RegOwn, UninstCmd, QUninstCmd, iesf) \
  X(Bool, SystemComponent, tsa)                                                                     \
  X(Time, InstalledOn)                                                                              \
  X(F32, EstimatedSize)
class OSoftwareProduct : public OInventoryData {
  KES_RECORD(OSoftwareProduct, OInventoryData, KES_OSOFTWAREPRODUCT_KEYS)
};

// One Windows update that a computer can install.
#define KES_OMACWUS_UPDATE_KEYS(X)                                      \
  X(Text, Prod, Title, Class, Sever, ID, Description)                  \
  X(Int32, Type, RevNum, deployAct, Impact, Reboot)                    \
  X(Bool, UsrInput, IsInst, IsDown, IsHidden, IsMand, IsDel, IsBeta)   \
  X(U64, MinSize)                                                      \
  X(Time, tsPubhd, DeadLine)
class OMacWUS_Update : public OInventoryData {
  KES_RECORD(OMacWUS_Update, OInventoryData, KES_OMACWUS_UPDATE_KEYS)
};

// One entry of the Windows Update history.
#define KES_OMACWUS_HISTORY_KEYS(X)                 \
  X(Text, Title, Description, SptURL, CltAppID)    \
  X(Int32, SrvSel, Oper, OCode, RCode, UCode)       \
  X(Time, Date)
class OMacWUS_History : public OInventoryData {
  KES_RECORD(OMacWUS_History, OInventoryData, KES_OMACWUS_HISTORY_KEYS)
};

// Windows Update settings of a computer.
#define KES_OMACWUS_SETTINGS_KEYS(X)             \
  X(Bool, SrvON, ReadO, ReqGPO, RebootReq)       \
  X(Int32, startMode, InstallDay, InstallTime)   \
  X(Time, LastCheck, LastInst, NextDetect)
class OMacWUS_Settings : public OInventoryData {
  KES_RECORD(OMacWUS_Settings, OInventoryData, KES_OMACWUS_SETTINGS_KEYS)
};

// One Windows logon event.
#define KES_OWINLOGINEVENT_KEYS(X)                                          \
  X(Text, Computer, ComputerDomain, UserName, UserDomain, RDP_ClientMacID) \
  X(Int32, SessionID)                                                      \
  X(Bool, IsRDPSess)                                                       \
  X(Time, TimeStart, TimeEnd)
class OWinLoginEvent : public OInventoryData {
  KES_RECORD(OWinLoginEvent, OInventoryData, KES_OWINLOGINEVENT_KEYS)
};

// One remote-control session event.
#define KES_ORCEVENT_KEYS(X)                       \
  X(Text, consUser, adminUser, adminMac, XtPtIn)  \
  X(Int32, SessionID)                             \
  X(Bool, IsStealth, IsNfyPnd)                    \
  X(Time, startTime, endTime)
class ORCEvent : public OInventoryData {
  KES_RECORD(ORCEvent, OInventoryData, KES_ORCEVENT_KEYS)
};

// One startup program. The program's kind travels as "Type" (0 registry, 1 startup group); the
// store keeps it in its column "WinType", so rows read back carry "WinType" instead.
#define KES_OWINSTARTUPPROGRAM_KEYS(X)                                                    \
  X(Text, Name, BinPath, Args, fiProduct, fiDesc, fiPVers, fiFVers, fiCoName, Path, Owner) \
  X(Int32, Type, Flags)                                                                   \
  X(Bool, RunOnce, MacSide, Disabled)
class OWinStartupProgram : public CoreObjects::ODataObject {
  KES_RECORD(OWinStartupProgram, ODataObject, KES_OWINSTARTUPPROGRAM_KEYS)
};

// One network adapter.
#define KES_OSYSNETADAPTER_KEYS(X)                                                                    \
  X(Text, ConName, ConGUID, AdpName, AdpDesc, AdpMfg, MacAdr, DHCPServer, DHCPdomain, DHCPNameSrv,   \
    DHCPIpAdr, DHCPwinsIPAdr, DHCPIPSubnMask, DHCPDefGw, IPAdr, IPSubMsk, DefGw, WINSIPAdr, NameServer) \
  X(Int32, AdpFlags, OperStatus, IfType, NBoverWINS)                                                 \
  X(Bool, IsEnabled, IsShowIcon, IsDHCPOn, DNSResOn, DNS_RegCon, DNS_UseDNSsfx)                      \
  X(Time, DHCP_LeaseOn, DHCP_LeaseOff)
class OSysNetAdapter : public OInventoryData {
  KES_RECORD(OSysNetAdapter, OInventoryData, KES_OSYSNETADAPTER_KEYS)
};

// Network configuration of a computer with its adapters ("NetAdapters", OSysNetAdapter records,
// which the configuration store does not keep).
#define KES_OSYSNETCONFIG_KEYS(X)                                       \
  X(Text, sysName, primDNSsuf, LanGroup, DNS_Name, DNS_Domain, ScopeID) \
  X(Bool, standAlone, LMHOSTSOn, DNSResOn)                              \
  X(List, NetAdapters)
class OSysNetConfig : public OInventoryData {
  KES_RECORD(OSysNetConfig, OInventoryData, KES_OSYSNETCONFIG_KEYS)
};

// One share.
#define KES_OMACSHARE_KEYS(X)                      \
  X(Text, Name, Comment, Path)                     \
  X(Int32, TFlags, Type, MaxUse, CurrUse, SLSec)   \
  X(Bool, IsSpecl)
class OMacShare : public OInventoryData {
  KES_RECORD(OMacShare, OInventoryData, KES_OMACSHARE_KEYS)

  // "TFlags", "Type" (the low byte) and "IsSpecl" (high byte exactly 0x80) from one flags value.
  void SetShareTypeFlags(std::uint32_t flags);
  // "Type", "IsSpecl" and "TFlags" (type, with 0x80000000 when special).
  void SetShareType(std::int32_t type, bool special);
};

// One connection to a share or computer.
#define KES_OMACSHARECON_KEYS(X) \
  X(Text, scNetname, scUsername)  \
  X(Int32, scId, scNum_opens, scNum_users, scTime_secs, scType)
class OMacShareCon : public OInventoryData {
  KES_RECORD(OMacShareCon, OInventoryData, KES_OMACSHARECON_KEYS)
};

// One network session of a client; "nsIsEncrpt" and "nsIsGuest" are the session's user-flag bits 2 and 1.
#define KES_OMACNETSESSION_KEYS(X)                       \
  X(Text, nsCltName, nsUsrName, nsCltTrpt, nsCltType)    \
  X(Int32, nsFileOpens, nsSessIdle_time, nsSessTime)     \
  X(Bool, nsIsEncrpt, nsIsGuest)
class OMacNetSession : public OInventoryData {
  KES_RECORD(OMacNetSession, OInventoryData, KES_OMACNETSESSION_KEYS)
};

// One file or other resource opened over the network; "ofntfType" 0 folder, 1 file, 2 other.
#define KES_OMACOPENEDFILE_KEYS(X)  \
  X(Text, ofFilePath, ofUser)       \
  X(Int32, ofId, ofNumLocks, ofPerms, ofntfType)
class OMacOpenedFile : public OInventoryData {
  KES_RECORD(OMacOpenedFile, OInventoryData, KES_OMACOPENEDFILE_KEYS)
};

// One registry subkey ("IsVal" false) or value with its type and data as text. "Path" stays with the
// record on this side: its serialised form carries "Path" empty, and the record itself keeps it.
#define KES_OREGISTRYOBJECT_KEYS(X) \
  X(Text, Name, DataStr, Path)      \
  X(Bool, IsVal)                    \
  X(Int32, Type)
class ORegistryObject : public CoreObjects::ODataObject {
  KES_RECORD(ORegistryObject, ODataObject, KES_OREGISTRYOBJECT_KEYS)
  CoreObjects::OMemObject Serialize() const override;
};

// One folder entry. Attributes, dates and size are present only when the entry's facts could be read;
// "ObjPath" is serialised empty like a registry record's "Path".
#define KES_OFILESYSTEMOBJECT_KEYS(X)            \
  X(Text, Name, FileVers, ProdVers, Owner, ObjPath) \
  X(Bool, IsDir)                                 \
  X(Int32, Atr)                                  \
  X(Time, DateC, DateM, DateA)                   \
  X(U64, Size)
class OFileSystemObject : public CoreObjects::ODataObject {
  KES_RECORD(OFileSystemObject, ODataObject, KES_OFILESYSTEMOBJECT_KEYS)
  CoreObjects::OMemObject Serialize() const override;
};

// What a file transfer finds at its path: a folder's entry names ("DirObjs", a text list) or a file's
// times and size.
#define KES_OFTRECEIVEINFO_KEYS(X) \
  X(Bool, IsDir)                   \
  X(List, DirObjs)                 \
  X(Time, tCT, tAT, tWT)           \
  X(U64, Size)
class OFTReceiveInfo : public CoreObjects::ODataObject {
  KES_RECORD(OFTReceiveInfo, ODataObject, KES_OFTRECEIVEINFO_KEYS)
};

// How the agent is installed on a computer.
#define KES_OAGENTINSTALLINFO_KEYS(X)       \
  X(Text, SysRoot, ProgFiles, AgtVers)      \
  X(Int32, gapPType, aiOSVma, aiOSVmi)      \
  X(Bool, Is64OS, FWOn)
class OAgentInstallInfo : public OInventoryData {
  KES_RECORD(OAgentInstallInfo, OInventoryData, KES_OAGENTINSTALLINFO_KEYS)
};

// State of the agent on a computer. "vCurrent" is the agent version this build ships; every new
// record and every record rebuilt from a bag carries it, so the console always compares with it.
#define KES_OKESAGENTINFO_KEYS(X)                 \
  X(Text, version, cptInf, cptImpInf, vCurrent)   \
  X(Bool, IsInst, cptAct, NeedsUpt)
class OKesAgentInfo : public OInventoryData {
 public:
  static constexpr const char16_t* kCurrentVersion = u"8.05.04";
  OKesAgentInfo();
  OKesAgentInfo(CoreObjects::ODataObject bag);
  KES_RECORD_MEMBERS(KES_OKESAGENTINFO_KEYS)
};

// Automatic-logon settings of a computer.
#define KES_OWAUTOLOGININFO_KEYS(X)  \
  X(Text, AutoLoginUser, AutoLoginPwd) \
  X(Bool, AutoLogin, ForceAutoLogin, NoNextAutoLogonOn)
class OWAutoLoginInfo : public OInventoryData {
  KES_RECORD(OWAutoLoginInfo, OInventoryData, KES_OWAUTOLOGININFO_KEYS)
};

// Operating system and platform of a computer.
#define KES_OOSINFOSNAPSHOT_KEYS(X)                                                                     \
  X(Text, Caption, OtherDesc, BuildType, ServicePack, Manufacturer, Hostname, Description, LastBootState, \
    RegUser, RegCo, IEVersion, OSProdID, OSProdKey, sysSN, sysUUID, BiosCaption, BiosManufacturer,      \
    BiosVersion, BiosSMBVersion, Domain, SupportContact, vmPlatform, vmHost, vmHostFQDN,    \
    ivpVersion, ivpNetAdr, sysModelName, sysVendorName, sysSKUNumber)                                   \
  X(Int32, MajorVersion, MinorVersion, BuildNumber, Architecture, LangCode, ProdTypeMask, ProdSuiteMask, \
    LastWakeType, IsFWon, ivpState, ChassiType, DomainRole)                                                         \
  X(Bool, vmOn)                                                                                         \
  X(Time, InstalledOn, LastBootTime, LocalDateTime, BiosReleaseDate)
class OOSInfoSnapshot : public OInventoryData {
  KES_RECORD(OOSInfoSnapshot, OInventoryData, KES_OOSINFOSNAPSHOT_KEYS)
};

// One video output with its monitor.
#define KES_OMACVIDEOOUT_KEYS(X)                                                                        \
  X(Text, DevName, DispDevName, Manuf, ChipType, DacType, Res, Freq, ColorRes, VideoMem, BiosInfo,     \
    DrvProv, DrvVers, DrvDate, MonName, MonManuf, MonSerNm, MonPhysSz, MonDrvProv, MonDrvVers, MonDvDate, \
    AdpRegID, AdpRegDrvID, MonRegID)                                                                   \
  X(Int32, rect_l, rect_t, rect_r, rect_b, MonBuildYear)                                               \
  X(Bool, IsPrim, MonIsDig)
class OMacVideoOut : public OInventoryData {
  KES_RECORD(OMacVideoOut, OInventoryData, KES_OMACVIDEOOUT_KEYS)
};

// Reply of the hardware snapshot: lists of OMacCPU, OMacVideoOut, OMacDrive and OSysNetAdapter
// records and one OMacMemoryInfo.
#define KES_RECORD_TYPE_MemoryInfo CoreObjects::DT_OBJECT
#define KES_RECORD_ACCESS_MemoryInfo(Name, key)                                   \
  OMacMemoryInfo Get##Name() const { return OMacMemoryInfo(GetObject(key)); }    \
  void Set##Name(const OMacMemoryInfo& value) { SetObject(key, value); }
#define KES_OSYSHARDWAREINFO_KEYS(X)             \
  X(List, CPUs, VideoInf, Drives, NetAdapters)   \
  X(MemoryInfo, memInf)
class OSysHardwareInfo : public OInventoryData {
  KES_RECORD(OSysHardwareInfo, OInventoryData, KES_OSYSHARDWAREINFO_KEYS)
};

// Account of a computer in the directory.
#define KES_OMACACCOUNTINFO_KEYS(X)                           \
  X(Text, SamActName, SamActNameUNC, RDNname, Description, Loc) \
  X(U64, ADCreatedtime, ADModifiedtime)                        \
  X(Int32, actFlags, actDisabled, pwd_age, pwd_expired)
class OMacAccountInfo : public OInventoryData {
  KES_RECORD(OMacAccountInfo, OInventoryData, KES_OMACACCOUNTINFO_KEYS)
};

// Windows session state of a computer as KesBase fills it: the console session (-1 when none is
// attached) and its user, and how many sessions there are and how many of them are active.
#define KES_OWINSESSIONSTATE_KEYS(X)                 \
  X(Int32, ConsoleID, SessionCount, ActiveCount)     \
  X(Text, ConsoleUser)
class OWinSessionState : public OInventoryData {
  KES_RECORD(OWinSessionState, OInventoryData, KES_OWINSESSIONSTATE_KEYS)
};

// A power action to run, or the one scheduled on a computer.
#define KES_OPOWERACTIONSETTINGS_KEYS(X) \
  X(Int32, ActType, TimeO)               \
  X(Time, Schl)                          \
  X(Bool, Reboot, CanAbort, FORCE)       \
  X(Text, MsgTxt)
class OPowerActionSettings : public CoreObjects::ODataObject {
  KES_RECORD(OPowerActionSettings, ODataObject, KES_OPOWERACTIONSETTINGS_KEYS)
};

// Keys of one element of the logged-in users list (read as a user handle).
#define KES_LOGGEDINUSER_KEYS(X)                  \
  X(Text, sessName, sessCltName, sessCltNetAdr)   \
  X(Int32, sessID, sessState)                     \
  X(Bool, IsLocalAct)
struct LoggedInUserKeys {
  KES_RECORD_KEY_TABLE(KES_LOGGEDINUSER_KEYS)
};

}  // namespace Services::KCoS::Operator
