#include "scopeaction/model/scope.h"

#include <algorithm>

#include "outside/kesbase/objects/rootobject.h"
#include "outside/kesdog/kesdog.h"
#include "platform/win32/errors.h"
#include "scopeaction/model/itemlist.h"
#include "scopeaction/model/numbertext.h"

using kes::scopeaction::Q;
using kes::scopeaction::W;

std::atomic<SAO_ScopeResolver> SAO_Scope::resolver_{nullptr};

namespace {

constexpr char16_t kScopeDefaultModule[] = u"Current Scope";
constexpr char16_t kScopeTemplateName[] = u"Scope Action Template Object";
constexpr char16_t kSubContainers[] = u"(includes sub-containers)";

QString ScopeText(const char16_t* text) { return Q(text ? text : u""); }

// _wtoi: optional blanks and sign, then the leading digits; 0 when there are none.
LONG LeadingInt(const QString& text) {
  qsizetype at = 0;
  while (at < text.size() && (text[at] == u' ' || text[at] == u'\t')) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == u'-' || text[at] == u'+')) negative = text[at++] == u'-';
  long long value = 0;
  for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at) {
    value = value * 10 + (text[at].unicode() - u'0');
    if (value > 0xFFFFFFFFLL) break;
  }
  return static_cast<LONG>(negative ? -value : value);
}

void ReadText(KesDOG* document, LONG handle, const char16_t* name, QString& field) {
  document->GetProperty(handle, name, &field);
}

void ReadNumber(KesDOG* document, LONG handle, const char16_t* name, LONG& field) {
  document->GetProperty(handle, name, &field);
}

void ReadFlag(KesDOG* document, LONG handle, const char16_t* name, int& field) {
  LONG value = field;
  if (document->GetProperty(handle, name, &value)) field = static_cast<int>(value);
}

void SaveRecord(KesDOG* document, LONG parent, const SAO_SCP_OBJECT& record) {
  const LONG entry = document->InsertObject(u"scopeObject", parent);
  if (!entry) return;
  document->AddProperty(entry, u"Type", record.Type);
  document->AddProperty(entry, u"Name", W(record.Name));
  document->AddProperty(entry, u"Source", W(record.Source));
  if (record.Type >= SOT_CONTAINER && record.Type <= SOT_BINDSTRING) {
    const LONG params = document->InsertObject(u"FO_TYPEPARAM", entry);
    switch (record.Type) {
      case SOT_CONTAINER:
        document->AddProperty(params, u"BindString", W(record.container.BindString));
        document->AddProperty(params, u"Filter", W(record.container.Filter));
        document->AddProperty(params, u"RecurseSubDirectory", LONG{record.container.RecurseSubDirectory});
        break;
      case SOT_AD_SITE:
        document->AddProperty(params, u"Name", W(record.site.Name));
        document->AddProperty(params, u"Description", W(record.site.Description));
        document->AddProperty(params, u"Location", W(record.site.Location));
        document->AddProperty(params, u"CanonicalName", W(record.site.CanonicalName));
        document->AddProperty(params, u"DistinguishedName", W(record.site.DistinguishedName));
        document->AddProperty(params, u"PingTimeOut", record.site.PingTimeOut);
        document->AddProperty(params, u"MustPing", LONG{record.site.MustPing});
        document->AddProperty(params, u"MustResolveName", LONG{record.site.MustResolveName});
        break;
      case SOT_IP_RANGE:
        document->AddProperty(params, u"IP_StartStr", W(record.ipRange.IP_StartStr));
        document->AddProperty(params, u"IP_EndStr", W(record.ipRange.IP_EndStr));
        document->AddProperty(params, u"PingTimeOut", record.ipRange.PingTimeOut);
        document->AddProperty(params, u"MustPing", LONG{record.ipRange.MustPing});
        document->AddProperty(params, u"MustResolveName", LONG{record.ipRange.MustResolveName});
        break;
      case SOT_INPUT_FILE:
        document->AddProperty(params, u"FilePath", W(record.inputFile.FilePath));
        break;
      case SOT_BINDSTRING:
        document->AddProperty(params, u"Name", W(record.object.Name));
        document->AddProperty(params, u"BindString", W(record.object.BindString));
        document->AddProperty(params, u"IsGroup", LONG{record.object.IsGroup});
        break;
    }
    document->CloseHandle(params);
  }
  document->CloseHandle(entry);
}

