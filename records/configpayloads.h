// Records of batch runs and software installs: the run-as choice of an operation, a package to install,
// and the settings payloads of two configuration-object kinds, which keep their settings in the
// nested definition bag "ODefinition". Bags; copies and views share the body.
#pragma once

#include "records/recordkeys.h"

namespace Services::KCoS::Operator {

// Identity an operation runs as: 0 the agent, 1 the session's user, 2 the client's own account,
// 3 the account "credu" with the password "credp".
#define KES_ORUNASMODE_KEYS(N)              \
  N(Int32, RunAsType, "type")               \
  N(Text, RunAsUser, "credu")               \
  N(Text, RunAsPassword, "credp")
class ORunAsMode : public CoreObjects::ODataObject {
  KES_NAMED_RECORD(ORunAsMode, ODataObject, KES_ORUNASMODE_KEYS)
};

// A software package to install.
#define KES_OAPPPACKAGEINFO_KEYS(N) \
  N(Text, Path, "path")             \
  N(Text, CommandLine, "cmd")       \
  N(Bool, AllUsers, "allu")
class OAppPackageInfo : public CoreObjects::ODataObject {
  KES_NAMED_RECORD(OAppPackageInfo, ODataObject, KES_OAPPPACKAGEINFO_KEYS)
};

// Common part of the configuration payloads: "ID", "Type" and the definition "ODefinition". The
// layout is that of the configuration object, so either can view the other's bag.
class OConfigPayload : public CoreObjects::ODataObject {
 public:
  OConfigPayload() = default;
  OConfigPayload(CoreObjects::ODataObject bag) : ODataObject(std::move(bag)) {}
  static KeyTable Keys();

  // A copy of the definition; change it through the setters, which store it back.
  CoreObjects::ODataObject GetODefinition() const { return GetObject("ODefinition"); }
  // Any flag of the definition, read through four bytes: non-zero is true.
  bool GetDefinitionFlag(const char* name) const { return GetODefinition().GetBool(name); }
  void SetDefinitionFlag(const char* name, bool value);
  ORunAsMode GetRunAsMode() const { return ORunAsMode(GetODefinition().GetObject("_RMode")); }
  void SetRunAsMode(const ORunAsMode& mode);

 protected:
  // A new payload of that kind: "ID" 0 and "Type", the definition still absent.
  explicit OConfigPayload(std::int32_t type);
  // Reads the definition, lets change alter one key, stores the definition back.
  template <typename Change>
  void ChangeDefinition(Change change) {
    CoreObjects::ODataObject definition = GetODefinition();
    change(definition);
    SetObject("ODefinition", definition);
  }
};

// Definition accessors: rows N(Kind, Name, "key") as for named key lists; texts are OStrings.
#define KES_DEFINITION_ACCESS_OString(Name, key)                                                      \
  CoreObjects::OString Get##Name() const { return ReadText(GetODefinition(), key); }                  \
  void Set##Name(const std::u16string& value) {                                                       \
    ChangeDefinition([&](CoreObjects::ODataObject& d) { d.SetOString(key, CoreObjects::OString(value)); }); \
  }
#define KES_DEFINITION_ACCESS_Bool(Name, key)                                                         \
  bool Get##Name() const { return GetDefinitionFlag(key); }                                           \
  void Set##Name(bool value) { SetDefinitionFlag(key, value); }
#define KES_DEFINITION_ACCESS_Int32(Name, key)                                                        \
  std::int32_t Get##Name() const { return GetODefinition().GetInt32(key); }                           \
  void Set##Name(std::int32_t value) {                                                                \
    ChangeDefinition([&](CoreObjects::ODataObject& d) { d.SetInt32(key, value); });                   \
  }
