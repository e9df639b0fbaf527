// The scope of a scope action: which kind of directory object it runs on and the sources that supply
// them (containers, Active Directory sites, IP ranges, input files, objects and groups by bind string),
// kept in named scope modules. SAO_Scope reads and writes the "Scope" section, the previous generation's
// "serialization" texts, module template files and the "xmldef" module form; turning sources into
// scope objects is a resolver that the scope-object library registers at start-up. One thread at a
// time, except GetScopeObjectsAbort, which any thread may call while a resolution runs.
#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>
#include <vector>

#include "core/dataobject.h"
#include "core/refobject.h"
#include "core/retcode.h"
#include "outside/kesbase/objects/credentials.h"
#include "platform/win32/types.h"
#include "scopeaction/model/types.h"

class KesDOG;
class SA_baseObject;
class KesScopeActionStatus;

// Source kinds, stored as "Type".
enum SAO_SCP_OBJECT_TYPE : LONG {
  SOT_CONTAINER = 1,
  SOT_AD_SITE = 2,
  SOT_IP_RANGE = 3,
  SOT_INPUT_FILE = 4,
  SOT_BINDSTRING = 5,  // an object, or a group whose members are taken
};

// One source. Every record carries the fields of every kind; only those of its Type count.
struct SAO_SCP_OBJECT {
  QString Name;
  QString Source;
  LONG Type = 0;

  struct ContainerParams {
    QString BindString;
    QString Filter;
    int RecurseSubDirectory = 0;
    bool operator==(const ContainerParams&) const = default;
  } container;

  struct SiteParams {
    QString Name;
    QString Description;
    QString Location;
    QString CanonicalName;
    QString DistinguishedName;
    LONG PingTimeOut = 300;
    int MustPing = 1;
    int MustResolveName = 0;
    bool operator==(const SiteParams&) const = default;
  } site;

  struct InputFileParams {
    QString FilePath;
    bool operator==(const InputFileParams&) const = default;
  } inputFile;

  struct IpRangeParams {
    QString IP_StartStr;
    QString IP_EndStr;
    LONG PingTimeOut = 300;
    int MustPing = 1;
    int MustResolveName = 0;
    bool operator==(const IpRangeParams&) const = default;
  } ipRange;

  struct BindStringParams {
    QString Name;
    QString BindString;
    int IsGroup = 0;  // expand the group's members
    bool operator==(const BindStringParams&) const = default;
  } object;

  // Every field back to its default.
  void Reset() { *this = SAO_SCP_OBJECT(); }
  // The kind's key field is filled; a record of an unknown Type never is valid.
  bool IsValid() const;
  bool operator==(const SAO_SCP_OBJECT&) const = default;
};

using SAO_SCP_OBJECT_LIST = std::vector<SAO_SCP_OBJECT>;

struct SCOPE_MODULE {
  QString name;  // looked up without regard to case
  SAO_SCP_OBJECT_LIST objects;
  LONG modType = 0;  // the scope type when the scope made the module; kept as read otherwise
};

// The scope objects a resolution gives; the caller owns them.
using SAO_SCOPE_OBJECT_LIST = std::vector<SA_baseObject*>;

class SAO_Scope;
// Appends the scope objects of every source of the scope to out; may watch the scope's abort signal.
using SAO_ScopeResolver = HRESULT (*)(SAO_Scope& scope, SAO_SCOPE_OBJECT_LIST& out, KesScopeActionStatus* status);

class SAO_Scope {
 public:
  SAO_Scope() = default;
  virtual ~SAO_Scope() = default;
  SAO_Scope(const SAO_Scope&) = delete;
  SAO_Scope& operator=(const SAO_Scope&) = delete;

  // Scope type 0, credentials and global catalog empty, every module removed.
  void Reset();

  SCOPE_TYPE GetScopeType() const { return scopeType_; }
  // A different type removes every module first.
  void SetScopeType(SCOPE_TYPE type);
  // "Users", "Computers", "Groups"; empty for any other value.
  static QString GetScopeTypeString(SCOPE_TYPE type);
  QString GetScopeTypeString() const { return GetScopeTypeString(scopeType_); }

  // The alternate account of a run: held as given, handed out as a copy, never written to a document.
  void SetScopeCredentials(KesCredentials::KESCREDENTIALS credentials) { credentials_ = std::move(credentials); }
  KesCredentials::KESCREDENTIALS GetScopeCredentials() const { return credentials_; }
  void ResetScopeCredentials() { credentials_ = {}; }

  void SetScopeADGC(const char16_t* server);
  QString GetScopeADGC() const { return globalCatalog_; }