void LoadRecord(KesDOG* document, LONG entry, SAO_SCP_OBJECT& record) {
  record.Reset();
  ReadNumber(document, entry, u"Type", record.Type);
  ReadText(document, entry, u"Name", record.Name);
  ReadText(document, entry, u"Source", record.Source);
  LONG params = 0;
  if (!document->GetObjectW(&params, u"FO_TYPEPARAM", entry, 0)) return;
  switch (record.Type) {
    case SOT_CONTAINER:
      ReadText(document, params, u"BindString", record.container.BindString);
      ReadText(document, params, u"Filter", record.container.Filter);
      ReadFlag(document, params, u"RecurseSubDirectory", record.container.RecurseSubDirectory);
      break;
    case SOT_AD_SITE:
      ReadText(document, params, u"Name", record.site.Name);
      ReadText(document, params, u"Description", record.site.Description);
      ReadText(document, params, u"Location", record.site.Location);
      ReadText(document, params, u"CanonicalName", record.site.CanonicalName);
      ReadText(document, params, u"DistinguishedName", record.site.DistinguishedName);
      ReadNumber(document, params, u"PingTimeOut", record.site.PingTimeOut);
      ReadFlag(document, params, u"MustPing", record.site.MustPing);
      ReadFlag(document, params, u"MustResolveName", record.site.MustResolveName);
      break;
    case SOT_IP_RANGE:
      ReadText(document, params, u"IP_StartStr", record.ipRange.IP_StartStr);
      ReadText(document, params, u"IP_EndStr", record.ipRange.IP_EndStr);
      ReadNumber(document, params, u"PingTimeOut", record.ipRange.PingTimeOut);
      ReadFlag(document, params, u"MustPing", record.ipRange.MustPing);
      ReadFlag(document, params, u"MustResolveName", record.ipRange.MustResolveName);
      break;
    case SOT_INPUT_FILE:
      ReadText(document, params, u"FilePath", record.inputFile.FilePath);
      break;
    case SOT_BINDSTRING:
      ReadText(document, params, u"Name", record.object.Name);
      ReadText(document, params, u"BindString", record.object.BindString);
      ReadFlag(document, params, u"IsGroup", record.object.IsGroup);
      break;
  }
  document->CloseHandle(params);
}

// A "scopeModule" element: its name, module type and "scopeObjects".
void SaveModuleElement(KesDOG* document, LONG parent, const SCOPE_MODULE& module) {
  const LONG element = document->InsertObject(u"scopeModule", parent);
  if (!element) return;
  document->AddProperty(element, u"name", W(module.name));
  document->AddProperty(element, u"modType", module.modType);
  const LONG objects = document->InsertObject(u"scopeObjects", element);
  // A record that is not valid names no source, and read back it would be a load fault refusing every run.
  for (const SAO_SCP_OBJECT& record : module.objects)
    if (record.IsValid()) SaveRecord(document, objects, record);
  document->CloseHandle(objects);
  document->CloseHandle(element);
}

// Reads the name, the module type and the valid records of a "scopeModule" element; each record that
// does not read is named in faults, when given.
void LoadModuleElement(KesDOG* document, LONG element, SCOPE_MODULE& module, QStringList* faults = nullptr) {
  ReadText(document, element, u"name", module.name);
  ReadNumber(document, element, u"modType", module.modType);
  LONG objects = 0;
  if (!document->GetObjectW(&objects, u"scopeObjects", element, 0)) return;
  std::vector<LONG> entries;
  document->GetObjects(&entries, u"scopeObject", objects, 0);
  SAO_SCP_OBJECT record;
  int index = 0;
  for (LONG entry : entries) {
    ++index;
    LoadRecord(document, entry, record);
    if (record.IsValid()) {
      module.objects.push_back(record);
    } else if (faults) {
      static constexpr const char* kKeys[] = {"BindString", "DistinguishedName", "IP_StartStr and IP_EndStr",
                                              "FilePath", "BindString"};
      QString type;
      document->GetProperty(entry, u"Type", &type);
      const QString why = record.Type >= SOT_CONTAINER && record.Type <= SOT_BINDSTRING
                              ? QStringLiteral("its %1 is missing or empty").arg(QLatin1String(kKeys[record.Type - 1]))
                              : QStringLiteral("its Type \"%1\" is no kind of source (1 to 5)").arg(type);
      // One pass over the pattern: a "%1" in a name is shown, not filled in.
      *faults << QStringLiteral("Scope module \"%1\", source %2 \"%3\": %4.")
                     .arg(module.name, QString::number(index), record.Name, why);
    }
  }
  document->CloseHandles(entries);
  document->CloseHandle(objects);
}

}  // namespace