#define KES_DEFINITION_TYPE_OString CoreObjects::DT_OSTRINGW
#define KES_DEFINITION_TYPE_Bool CoreObjects::DT_BOOL
#define KES_DEFINITION_TYPE_Int32 CoreObjects::DT_INT32
#define KES_DEFINITION_KEY(kind, name, key) ::Services::KCoS::Operator::RecordKey{key, KES_DEFINITION_TYPE_##kind},
#define KES_DEFINITION_ACCESS(kind, name, key) KES_DEFINITION_ACCESS_##kind(name, key)
#define KES_DEFINITION_MEMBERS(KEYS)                                \
  KES_RECORD_TABLE_FUNCTION(DefinitionKeys, KEYS, KES_DEFINITION_KEY) \
  KEYS(KES_DEFINITION_ACCESS)

// A batch or script to run on computers (configuration kind 5). "_RMode" is the run-as mode.
#define KES_ORUNBATCH_DEFINITION(N)                \
  N(OString, ScriptPath, "_scPath")                \
  N(Bool, Transfer, "_Trn")                        \
  N(Bool, TransferFolder, "_TrnDir")               \
  N(OString, TransferPath, "_TrnPath")             \
  N(Bool, DeleteAfterTransfer, "_DelAftTr")        \
  N(Bool, HideWindow, "_HideWnd")                  \
  N(Int32, TimeoutSeconds, "_TOSec")               \
  N(Bool, KillOnTimeout, "_KillOnTO")              \
  N(OString, OutputFile, "_OutFile")
class ORunBatch : public OConfigPayload {
 public:
  static constexpr std::int32_t kType = 5;
  // "ID" 0, "Type" 5 and the defaults: transfer to "%TEMP%\Batch", delete afterwards, hidden
  // window, 60 seconds, no kill on time-out.
  ORunBatch();
  ORunBatch(CoreObjects::ODataObject bag) : OConfigPayload(std::move(bag)) {}
  KES_DEFINITION_MEMBERS(KES_ORUNBATCH_DEFINITION)
};

// A software package to install (configuration kind 1); "pkInfo" holds the package.
#define KES_OAPPINSTALLPACKAGE_DEFINITION(N)       \
  N(OString, LocalFilePath, "LocalFPath")          \
  N(Bool, RunFromSource, "RunFromSrc")             \
  N(Bool, TransferParentFolder, "TransfPDir")      \
  N(Int32, InstallType, "Type")
class OAppInstallPackage : public OConfigPayload {
 public:
  static constexpr std::int32_t kType = 1;
  OAppInstallPackage() : OConfigPayload(kType) {}
  OAppInstallPackage(CoreObjects::ODataObject bag) : OConfigPayload(std::move(bag)) {}
  KES_DEFINITION_MEMBERS(KES_OAPPINSTALLPACKAGE_DEFINITION)

  OAppPackageInfo GetPackageInfo() const { return OAppPackageInfo(GetODefinition().GetObject("pkInfo")); }
  void SetPackageInfo(const OAppPackageInfo& package);
};

// A custom action (configuration kind 2); its definition is the console's own.
class OCustomAction : public OConfigPayload {
 public:
  static constexpr std::int32_t kType = 2;
  OCustomAction() : OConfigPayload(kType) {}
  OCustomAction(CoreObjects::ODataObject bag) : OConfigPayload(std::move(bag)) {}
};

// A custom control of the administrator's console (configuration kind 4): the program, its arguments,
// whether it runs in a console, and the control's kind (1 to 3; 0 for any other).
#define KES_OCUSTOMCONTROLS_DEFINITION(N)          \
  N(OString, ControlPath, "Path")                  \
  N(OString, ArgumentString, "ArgumentString")     \
  N(Bool, IsConsole, "IsConsole")                  \
  N(Int32, ControlType, "CCType")
class OCustomControls : public OConfigPayload {
 public:
  static constexpr std::int32_t kType = 4;
  OCustomControls() : OConfigPayload(kType) {}
  OCustomControls(CoreObjects::ODataObject bag) : OConfigPayload(std::move(bag)) {}
  KES_DEFINITION_MEMBERS(KES_OCUSTOMCONTROLS_DEFINITION)
};

}  // namespace Services::KCoS::Operator
