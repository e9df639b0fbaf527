# Inventory schema: the inventory service's forty-nine tables and the row-id counters of the tables
# whose rows carry an ID. One statement ends at a line ending in ";"; lines starting with "#" are skipped.
# Foreign keys are kept by the service and the stores, not by the database: a store removes a
# machine's rows and its shared catalogue rows in the order its category needs.
# InventoryUpdateTimestamps holds one row per machine, user and type, so it has no primary key.
CREATE TABLE NetworkObjects (
  ID INTEGER NOT NULL PRIMARY KEY,
  Type INTEGER,
  BindString TEXT,
  DisplayName TEXT,
  NetObjExtraData BLOB
);
CREATE TABLE NetworkObjUsers (
  ID INTEGER NOT NULL PRIMARY KEY,
  MachineID INTEGER,
  UserID INTEGER
);
CREATE TABLE BoardBusDevices (
  BusDevID TEXT,
  BusType INTEGER,
  DevName TEXT,
  DevClass TEXT,
  DevManu TEXT,
  SystemID INTEGER
);
CREATE TABLE BoardConnectors (
  SystemID INTEGER,
  RefDsgtr TEXT,
  ConTypes TEXT,
  PortType INTEGER
);
CREATE TABLE BoardSlots (
  SystemID INTEGER,
  Tag TEXT,
  CurUsage INTEGER,
  MaxDataWd INTEGER,
  PwrMgmtOn BOOLEAN,
  ConTypes TEXT
);
CREATE TABLE KocRC_AuditEvents (
  SystemID INTEGER,
  consUser TEXT,
  adminUser TEXT,
  adminMac TEXT,
  startTime BIGINT,
  endTime BIGINT,
  SessionID INTEGER,
  IsStealth BOOLEAN,
  XtPtln TEXT
);
CREATE TABLE KestravaAgents (
  SystemId INTEGER,
  IsInst BOOLEAN,
  version TEXT,
  cptAct BOOLEAN,
  cptInf TEXT,
  cptImpInf TEXT
);
CREATE TABLE LoggedInUsers (
  SystemId INTEGER,
  UserId INTEGER,
  IsLocalAct BOOLEAN,
  sessID INTEGER,
  sessName TEXT,
  sessState INTEGER,
  sessCltName TEXT,
  sessCltNetAdr TEXT
);
CREATE TABLE NetworkAdapters (
  SystemID INTEGER,
  ConName TEXT,
  ConGUID TEXT,
  IsEnabled BOOLEAN,
  IsShowIcon BOOLEAN,
  AdpFlags INTEGER,
  OperStatus INTEGER,
  IfType INTEGER,
  AdpName TEXT,
  AdpDesc TEXT,
  AdpMfg TEXT,
  MacAdr TEXT,
  IsDHCPOn BOOLEAN,
  DHCPServer TEXT,
  DHCPdomain TEXT,
  DHCPNameSrv TEXT,
  DHCPIpAdr TEXT,
  DHCPwinsIPAdr TEXT,
  DHCPIPSubnMask TEXT,
  DHCPDefGw TEXT,
  DHCP_LeaseOn BIGINT,
  DHCP_LeaseOff BIGINT,
  IPAdr TEXT,
  IPSubMsk TEXT,
  DefGw TEXT,
  WINSIPAdr TEXT,
  NBoverWINS INTEGER,
  NameServer TEXT,
  DNSResOn BOOLEAN,
  DNS_RegCon BOOLEAN,
  DNS_UseDNSsfx BOOLEAN
);
CREATE TABLE NetworkConfigs (
  SystemID INTEGER,
  sysName TEXT,
  primDNSsuf TEXT,
  standAlone BOOLEAN,
  LanGroup TEXT,
  DNS_Name TEXT,
  DNS_Domain TEXT,
  ScopeID TEXT,
  LMHOSTSOn BOOLEAN,
  DNSResOn BOOLEAN
);
CREATE TABLE PnPDevices (
  Name TEXT,
  Manuf TEXT,
  DevID TEXT,
  ClassGUID TEXT,
  Class TEXT,
  ClassCpt TEXT,
  DrvProv TEXT,
  DrvVers TEXT,
  Stat TEXT,
  SrvName TEXT,
  DrvDate BIGINT,
  StatCode INTEGER,
  NodeFlags INTEGER,
  SystemID INTEGER
);
CREATE TABLE SystemDrives (
  SystemID INTEGER,
  DevName TEXT,
  FSystem TEXT,
  SerNum TEXT,
  VolName TEXT,
  Description TEXT,
  ShareName TEXT,
  ownerUser TEXT,
  provStr TEXT,
  ModelID TEXT,
  BusID TEXT,
  dtType INTEGER,
  dtTypeEx INTEGER,
  lCapMB BIGINT,
  lFreeCapMB BIGINT,
  lUserCapMB BIGINT,
  QuotaOn BOOLEAN,
  Shared BOOLEAN,
  Persist BOOLEAN,
  IsDisc BOOLEAN,
  IsSubst BOOLEAN,
  SubstStr TEXT
);
CREATE TABLE SystemEnvVars (
  Name TEXT,
  Value TEXT,
  NetObjID INTEGER
);
CREATE TABLE VideoOutputs (
  SystemID INTEGER,
  DevName TEXT,
  DispDevName TEXT,
  IsPrim BOOLEAN,
  Manuf TEXT,
  ChipType TEXT,
  DacType TEXT,
  Res TEXT,
  Freq TEXT,
  ColorRes TEXT,
  VideoMem TEXT,
  BiosInfo TEXT,
  DrvProv TEXT,
  DrvVers TEXT,
  DrvDate TEXT,
  rect_l INTEGER,
  rect_t INTEGER,
  rect_r INTEGER,
  rect_b INTEGER,
  MonName TEXT,
  MonManuf TEXT,
  MonSerNm TEXT,
  MonBuildYear INTEGER,
  MonIsDig BOOLEAN,
  MonPhysSz TEXT,
  MonDrvProv TEXT,
  MonDrvVers TEXT,
  MonDvDate TEXT,
  AdpRegID TEXT,
  AdpRegDrvID TEXT,
  MonRegID TEXT
);
CREATE TABLE WinLoginEvents (
  SystemID INTEGER,
  Computer TEXT,
  ComputerDomain TEXT,
  UserName TEXT,
  UserDomain TEXT,
  TimeStart BIGINT,
  TimeEnd BIGINT,
  SessionID INTEGER,
  IsRDPSess BOOLEAN,
  RDP_ClientMacID TEXT
);
CREATE TABLE WUSSettings (
  SystemID INTEGER,
  SrvON BOOLEAN,
  ReadO BOOLEAN,
  ReqGPO BOOLEAN,
  startMode INTEGER,
  InstallDay INTEGER,
  InstallTime INTEGER,
  RebootReq BOOLEAN,
  LastCheck BIGINT,
  LastInst BIGINT,
  NextDetect BIGINT
);
CREATE TABLE SysFolderShares (
  SystemID INTEGER,
  Name TEXT,
  TFlags INTEGER,
  Type INTEGER,
  IsSpecl BOOLEAN,
  Comment TEXT,
  MaxUse INTEGER,
  CurrUse INTEGER,
  Path TEXT,
  SLSec INTEGER
);
CREATE TABLE WinAutoLogins (
  SystemID INTEGER,
  AutoLogin BOOLEAN,
  ForceAutoLogin BOOLEAN,
  NoNextAutoLogonOn BOOLEAN,
  AutoLoginUser TEXT
);
CREATE TABLE CentralProcessingUnits (
  ID INTEGER NOT NULL PRIMARY KEY,
  Name TEXT,
  Description TEXT,
  Manuf TEXT,
  ProcID TEXT,
  AdrWidthBit INTEGER,
  DataWidthBit INTEGER,
  ClockSpeed INTEGER,
  CoresCount INTEGER,
  LogCoresCount INTEGER,
  Rev INTEGER,
  ExtClock INTEGER,
  L1SizeKB INTEGER,
  L2SizeKB INTEGER
);
CREATE TABLE NetObjToCPU (
  NetObjID INTEGER,
  CPUID INTEGER,
  DevID TEXT,
  SocketDes TEXT
);
CREATE TABLE CompSystemMakes (
  ID INTEGER NOT NULL PRIMARY KEY,
  sysModelName TEXT,
  sysVendorName TEXT,
  sysSKUNumber TEXT,
  ChassiType INTEGER,
  ExtraData BLOB
);
CREATE TABLE OperatingSystems (
  ID INTEGER NOT NULL PRIMARY KEY,
  Caption TEXT,
  OtherDesc TEXT,
  MajorVersion INTEGER,
  MinorVersion INTEGER,
  BuildNumber INTEGER,
  BuildType TEXT,
  Architecture INTEGER,
  ServicePack TEXT,
  LangCode INTEGER,
  Manufacturer TEXT,
  ProdTypeMask INTEGER,
  ProdSuiteMask INTEGER,
  ExtraData BLOB
);
CREATE TABLE NetObjToSysInfo (
  NetObjID INTEGER,
  OSID INTEGER,
  SysMakeID INTEGER,
  Hostname TEXT,
  Description TEXT,
  InstalledOn BIGINT,
  LastBootTime BIGINT,
  LocalDateTime BIGINT,
  LastWakeType INTEGER,
  LastBootState TEXT,
  IsFWon INTEGER,
  RegUser TEXT,
  RegCo TEXT,
  IEVersion TEXT,
  OSProdID TEXT,
  OSProdKey TEXT,
  sysSN TEXT,
  sysUUID TEXT,
  BiosCaption TEXT,
  BiosManufacturer TEXT,
  BiosVersion TEXT,
  BiosSMBVersion TEXT,
  BiosReleaseDate BIGINT,
  Domain TEXT,
  DomainRole TEXT,
  SupportContact TEXT,
  vmOn BOOLEAN,
  vmPlatform TEXT,
  vmHost TEXT,
  vmHostFQDN TEXT,
  ivpState INTEGER,
  ivpVersion TEXT,
  ivpNetAdr TEXT,
  ExtraData BLOB
);
CREATE TABLE SystemMemoryInfo (
  ID INTEGER NOT NULL PRIMARY KEY,
  OSPhysKB BIGINT,
  AvailPhysKB BIGINT,
  TotalPFKB BIGINT,
  AvailPFKB BIGINT
);
CREATE TABLE SystemMemoryArrays (
  ID INTEGER NOT NULL PRIMARY KEY,
  Tag TEXT,
  SlotCount INTEGER,
  MaxCapKB BIGINT,
  UseType INTEGER,
  Location INTEGER
);
CREATE TABLE SystemMemoryDevices (
  ID INTEGER NOT NULL PRIMARY KEY,
  Tag TEXT,
  CapaKB BIGINT,
  WidthBits INTEGER,
  Locator TEXT,
  FormFactor INTEGER,
  BankLabel TEXT,
  MemoryType INTEGER,
  Manuf TEXT,
  SpeedMHz INTEGER
);
CREATE TABLE NetObjToMemInfo (
  NetObjID INTEGER,
  MemInfoID INTEGER
);
CREATE TABLE MemInfoToMemArrays (
  MemInfoID INTEGER,
  MemArrayID INTEGER
);
CREATE TABLE MemArrayToMemDevices (
  MemArrayID INTEGER,
  MemDevID INTEGER
);
CREATE TABLE MotherBoards (
  ID INTEGER NOT NULL PRIMARY KEY,
  SystemId INTEGER,
  Product TEXT,
  Manuf TEXT
);
CREATE TABLE BoardDevices (
  ID INTEGER NOT NULL PRIMARY KEY,
  Name TEXT,
  DevType INTEGER,
  Enabled BOOLEAN
);
CREATE TABLE MotherboardToBoardDevices (
  MotherBoardID INTEGER,
  BoardDeviceID INTEGER
);
CREATE TABLE UserDrives (
  NetObjUserID INTEGER,
  DevName TEXT,
  FSystem TEXT,
  SerNum TEXT,
  VolName TEXT,
  Description TEXT,
  ShareName TEXT,
  ownerUser TEXT,
  ProvStr TEXT,
  ModelID TEXT,
  BusID TEXT,
  dtType INTEGER,
  dtTypeEx INTEGER,
  lCapMB BIGINT,
  lFreeCapMB BIGINT,
  lUserCapMB BIGINT,
  QuotaOn BOOLEAN,
  Shared BOOLEAN,
  Persist BOOLEAN,
  IsDisc BOOLEAN,
  IsSubst BOOLEAN,
  SubstStr TEXT
);
CREATE TABLE UserEnvVars (
  Name TEXT,
  Value TEXT,
  NetObjUserID INTEGER
);
CREATE TABLE Printers (
  ID INTEGER NOT NULL PRIMARY KEY,
  Name TEXT,
  Comments TEXT,
  Location TEXT,
  Model TEXT,
  Manuf TEXT,
  Status TEXT,
  SrvName TEXT,
  ShareName TEXT,
  QryStatus INTEGER,
  Shared BOOLEAN,
  PerMac BOOLEAN,
  OffLine BOOLEAN,
  Paused BOOLEAN,
  IsFax BOOLEAN,
  StartT BIGINT,
  UntilT BIGINT,
  DocCount INTEGER,
  ownerUser TEXT
);
CREATE TABLE NetObjToPrinters (
  ID INTEGER NOT NULL PRIMARY KEY,
  NetObjUserID INTEGER,
  PrinterID INTEGER,
  IsLocal BOOLEAN,
  IsDefault BOOLEAN
);
CREATE TABLE NetObjUsersToPrinters (
  PrinterID INTEGER,
  NetObjUserID INTEGER,
  IsDefault BOOLEAN,
  IsLocal BOOLEAN
);
CREATE TABLE InventoryUpdateRefresh (
  Type INTEGER NOT NULL PRIMARY KEY,
  Enabled INTEGER,
  Threshold INTEGER
);
CREATE TABLE InventoryUpdateTimestamps (
  MachineID INTEGER,
  UserID INTEGER,
  InventoryType INTEGER,
  LastUpdatedOn BIGINT
);
CREATE TABLE SoftwareProducts (
  Name TEXT NOT NULL,
  Version TEXT NOT NULL DEFAULT '',
  Publisher TEXT,
  ProductCode TEXT NOT NULL DEFAULT '',
  ProductKey TEXT,
  ProductID TEXT,
  ParentProductName TEXT,
  LanguageCode TEXT,
  SystemComponent BOOLEAN NOT NULL DEFAULT 0,
  SoftExtraData BLOB,
  PRIMARY KEY (Name, Version, ProductCode, SystemComponent)
);
CREATE TABLE NetObjToProducts (
  NetObjID INTEGER,
  Name TEXT,
  Version TEXT,
  ProductCode TEXT,
  SystemComponent BOOLEAN,
  InstalledOn BIGINT,
  EstimatedSize REAL,
  NetObjToSoftExtraData BLOB
);
CREATE TABLE SysSoftDevices (
  ID INTEGER NOT NULL PRIMARY KEY,
  Name TEXT,
  DisplayName TEXT,
  SrvType INTEGER,
  Description TEXT,
  binProdName TEXT,
  binDesc TEXT,
  binProdVrs TEXT,
  binFileVrs TEXT,
  binCoName TEXT,
  Depends TEXT
);
CREATE TABLE NetObjToSysSoftDevice (
  NetObjID INTEGER,
  SysSoftDeviceID INTEGER,
  Status INTEGER,
  Startup INTEGER,
  StartLoginName TEXT,
  StartLoginPwd TEXT,
  BinPathName TEXT,
  ErrCtrl INTEGER,
  TagID INTEGER
);
CREATE TABLE SysSoftServices (
  ID INTEGER NOT NULL PRIMARY KEY,
  Name TEXT,
  DisplayName TEXT,
  SrvType INTEGER,
  Description TEXT,
  binProdName TEXT,
  binDesc TEXT,
  binProdVrs TEXT,
  binFileVrs TEXT,
  binCoName TEXT,
  Depends TEXT
);
CREATE TABLE NetObjToSysSoftService (
  NetObjID INTEGER,
  SysSoftServiceID INTEGER,
  Status INTEGER,
  Startup INTEGER,
  StartLoginName TEXT,
  StartLoginPwd TEXT,
  BinPathName TEXT,
  ErrCtrl INTEGER,
  TagID INTEGER
);
CREATE TABLE WUSHistoryItems (
  ID INTEGER NOT NULL PRIMARY KEY,
  Title TEXT,
  Description TEXT,
  SptURL TEXT
);
CREATE TABLE NetObjToWUSHistory (
  NetObjID INTEGER,
  WUSHistoryID INTEGER,
  CltAppID TEXT,
  Date BIGINT,
  SrvSel INTEGER,
  Oper INTEGER,
  OCode INTEGER,
  RCode INTEGER,
  UCode INTEGER
);
CREATE TABLE WinStartupPrograms (
  ID INTEGER NOT NULL PRIMARY KEY,
  Name TEXT,
  BinPath TEXT,
  Args TEXT,
  fiProduct TEXT,
  fiDesc TEXT,
  fiPVers TEXT,
  fiFVers TEXT,
  fiCoName TEXT
);
CREATE TABLE NetObjToWinStartupPrograms (
  NetObjID INTEGER,
  StartupProgID INTEGER,
  WinType INTEGER,
  Path TEXT,
  Owner TEXT,
  RunOnce BOOLEAN,
  MacSide BOOLEAN,
  Flags INTEGER,
  Disabled BOOLEAN
);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('NetworkObjects', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('NetworkObjUsers', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('CentralProcessingUnits', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('CompSystemMakes', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('OperatingSystems', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('SystemMemoryInfo', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('SystemMemoryArrays', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('SystemMemoryDevices', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('MotherBoards', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('BoardDevices', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('Printers', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('NetObjToPrinters', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('SysSoftDevices', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('SysSoftServices', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('WUSHistoryItems', 0);
INSERT INTO Max_IDs (TableName, Max_ID) VALUES ('WinStartupPrograms', 0);
# Indexes on the columns that the stores and the service find rows by: the computer or user node a row
# belongs to, and the columns that shared catalogue rows are looked up by.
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
CREATE INDEX IX_NetworkObjects_BindString ON NetworkObjects (BindString);
# A computer's processor rows carry its processor ID: found by name alone, a model's rows of every computer
# would be read at each look-up.
CREATE INDEX IX_CentralProcessingUnits_Name_ProcID ON CentralProcessingUnits (Name, ProcID);
CREATE INDEX IX_OperatingSystems_Caption ON OperatingSystems (Caption);
CREATE INDEX IX_CompSystemMakes_sysModelName ON CompSystemMakes (sysModelName);
CREATE INDEX IX_SystemMemoryDevices_Tag ON SystemMemoryDevices (Tag);
CREATE INDEX IX_BoardDevices_Name ON BoardDevices (Name);
CREATE INDEX IX_Printers_Name ON Printers (Name);
CREATE INDEX IX_SysSoftServices_Name ON SysSoftServices (Name);
CREATE INDEX IX_WUSHistoryItems_Title ON WUSHistoryItems (Title);
CREATE INDEX IX_WinStartupPrograms_Name ON WinStartupPrograms (Name);
CREATE INDEX IX_NetObjToProducts_Name ON NetObjToProducts (Name);