bool SAO_SCP_OBJECT::IsValid() const {
  switch (Type) {
    case SOT_CONTAINER: return !container.BindString.isEmpty();
    case SOT_AD_SITE: return !site.DistinguishedName.isEmpty();
    case SOT_IP_RANGE: return !ipRange.IP_StartStr.isEmpty() && !ipRange.IP_EndStr.isEmpty();
    case SOT_INPUT_FILE: return !inputFile.FilePath.isEmpty();
    case SOT_BINDSTRING: return !object.BindString.isEmpty();
    default: return false;
  }
}

void SAO_Scope::Reset() {
  scopeType_ = ST_USERS;
  ResetScopeCredentials();
  globalCatalog_.clear();
  RemoveAllScopeObject();
}

void SAO_Scope::RemoveAllScopeObject() {
  modules_.clear();
  loadFaults_.clear();
  unreadXml_.clear();
}

void SAO_Scope::SetScopeType(SCOPE_TYPE type) {
  if (type == scopeType_) return;
  RemoveAllScopeObject();
  scopeType_ = type;
}

QString SAO_Scope::GetScopeTypeString(SCOPE_TYPE type) {
  switch (type) {
    case ST_USERS: return QStringLiteral("Users");
    case ST_COMPUTERS: return QStringLiteral("Computers");
    case ST_GROUPS: return QStringLiteral("Groups");
  }
  return {};
}

void SAO_Scope::SetScopeADGC(const char16_t* server) {
  const QString catalog = ScopeText(server);
  if (catalog == globalCatalog_) return;
  // The scope is then as edited: written as read, the new catalog would be lost.
  unreadXml_.clear();
  globalCatalog_ = catalog;
}

int SAO_Scope::IsObjectListVariable() const {
  for (const auto& module : modules_)
    for (const SAO_SCP_OBJECT& record : module->objects)
      if (record.Type == SOT_AD_SITE || record.Type == SOT_IP_RANGE || record.Type == SOT_INPUT_FILE) return 1;
  return 0;
}

void SAO_Scope::AddModule(std::unique_ptr<SCOPE_MODULE> module) {
  if (!module) return;
  unreadXml_.clear();
  modules_.push_back(std::move(module));
}

void SAO_Scope::DelModule(const SCOPE_MODULE* module) {
  const auto found = std::find_if(modules_.begin(), modules_.end(),
                                  [module](const std::unique_ptr<SCOPE_MODULE>& held) { return held.get() == module; });
  if (found == modules_.end()) return;
  unreadXml_.clear();
  modules_.erase(found);
}

SCOPE_MODULE* SAO_Scope::FindModule(const char16_t* name) const {
  const QString wanted = ScopeText(name);
  for (const auto& module : modules_)
    if (module->name.compare(wanted, Qt::CaseInsensitive) == 0) return module.get();
  return nullptr;
}

void SAO_Scope::ResetModule(const char16_t* name) {
  unreadXml_.clear();
  const QString wanted = ScopeText(name);
  for (const auto& module : modules_)
    if (module->name == wanted) module->objects.clear();
}

SCOPE_MODULE* SAO_Scope::FindOrAddModule(const char16_t* name) {
  // Every record added comes through here: the scope is then as edited, not as read.
  unreadXml_.clear();
  if (SCOPE_MODULE* found = FindModule(name)) return found;
  auto module = std::make_unique<SCOPE_MODULE>();
  module->name = ScopeText(name);
  module->modType = scopeType_;
  modules_.push_back(std::move(module));
  return modules_.back().get();
}

bool SAO_Scope::AddScopeObject(const SAO_SCP_OBJECT& record, const char16_t* moduleName) {
  if (!record.IsValid()) return false;
  SAO_SCP_OBJECT added = record;
  if (added.Name.isEmpty() && (added.Type == SOT_CONTAINER || added.Type == SOT_BINDSTRING)) {
    const QString& bindString = added.Type == SOT_CONTAINER ? added.container.BindString : added.object.BindString;
    QString source;
    added.Name = CKesRootObject::bindstring_getObjectName(bindString, added.Source.isEmpty() ? &source : nullptr);
    if (added.Source.isEmpty()) added.Source = source;
  }
  FindOrAddModule(moduleName)->objects.push_back(std::move(added));
  return true;
}

