# Inventory schema: the inventory service's forty-nine tables and the row-id counters of the tables
# whose rows carry an ID. One statement ends at a line ending in ";"; lines starting with "#" are skipped.
# Foreign keys are kept by the service and the stores, not by the database: a store removes a
# machine's rows and its shared catalogue rows in the order its category needs.
# InventoryUpdateTimestamps holds one row per machine, user and type, so it has no primary key.
CREATE TABLE NetworkObjects (
  ID INT NOT NULL PRIMARY KEY,
  Type INT,
  BindString NVARCHAR(MAX),
  DisplayName NVARCHAR(MAX),
  NetObjExtraData VARBINARY(MAX)
);
CREATE TABLE NetworkObjUsers (
  ID INT NOT NULL PRIMARY KEY,
  MachineID INT,
  UserID INT
);
CREATE TABLE BoardBusDevices (
  BusDevID NVARCHAR(MAX),
  BusType INT,
  DevName NVARCHAR(MAX),
  DevClass NVARCHAR(MAX),
  DevManu NVARCHAR(MAX),
  SystemID INT
);
CREATE TABLE BoardConnectors (
  SystemID INT,
  RefDsgtr NVARCHAR(MAX),
  ConTypes NVARCHAR(MAX),
  PortType INT
);
CREATE TABLE BoardSlots (
  SystemID INT,
  Tag NVARCHAR(MAX),
  CurUsage INT,
  MaxDataWd INT,
  PwrMgmtOn BIT,
  ConTypes NVARCHAR(MAX)
);
CREATE TABLE KocRC_AuditEvents (
  SystemID INT,
  consUser NVARCHAR(MAX),
  adminUser NVARCHAR(MAX),
  adminMac NVARCHAR(MAX),
  startTime DECIMAL(20,0),
  endTime DECIMAL(20,0),
  SessionID INT,
  IsStealth BIT,
  XtPtln NVARCHAR(MAX)
);
CREATE TABLE KestravaAgents (
  SystemId INT,
  IsInst BIT,
  version NVARCHAR(MAX),
  cptAct BIT,
  cptInf NVARCHAR(MAX),
  cptImpInf NVARCHAR(MAX)
);
CREATE TABLE LoggedInUsers (
  SystemId INT,
  UserId INT,
  IsLocalAct BIT,
  sessID INT,
  sessName NVARCHAR(MAX),
  sessState INT,
  sessCltName NVARCHAR(MAX),
  sessCltNetAdr NVARCHAR(MAX)
);
CREATE TABLE NetworkAdapters (
  SystemID INT,
  ConName NVARCHAR(MAX),
  ConGUID NVARCHAR(MAX),
  IsEnabled BIT,
  IsShowIcon BIT,
  AdpFlags INT,
  OperStatus INT,
  IfType INT,
  AdpName NVARCHAR(MAX),
  AdpDesc NVARCHAR(MAX),
  AdpMfg NVARCHAR(MAX),
  MacAdr NVARCHAR(MAX),
  IsDHCPOn BIT,
  DHCPServer NVARCHAR(MAX),
  DHCPdomain NVARCHAR(MAX),
  DHCPNameSrv NVARCHAR(MAX),
  DHCPIpAdr NVARCHAR(MAX),
  DHCPwinsIPAdr NVARCHAR(MAX),
  DHCPIPSubnMask NVARCHAR(MAX),
  DHCPDefGw NVARCHAR(MAX),
  DHCP_LeaseOn DECIMAL(20,0),
  DHCP_LeaseOff DECIMAL(20,0),
  IPAdr NVARCHAR(MAX),
  IPSubMsk NVARCHAR(MAX),
  DefGw NVARCHAR(MAX),
  WINSIPAdr NVARCHAR(MAX),
  NBoverWINS INT,
  NameServer NVARCHAR(MAX),
  DNSResOn BIT,
  DNS_RegCon BIT,
  DNS_UseDNSsfx BIT
);
CREATE TABLE NetworkConfigs (
  SystemID INT,
  sysName NVARCHAR(MAX),
  primDNSsuf NVARCHAR(MAX),
  standAlone BIT,
  LanGroup NVARCHAR(MAX),
  DNS_Name NVARCHAR(MAX),
  DNS_Domain NVARCHAR(MAX),
  ScopeID NVARCHAR(MAX),
  LMHOSTSOn BIT,
  DNSResOn BIT
);
CREATE TABLE PnPDevices (
  Name NVARCHAR(MAX),
  Manuf NVARCHAR(MAX),
  DevID NVARCHAR(MAX),
  ClassGUID NVARCHAR(MAX),
  Class NVARCHAR(MAX),
  ClassCpt NVARCHAR(MAX),
  DrvProv NVARCHAR(MAX),
  DrvVers NVARCHAR(MAX),
  Stat NVARCHAR(MAX),
  SrvName NVARCHAR(MAX),
  DrvDate BIGINT,
  StatCode INT,
  NodeFlags INT,
  SystemID INT
);
CREATE TABLE SystemDrives (
  SystemID INT,
  DevName NVARCHAR(MAX),
  FSystem NVARCHAR(MAX),
  SerNum NVARCHAR(MAX),
  VolName NVARCHAR(MAX),
  Description NVARCHAR(MAX),
  ShareName NVARCHAR(MAX),
  ownerUser NVARCHAR(MAX),
  provStr NVARCHAR(MAX),
  ModelID NVARCHAR(MAX),
  BusID NVARCHAR(MAX),
  dtType INT,
  dtTypeEx INT,
  lCapMB DECIMAL(20,0),
  lFreeCapMB DECIMAL(20,0),
  lUserCapMB DECIMAL(20,0),
  QuotaOn BIT,
  Shared BIT,
  Persist BIT,
  IsDisc BIT,
  IsSubst BIT,
  SubstStr NVARCHAR(MAX)
);
CREATE TABLE SystemEnvVars (
  Name NVARCHAR(MAX),
  Value NVARCHAR(MAX),
  NetObjID INT
);
CREATE TABLE VideoOutputs (
  SystemID INT,
  DevName NVARCHAR(MAX),
  DispDevName NVARCHAR(MAX),
  IsPrim BIT,
  Manuf NVARCHAR(MAX),
  ChipType NVARCHAR(MAX),
  DacType NVARCHAR(MAX),
  Res NVARCHAR(MAX),
  Freq NVARCHAR(MAX),
  ColorRes NVARCHAR(MAX),
  VideoMem NVARCHAR(MAX),
  BiosInfo NVARCHAR(MAX),
  DrvProv NVARCHAR(MAX),
  DrvVers NVARCHAR(MAX),
  DrvDate NVARCHAR(MAX),
  rect_l INT,
  rect_t INT,
  rect_r INT,
  rect_b INT,
  MonName NVARCHAR(MAX),
  MonManuf NVARCHAR(MAX),
  MonSerNm NVARCHAR(MAX),
  MonBuildYear INT,
  MonIsDig BIT,
  MonPhysSz NVARCHAR(MAX),
  MonDrvProv NVARCHAR(MAX),
  MonDrvVers NVARCHAR(MAX),
  MonDvDate NVARCHAR(MAX),
  AdpRegID NVARCHAR(MAX),
  AdpRegDrvID NVARCHAR(MAX),
  MonRegID NVARCHAR(MAX)
);
CREATE TABLE WinLoginEvents (
  SystemID INT,
  Computer NVARCHAR(MAX),
  ComputerDomain NVARCHAR(MAX),
  UserName NVARCHAR(MAX),
  UserDomain NVARCHAR(MAX),
  TimeStart DECIMAL(20,0),
  TimeEnd DECIMAL(20,0),
  SessionID INT,
  IsRDPSess BIT,
  RDP_ClientMacID NVARCHAR(MAX)
);
CREATE TABLE WUSSettings (
  SystemID INT,
  SrvON BIT,
  ReadO BIT,
  ReqGPO BIT,
  startMode INT,
  InstallDay INT,
  InstallTime INT,
  RebootReq BIT,
  LastCheck DECIMAL(20,0),
  LastInst DECIMAL(20,0),
  NextDetect DECIMAL(20,0)
);
CREATE TABLE SysFolderShares (
  SystemID INT,
  Name NVARCHAR(MAX),
  TFlags INT,
  Type INT,
  IsSpecl BIT,
  Comment NVARCHAR(MAX),
  MaxUse INT,
  CurrUse INT,
  Path NVARCHAR(MAX),
  SLSec INT
);
CREATE TABLE WinAutoLogins (
  SystemID INT,
  AutoLogin BIT,
  ForceAutoLogin BIT,
  NoNextAutoLogonOn BIT,
  AutoLoginUser NVARCHAR(MAX)
);
CREATE TABLE CentralProcessingUnits (
  ID INT NOT NULL PRIMARY KEY,
  Name NVARCHAR(MAX),
  Description NVARCHAR(MAX),
  Manuf NVARCHAR(MAX),
  ProcID NVARCHAR(MAX),
  AdrWidthBit INT,
  DataWidthBit INT,
  ClockSpeed INT,
  CoresCount INT,
  LogCoresCount INT,
  Rev INT,
  ExtClock INT,
  L1SizeKB INT,
  L2SizeKB INT
);
CREATE TABLE NetObjToCPU (
  NetObjID INT,
  CPUID INT,
  DevID NVARCHAR(MAX),
  SocketDes NVARCHAR(MAX)
);
CREATE TABLE CompSystemMakes (
  ID INT NOT NULL PRIMARY KEY,
  sysModelName NVARCHAR(MAX),
  sysVendorName NVARCHAR(MAX),
  sysSKUNumber NVARCHAR(MAX),
  ChassiType INT,
  ExtraData VARBINARY(MAX)
);
CREATE TABLE OperatingSystems (
  ID INT NOT NULL PRIMARY KEY,
  Caption NVARCHAR(MAX),
  OtherDesc NVARCHAR(MAX),
  MajorVersion INT,
  MinorVersion INT,
  BuildNumber INT,
  BuildType NVARCHAR(MAX),
  Architecture INT,
  ServicePack NVARCHAR(MAX),
  LangCode INT,
  Manufacturer NVARCHAR(MAX),
  ProdTypeMask INT,
  ProdSuiteMask INT,
  ExtraData VARBINARY(MAX)
);
CREATE TABLE NetObjToSysInfo (
  NetObjID INT,
  OSID INT,
  SysMakeID INT,
  Hostname NVARCHAR(MAX),
  Description NVARCHAR(MAX),
  InstalledOn DECIMAL(20,0),
  LastBootTime DECIMAL(20,0),
  LocalDateTime DECIMAL(20,0),
  LastWakeType INT,
  LastBootState NVARCHAR(MAX),
  IsFWon INT,
  RegUser NVARCHAR(MAX),
  RegCo NVARCHAR(MAX),
  IEVersion NVARCHAR(MAX),
  OSProdID NVARCHAR(MAX),
  OSProdKey NVARCHAR(MAX),
  sysSN NVARCHAR(MAX),
  sysUUID NVARCHAR(MAX),
  BiosCaption NVARCHAR(MAX),
  BiosManufacturer NVARCHAR(MAX),
  BiosVersion NVARCHAR(MAX),
  BiosSMBVersion NVARCHAR(MAX),
  BiosReleaseDate DECIMAL(20,0),
  Domain NVARCHAR(MAX),
  DomainRole NVARCHAR(MAX),
  SupportContact NVARCHAR(MAX),
  vmOn BIT,
  vmPlatform NVARCHAR(MAX),
  vmHost NVARCHAR(MAX),
  vmHostFQDN NVARCHAR(MAX),
  ivpState INT,
  ivpVersion NVARCHAR(MAX),
  ivpNetAdr NVARCHAR(MAX),
  ExtraData VARBINARY(MAX)
);
CREATE TABLE SystemMemoryInfo (
  ID INT NOT NULL PRIMARY KEY,
  OSPhysKB DECIMAL(20,0),
  AvailPhysKB DECIMAL(20,0),
  TotalPFKB DECIMAL(20,0),
  AvailPFKB DECIMAL(20,0)
);
CREATE TABLE SystemMemoryArrays (
  ID INT NOT NULL PRIMARY KEY,
  Tag NVARCHAR(MAX),
  SlotCount INT,
  MaxCapKB DECIMAL(20,0),
  UseType INT,
  Location INT
);
CREATE TABLE SystemMemoryDevices (
  ID INT NOT NULL PRIMARY KEY,
  Tag NVARCHAR(MAX),
  CapaKB DECIMAL(20,0),
  WidthBits INT,
  Locator NVARCHAR(MAX),
  FormFactor INT,
  BankLabel NVARCHAR(MAX),
  MemoryType INT,
  Manuf NVARCHAR(MAX),
  SpeedMHz INT
);
CREATE TABLE NetObjToMemInfo (
  NetObjID INT,
  MemInfoID INT
);
CREATE TABLE MemInfoToMemArrays (
  MemInfoID INT,
  MemArrayID INT
);
CREATE TABLE MemArrayToMemDevices (
  MemArrayID INT,
  MemDevID INT
);
CREATE TABLE MotherBoards (
  ID INT NOT NULL PRIMARY KEY,
  SystemId INT,
  Product NVARCHAR(MAX),
  Manuf NVARCHAR(MAX)
);
CREATE TABLE BoardDevices (
  ID INT NOT NULL PRIMARY KEY,
  Name NVARCHAR(MAX),
  DevType INT,
  Enabled BIT
);
CREATE TABLE MotherboardToBoardDevices (
  MotherBoardID INT,
  BoardDeviceID INT
);
CREATE TABLE UserDrives (
  NetObjUserID INT,
  DevName NVARCHAR(MAX),
  FSystem NVARCHAR(MAX),
  SerNum NVARCHAR(MAX),
  VolName NVARCHAR(MAX),
  Description NVARCHAR(MAX),
  ShareName NVARCHAR(MAX),
  ownerUser NVARCHAR(MAX),
  ProvStr NVARCHAR(MAX),
  ModelID NVARCHAR(MAX),
  BusID NVARCHAR(MAX),
  dtType INT,
  dtTypeEx INT,
  lCapMB DECIMAL(20,0),
  lFreeCapMB DECIMAL(20,0),
  lUserCapMB DECIMAL(20,0),
  QuotaOn BIT,
  Shared BIT,
  Persist BIT,
  IsDisc BIT,
  IsSubst BIT,
  SubstStr NVARCHAR(MAX)
);
CREATE TABLE UserEnvVars (
  Name NVARCHAR(MAX),
  Value NVARCHAR(MAX),
  NetObjUserID INT
);
CREATE TABLE Printers (
  ID INT NOT NULL PRIMARY KEY,
  Name NVARCHAR(MAX),
  Comments NVARCHAR(MAX),
  Location NVARCHAR(MAX),
  Model NVARCHAR(MAX),
  Manuf NVARCHAR(MAX),
  Status NVARCHAR(MAX),
  SrvName NVARCHAR(MAX),
  ShareName NVARCHAR(MAX),
  QryStatus INT,
  Shared BIT,
  PerMac BIT,
  OffLine BIT,
  Paused BIT,
  IsFax BIT,
  StartT BIGINT,
  UntilT BIGINT,
  DocCount INT,
  ownerUser NVARCHAR(MAX)
);
CREATE TABLE NetObjToPrinters (
  ID INT NOT NULL PRIMARY KEY,
  NetObjUserID INT,
  PrinterID INT,
  IsLocal BIT,
  IsDefault BIT
);
CREATE TABLE NetObjUsersToPrinters (
  PrinterID INT,
  NetObjUserID INT,
  IsDefault BIT,
  IsLocal BIT
);
CREATE TABLE InventoryUpdateRefresh (
  Type INT NOT NULL PRIMARY KEY,
  Enabled INT,
  Threshold INT
);
CREATE TABLE InventoryUpdateTimestamps (
  MachineID INT,
  UserID INT,
  InventoryType INT,
  LastUpdatedOn DECIMAL(20,0)
);
CREATE TABLE SoftwareProducts (
  Name NVARCHAR(200) NOT NULL,
  Version NVARCHAR(100) NOT NULL DEFAULT N'',
  Publisher NVARCHAR(MAX),
  ProductCode NVARCHAR(100) NOT NULL DEFAULT N'',
  ProductKey NVARCHAR(MAX),
  ProductID NVARCHAR(MAX),
  ParentProductName NVARCHAR(MAX),
  LanguageCode NVARCHAR(MAX),
  SystemComponent BIT NOT NULL DEFAULT 0,
  SoftExtraData VARBINARY(MAX),
  PRIMARY KEY (Name, Version, ProductCode, SystemComponent)
);
CREATE TABLE NetObjToProducts (
  NetObjID INT,
  Name NVARCHAR(MAX),
  Version NVARCHAR(MAX),
  ProductCode NVARCHAR(MAX),
  SystemComponent BIT,
  InstalledOn DECIMAL(20,0),
  EstimatedSize REAL,
  NetObjToSoftExtraData VARBINARY(MAX)
);
CREATE TABLE SysSoftDevices (
  ID INT NOT NULL PRIMARY KEY,
  Name NVARCHAR(MAX),
  DisplayName NVARCHAR(MAX),
  SrvType INT,
  Description NVARCHAR(MAX),
  binProdName NVARCHAR(MAX),
  binDesc NVARCHAR(MAX),
  binProdVrs NVARCHAR(MAX),
  binFileVrs NVARCHAR(MAX),
  binCoName NVARCHAR(MAX),
  Depends NVARCHAR(MAX)
);
CREATE TABLE NetObjToSysSoftDevice (
  NetObjID INT,
  SysSoftDeviceID INT,
  Status INT,
  Startup INT,
  StartLoginName NVARCHAR(MAX),
  StartLoginPwd NVARCHAR(MAX),
  BinPathName NVARCHAR(MAX),
  ErrCtrl INT,
  TagID INT
);
CREATE TABLE SysSoftServices (
  ID INT NOT NULL PRIMARY KEY,
  Name NVARCHAR(MAX),
  DisplayName NVARCHAR(MAX),
  SrvType INT,
  Description NVARCHAR(MAX),
  binProdName NVARCHAR(MAX),
  binDesc NVARCHAR(MAX),
  binProdVrs NVARCHAR(MAX),
  binFileVrs NVARCHAR(MAX),
  binCoName NVARCHAR(MAX),
  Depends NVARCHAR(MAX)
);
CREATE TABLE NetObjToSysSoftService (
  NetObjID INT,
  SysSoftServiceID INT,
  Status INT,
  Startup INT,
  StartLoginName NVARCHAR(MAX),
  StartLoginPwd NVARCHAR(MAX),
  BinPathName NVARCHAR(MAX),
  ErrCtrl INT,
  TagID INT
);
CREATE TABLE WUSHistoryItems (
  ID INT NOT NULL PRIMARY KEY,
  Title NVARCHAR(MAX),
  Description NVARCHAR(MAX),
  SptURL NVARCHAR(MAX)
);
CREATE TABLE NetObjToWUSHistory (
  NetObjID INT,
  WUSHistoryID INT,
  CltAppID NVARCHAR(MAX),
  Date BIGINT,
  SrvSel INT,
  Oper INT,
  OCode INT,
  RCode INT,
  UCode INT
);
CREATE TABLE WinStartupPrograms (
  ID INT NOT NULL PRIMARY KEY,
  Name NVARCHAR(MAX),
  BinPath NVARCHAR(MAX),
  Args NVARCHAR(MAX),
  fiProduct NVARCHAR(MAX),
  fiDesc NVARCHAR(MAX),
  fiPVers NVARCHAR(MAX),
  fiFVers NVARCHAR(MAX),
  fiCoName NVARCHAR(MAX)
);
CREATE TABLE NetObjToWinStartupPrograms (
  NetObjID INT,
  StartupProgID INT,
  WinType INT,
  Path NVARCHAR(MAX),
  Owner NVARCHAR(MAX),
  RunOnce BIT,
  MacSide BIT,
  Flags INT,
  Disabled BIT
);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'NetworkObjects', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'NetworkObjUsers', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'CentralProcessingUnits', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'CompSystemMakes', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'OperatingSystems', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'SystemMemoryInfo', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'SystemMemoryArrays', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'SystemMemoryDevices', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'MotherBoards', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'BoardDevices', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'Printers', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'NetObjToPrinters', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'SysSoftDevices', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'SysSoftServices', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'WUSHistoryItems', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES (N'WinStartupPrograms', 0);
# Indexes on the id columns that the stores and the service find rows by: the computer or user node a
# row belongs to. Text columns (NVARCHAR(MAX)) cannot be index keys.
CREATE INDEX IX_NetworkObjUsers_MachineID_UserID ON NetworkObjUsers (MachineID, UserID);
CREATE INDEX IX_InventoryUpdateTimestamps_MachineID ON InventoryUpdateTimestamps (MachineID);
CREATE INDEX IX_BoardBusDevices_SystemID ON BoardBusDevices (SystemID);
CREATE INDEX IX_BoardConnectors_SystemID ON BoardConnectors (SystemID);
CREATE INDEX IX_BoardSlots_SystemID ON BoardSlots (SystemID);
CREATE INDEX IX_KocRC_AuditEvents_SystemID ON KocRC_AuditEvents (SystemID);
CREATE INDEX IX_KestravaAgents_SystemId ON KestravaAgents (SystemId);
CREATE INDEX IX_LoggedInUsers_SystemId ON LoggedInUsers (SystemId);
CREATE INDEX IX_NetworkAdapters_SystemID ON NetworkAdapters (SystemID);
CREATE INDEX IX_NetworkConfigs_SystemID ON NetworkConfigs (SystemID);
CREATE INDEX IX_PnPDevices_SystemID ON PnPDevices (SystemID);
CREATE INDEX IX_SystemDrives_SystemID ON SystemDrives (SystemID);
CREATE INDEX IX_SystemEnvVars_NetObjID ON SystemEnvVars (NetObjID);
CREATE INDEX IX_VideoOutputs_SystemID ON VideoOutputs (SystemID);
CREATE INDEX IX_WinLoginEvents_SystemID ON WinLoginEvents (SystemID);
CREATE INDEX IX_WUSSettings_SystemID ON WUSSettings (SystemID);
CREATE INDEX IX_SysFolderShares_SystemID ON SysFolderShares (SystemID);
CREATE INDEX IX_WinAutoLogins_SystemID ON WinAutoLogins (SystemID);
CREATE INDEX IX_NetObjToCPU_NetObjID ON NetObjToCPU (NetObjID);
CREATE INDEX IX_NetObjToSysInfo_NetObjID ON NetObjToSysInfo (NetObjID);
CREATE INDEX IX_NetObjToMemInfo_NetObjID ON NetObjToMemInfo (NetObjID);
CREATE INDEX IX_MemInfoToMemArrays_MemInfoID ON MemInfoToMemArrays (MemInfoID);
CREATE INDEX IX_MemArrayToMemDevices_MemArrayID ON MemArrayToMemDevices (MemArrayID);
CREATE INDEX IX_MotherBoards_SystemId ON MotherBoards (SystemId);
CREATE INDEX IX_MotherboardToBoardDevices_MotherBoardID ON MotherboardToBoardDevices (MotherBoardID);
CREATE INDEX IX_MotherboardToBoardDevices_BoardDeviceID ON MotherboardToBoardDevices (BoardDeviceID);
CREATE INDEX IX_UserDrives_NetObjUserID ON UserDrives (NetObjUserID);
CREATE INDEX IX_UserEnvVars_NetObjUserID ON UserEnvVars (NetObjUserID);
CREATE INDEX IX_NetObjToPrinters_NetObjUserID ON NetObjToPrinters (NetObjUserID);
CREATE INDEX IX_NetObjUsersToPrinters_NetObjUserID ON NetObjUsersToPrinters (NetObjUserID);
CREATE INDEX IX_NetObjToProducts_NetObjID ON NetObjToProducts (NetObjID);
CREATE INDEX IX_NetObjToSysSoftDevice_NetObjID ON NetObjToSysSoftDevice (NetObjID);
CREATE INDEX IX_NetObjToSysSoftService_NetObjID ON NetObjToSysSoftService (NetObjID);
CREATE INDEX IX_NetObjToSysSoftService_SysSoftServiceID ON NetObjToSysSoftService (SysSoftServiceID);
CREATE INDEX IX_NetObjToWUSHistory_NetObjID ON NetObjToWUSHistory (NetObjID);
CREATE INDEX IX_NetObjToWinStartupPrograms_NetObjID ON NetObjToWinStartupPrograms (NetObjID);