  int IsInitialized() const { return modules_.empty() ? 0 : 1; }
  // 1 when a record of any module is a site, an IP range or an input file.
  int IsObjectListVariable() const;

  const std::vector<std::unique_ptr<SCOPE_MODULE>>& GetModules() const { return modules_; }
  // Takes the module; null is ignored.
  void AddModule(std::unique_ptr<SCOPE_MODULE> module);
  // Destroys the module found by identity; others stay.
  void DelModule(const SCOPE_MODULE* module);
  // The first module of that name without regard to case, else null.
  SCOPE_MODULE* FindModule(const char16_t* name) const;
  // Empties every module of exactly that name (case-sensitive); the modules stay.
  void ResetModule(const char16_t* name);
  // Every module goes, and with them what the last Load could not read.
  void RemoveAllScopeObject();
  void ResetModules() { RemoveAllScopeObject(); }

  // Appends a copy of the record to the named module, made (with the scope type) when missing. A
  // container or bind-string record without a Name gets one derived from its bind string. False, adding
  // nothing, for a record that is not valid.
  bool AddScopeObject(const SAO_SCP_OBJECT& record, const char16_t* moduleName);
  // A bind-string record for the bind string; with deriveName through AddScopeObject, else appended as is.
  // False, adding nothing, for an empty bind string.
  bool AddScopeSecPrincipal(const char16_t* bindString, int deriveName, const char16_t* moduleName);
  // Copies of every record (null or empty module name) or of the first module of that name.
  void GetScopeObjectList(SAO_SCP_OBJECT_LIST* out, const char16_t* moduleName) const;

  // The type, credentials, global catalog and copies of the modules.
  void Copy(const SAO_Scope* other);

  // The "Scope" section, without the credentials, and only the valid records; every one returns 0. Loading resets the scope first;
  // without loadObjects only the type and the catalog are read. A source record that does not read is
  // left out of its module and named in LoadFaults; while any is, GetScopeObjects fails with them as its
  // faults, and Save writes the section as it was read until a record or module is added or removed.
  DWORD Save(KesDOG* document) const;
  DWORD Load(KesDOG* document, int loadObjects);
  const QStringList& LoadFaults() const { return loadFaults_; }
  // The previous generation: "serialization" texts into one module (moduleName, else "Current Scope").
  DWORD Load_v2(KesDOG* document, int loadObjects, const char16_t* moduleName);

  // A previous-generation text "<name><source><bind string><container flag><recursion flag>" as a
  // record; false (out reset) when it does not have exactly five fields or its bind string is empty.
  static bool ParseSerialization(const QString& text, SAO_SCP_OBJECT* out);

  // Module template files ("Scope Action Template Object"): 0 or the document's code.
  static DWORD SaveModule(const char16_t* path, const SCOPE_MODULE* module);
  static DWORD LoadModule(const char16_t* path, SCOPE_MODULE* module);
  // The module's document text as the "xmldef" text property.
  static retcode SaveModuleObject(const SCOPE_MODULE* module, CoreObjects::ODataObject target);
  static retcode LoadModuleObject(CoreObjects::ODataObject source, SCOPE_MODULE* module);

  // 0 stays 0; any other Win32 code becomes code OR 0x80070000.
  static HRESULT hrVal(DWORD code) { return code ? static_cast<HRESULT>(code | 0x80070000u) : 0; }

  // The registered resolver's objects, in source order, and its result: a failure when a source could
  // not be read, each such source then named in GetScopeFaults. The list is emptied and the abort
  // signal reset first; without a resolver the list stays empty.
  HRESULT GetScopeObjects(SAO_SCOPE_OBJECT_LIST& out, KesScopeActionStatus* status);
  // The sources the last resolution could not read, one text each, saying which and why.
  const QStringList& GetScopeFaults() const { return faults_; }
  void SetScopeFaults(const QStringList& faults) { faults_ = faults; }
  // Sets the abort signal that running IP scans watch; any thread.
  void GetScopeObjectsAbort() { abort_.Set(); }
  CoreObjects::OSignal GetAbortSignal() const { return abort_; }
  // Registered once at start-up by the scope-object library; null removes it.
  static void SetScopeResolver(SAO_ScopeResolver resolver);

 private:
  SCOPE_MODULE* FindOrAddModule(const char16_t* name);

  SCOPE_TYPE scopeType_ = ST_USERS;
  KesCredentials::KESCREDENTIALS credentials_;
  QString globalCatalog_;
  std::vector<std::unique_ptr<SCOPE_MODULE>> modules_;
  CoreObjects::OSignal abort_;
  QStringList faults_;
  QStringList loadFaults_;
  QString unreadXml_;  // the section as read, while loadFaults_ holds any

  static std::atomic<SAO_ScopeResolver> resolver_;
};