bool SAO_Scope::AddScopeSecPrincipal(const char16_t* bindString, int deriveName, const char16_t* moduleName) {
  SAO_SCP_OBJECT record;
  record.Type = SOT_BINDSTRING;
  record.object.BindString = ScopeText(bindString);
  if (deriveName) return AddScopeObject(record, moduleName);
  if (!record.IsValid()) return false;
  FindOrAddModule(moduleName)->objects.push_back(record);
  return true;
}

void SAO_Scope::GetScopeObjectList(SAO_SCP_OBJECT_LIST* out, const char16_t* moduleName) const {
  if (!out) return;
  out->clear();
  if (!moduleName || !*moduleName) {
    for (const auto& module : modules_) out->insert(out->end(), module->objects.begin(), module->objects.end());
    return;
  }
  if (const SCOPE_MODULE* module = FindModule(moduleName)) *out = module->objects;
}

void SAO_Scope::Copy(const SAO_Scope* other) {
  if (!other || other == this) return;
  modules_.clear();
  scopeType_ = other->scopeType_;
  credentials_ = other->credentials_;
  globalCatalog_ = other->globalCatalog_;
  for (const auto& module : other->modules_) modules_.push_back(std::make_unique<SCOPE_MODULE>(*module));
  loadFaults_ = other->loadFaults_;
  unreadXml_ = other->unreadXml_;
}

DWORD SAO_Scope::Save(KesDOG* document) const {
  if (!document) return 0;
  if (!unreadXml_.isEmpty()) {
    document->CloseHandle(kes::scopeaction::InsertElementText(document, 0, unreadXml_, u"Scope"));
    return 0;
  }
  const LONG section = document->InsertObject(u"Scope", 0);
  if (!section) return 0;
  document->AddProperty(section, u"Type", static_cast<LONG>(scopeType_));
  document->AddProperty(section, u"ADGC", W(globalCatalog_));
  const LONG modules = document->InsertObject(u"scopeModules", section);
  for (const auto& module : modules_) SaveModuleElement(document, modules, *module);
  document->CloseHandle(modules);
  document->CloseHandle(section);
  return 0;
}

DWORD SAO_Scope::Load(KesDOG* document, int loadObjects) {
  Reset();
  LONG section = 0;
  if (!document || !document->GetObjectW(&section, u"Scope", 0, 0)) return 0;
  LONG type = scopeType_;
  if (document->GetProperty(section, u"Type", &type)) scopeType_ = static_cast<SCOPE_TYPE>(type);
  ReadText(document, section, u"ADGC", globalCatalog_);
  if (loadObjects) {
    LONG modules = 0;
    if (document->GetObjectW(&modules, u"scopeModules", section, 0)) {
      std::vector<LONG> elements;
      document->GetObjects(&elements, u"scopeModule", modules, 0);
      for (LONG element : elements) {
        auto module = std::make_unique<SCOPE_MODULE>();
        LoadModuleElement(document, element, *module, &loadFaults_);
        modules_.push_back(std::move(module));
      }
      document->CloseHandles(elements);
      document->CloseHandle(modules);
    }
  }
  // Written back as read: saved from what was read, the scope would lose the sources it was refused for.
  if (!loadFaults_.isEmpty()) unreadXml_ = document->GetXMLstring(section, 0);
  document->CloseHandle(section);
  return 0;
}

bool SAO_Scope::ParseSerialization(const QString& text, SAO_SCP_OBJECT* out) {
  if (!out) return false;
  out->Reset();
  if (text.isEmpty() || text.count(u'<') != 5) return false;
  QString fields[5];
  qsizetype at = 0;
  for (QString& field : fields) {
    const qsizetype open = text.indexOf(u'<', at);
    const qsizetype close = text.indexOf(u'>', open + 1);
    if (close < 0) return false;
    field = text.mid(open + 1, close - open - 1);
    at = close + 1;
  }
  if (fields[2].isEmpty()) return false;
  out->Name = fields[0];
  out->Source = fields[1];
  if (LeadingInt(fields[3]) != 0) {
    out->Type = SOT_CONTAINER;
    out->container.BindString = fields[2];
    out->container.RecurseSubDirectory = static_cast<int>(LeadingInt(fields[4]));
    const qsizetype suffix = out->Name.indexOf(QStringView(kSubContainers));
    if (suffix >= 0) out->Name = out->Name.left(suffix).trimmed();
  } else {
    out->Type = SOT_BINDSTRING;
    out->object.BindString = fields[2];
  }
  return true;
}

DWORD SAO_Scope::Load_v2(KesDOG* document, int loadObjects, const char16_t* moduleName) {
  Reset();
  LONG section = 0;
  if (!document || !document->GetObjectW(&section, u"Scope", 0, 0)) return 0;
  LONG type = scopeType_;
  if (document->GetProperty(section, u"Type", &type)) scopeType_ = static_cast<SCOPE_TYPE>(type);
  ReadText(document, section, u"ADGC", globalCatalog_);
  if (loadObjects) {
    auto module = std::make_unique<SCOPE_MODULE>();
    module->name = moduleName && *moduleName ? Q(moduleName) : Q(kScopeDefaultModule);
    module->modType = scopeType_;
    LONG objects = 0;
    if (document->GetObjectW(&objects, u"scopeObjects", section, 0)) {
      std::vector<LONG> entries;
      document->GetObjects(&entries, u"scopeObject", objects, 0);
      SAO_SCP_OBJECT record;
      for (LONG entry : entries) {
        QString text;
        document->GetProperty(entry, u"serialization", &text);
        if (ParseSerialization(text, &record) && record.IsValid()) module->objects.push_back(record);
      }
      document->CloseHandles(entries);
      document->CloseHandle(objects);
    }
    modules_.push_back(std::move(module));
  }
  document->CloseHandle(section);
  return 0;
}

DWORD SAO_Scope::SaveModule(const char16_t* path, const SCOPE_MODULE* module) {
  if (!module) return ERROR_INVALID_PARAMETER;
  KesDOG document;
  KESDOG_INIT init;
  init.mode = 1;
  init.filePath = ScopeText(path);
  init.prologName = Q(kScopeTemplateName);
  if (const DWORD error = document.InitializeWrite(init)) return error;
  SaveModuleElement(&document, 0, *module);
  if (const DWORD error = document.WriteError()) return error;
  return document.Close();
}

DWORD SAO_Scope::LoadModule(const char16_t* path, SCOPE_MODULE* module) {
  if (!module) return ERROR_INVALID_PARAMETER;
  module->name.clear();
  module->objects.clear();
  KesDOG document;
  if (const DWORD error = document.InitializeReadXML(path ? path : u"", 1)) return error;
  LONG element = 0;
  if (document.GetObjectW(&element, u"scopeModule", 0, 0)) {
    LoadModuleElement(&document, element, *module);
    document.CloseHandle(element);
  }
  return 0;
}

retcode SAO_Scope::SaveModuleObject(const SCOPE_MODULE* module, CoreObjects::ODataObject target) {
  target.Clear();
  if (!module) return retcode(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  KesDOG document;
  KESDOG_INIT init;
  init.mode = 1;
  const DWORD error = document.InitializeWrite(init);
  if (error) return retcode(error);
  SaveModuleElement(&document, 0, *module);
  if (const DWORD refused = document.WriteError()) return retcode(refused);
  target.AddStringW("xmldef", W(document.GetXMLstring(0, 1)));
  return retcode(static_cast<DWORD>(ERROR_SUCCESS));
}

retcode SAO_Scope::LoadModuleObject(CoreObjects::ODataObject source, SCOPE_MODULE* module) {
  retcode result = retcode::FromHRESULT(static_cast<HRESULT>(ERROR_INVALID_PARAMETER));
  if (!module) return result;
  module->name.clear();
  module->objects.clear();
  const std::u16string text = source.GetStringW("xmldef");
  if (text.empty()) return result;
  KesDOG document;
  const DWORD error = document.InitializeReadXMLstring(text.c_str());
  result = retcode(error);
  LONG element = 0;
  if (error == ERROR_SUCCESS && document.GetObjectW(&element, u"scopeModule", 0, 0)) {
    LoadModuleElement(&document, element, *module);
    document.CloseHandle(element);
  }
  return result;
}

HRESULT SAO_Scope::GetScopeObjects(SAO_SCOPE_OBJECT_LIST& out, KesScopeActionStatus* status) {
  abort_.Reset();
  out.clear();
  faults_.clear();
  // A source left out would narrow the scope unseen.
  if (!loadFaults_.isEmpty()) {
    faults_ = loadFaults_;
    return static_cast<HRESULT>(0x8007000Du);
  }
  const SAO_ScopeResolver resolver = resolver_.load();
  return resolver ? resolver(*this, out, status) : 0;
}

void SAO_Scope::SetScopeResolver(SAO_ScopeResolver resolver) { resolver_.store(resolver); }
