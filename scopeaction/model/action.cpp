#include "scopeaction/model/action.h"

#include <QSet>
#include <algorithm>
#include <tuple>

#include "outside/kesdog/kesdog.h"
#include "platform/win32/errors.h"
#include "scopeaction/model/itemlist.h"
#include "scopeaction/model/locator.h"
#include "scopeaction/model/numbertext.h"

using kes::scopeaction::Q;
using kes::scopeaction::ReachesChildObject;
using kes::scopeaction::W;

namespace {

constexpr DWORD kActionSectionMissing = 0x80090005u;
constexpr char16_t kDefaultModule[] = u"Current Actions";
constexpr char16_t kTemplateName[] = u"Scope Action Template Object";

QString Text(const char16_t* text) { return Q(text ? text : u""); }

}  // namespace

// --- SAO_Action ------------------------------------------------------------------------------

void SAO_Action::Copy(const SAO_Action* other) {
  if (other && other != this) items_ = other->items_;
}

void SAO_Action::FromHandle(const SAO_ACTION_LIST& items) {
  if (&items != &items_) items_ = items;
}

void SAO_Action::GetActionList(SAO_ACTION_LIST* items) const {
  if (items) *items = items_;
}

void SAO_Action::AddAction(const SAO_ACTION_ITEM* item) {
  if (item) items_.push_back(*item);
}

void SAO_Action::RemoveAction(const SAO_ACTION_ITEM* item) {
  if (!item) return;
  const auto sameType = [](const SAO_ACTION_ITEM& a, const SAO_ACTION_ITEM& b) { return a.actionType == b.actionType; };
  kes::scopeaction::RemoveFirstEqual(items_, *item, sameType);
}

int SAO_Action::Count(SAO_ACTION_ITEM_TYPE type) const {
  return static_cast<int>(std::count_if(items_.begin(), items_.end(),
                                        [type](const SAO_ACTION_ITEM& item) { return item.actionType == type; }));
}

// Whether an item is of the type and, given a root type, on the object of that type.
class SAO_Action::Selected {
 public:
  Selected(SAO_ACTION_ITEM_TYPE type, const char16_t* rootType) : type_(type), any_(!rootType), root_(Text(rootType)) {}
  bool operator()(const SAO_ACTION_ITEM& item) const {
    return item.actionType == type_ && (any_ || item.rootOwner == root_);
  }

 private:
  SAO_ACTION_ITEM_TYPE type_;
  bool any_;
  QString root_;
};

int SAO_Action::GetObjectRootReportActions(const char16_t* rootType, std::vector<const SAO_ACTION_ITEM*>* items) const {
  if (!items) return 0;
  items->clear();
  const Selected selected(SAIT_REPORT, rootType);
  for (const SAO_ACTION_ITEM& item : items_)
    if (selected(item)) items->push_back(&item);
  return static_cast<int>(items->size());
}

int SAO_Action::Select(SAO_ACTION_ITEM_TYPE type, const char16_t* rootType, SAO_ACTION_LIST* items) const {
  if (!items) return 0;
  items->clear();
  const Selected selected(type, rootType);
  // Items are copied whole (a member has no move): room for all of them first, so none is copied twice.
  items->reserve(static_cast<std::size_t>(std::count_if(items_.begin(), items_.end(), selected)));
  for (const SAO_ACTION_ITEM& item : items_)
    if (selected(item)) items->push_back(item);
  return static_cast<int>(items->size());
}

int SAO_Action::GetObjectRootChildDependencies(const char16_t* rootType, SAO_MEMBER_LIST* members) const {
  return kes::scopeaction::ChildDependencies(items_, rootType, members);
}

int SAO_Action::GetChildObjectsSAO_Action(const char16_t* childObject, SAO_Action* out) const {
  if (!out) return 0;
  SAO_ACTION_LIST taken;
  const QString child = Text(childObject);
  for (const SAO_ACTION_ITEM& item : items_)
    if (ReachesChildObject(item.locator, child)) taken.push_back(item);
  out->items_ = std::move(taken);
  return static_cast<int>(out->items_.size());
}

int SAO_Action::GetObjectRootDynamicMembers(const char16_t*, SAO_MEMBER_LIST* members) const {
  if (!members) return 0;
  members->clear();
  SAO_MEMBER_LIST needed;
  auto add = [&](const SAO_DATATYPE_BASE& value) {
    if (!value.IsDynamic()) return;
    value.GetDynaRequiredMembers(&needed);
    members->insert(members->end(), needed.begin(), needed.end());
  };
  for (const SAO_ACTION_ITEM& item : items_) {
    if (item.actionType == SAIT_SET) add(item);
    if (item.actionType == SAIT_EXECUTE)
      for (const METHOD_ARGUMENT& argument : item.arguments) add(argument);
  }
  return static_cast<int>(members->size());
}

int SAO_Action::AreActionsEqual(const SAO_ACTION_ITEM* a, const SAO_ACTION_ITEM* b, int compareValues) {
  if (!a || !b || a->actionType != b->actionType || a->locator != b->locator) return 0;
  if (!compareValues) return 1;
  switch (a->actionType) {
    case SAIT_SET: return a->GetValueAsString() == b->GetValueAsString() ? 1 : 0;
    case SAIT_EXECUTE:
      return a->GetMethodArgCount() == b->GetMethodArgCount() &&
                     a->GetMethodArgString(0xFFFFFFFFu) == b->GetMethodArgString(0xFFFFFFFFu)
                 ? 1
                 : 0;
    default: return 1;
  }
}

DWORD SAO_Action::Save(KesDOG* document, LONG element) const {
  const auto type = [](KesDOG& doc, LONG entry, const SAO_ACTION_ITEM& item) {
    doc.AddProperty(entry, u"Type", static_cast<LONG>(item.actionType));
  };
  return kes::scopeaction::SaveItemSection(document, element, u"Actions", u"Action", items_, type);
}

DWORD SAO_Action::Load(KesDOG* document, LONG element, int legacyCipher) {
  // An element without "Type" reports; one without a member keeps an empty member, as a condition does.
  const auto type = [](KesDOG& doc, LONG entry, SAO_ACTION_ITEM& item) {
    LONG number = 0;
    if (doc.GetProperty(entry, u"Type", &number)) item.actionType = static_cast<SAO_ACTION_ITEM_TYPE>(number);
  };
  return kes::scopeaction::LoadItemSection(document, element, u"Actions", u"Action", legacyCipher, items_, type);
}

// --- SAO_ActionModule ------------------------------------------------------------------------

void SAO_ActionModule::Reset() {
  name_.clear();
  description_.clear();
  conditions_.Reset();
  actions_.Reset();
}

void SAO_ActionModule::Copy(const SAO_ActionModule* other) {
  if (!other || other == this) return;
  name_ = other->name_;
  description_ = other->description_;
  scopeType_ = other->scopeType_;
  conditions_.Copy(&other->conditions_);
  actions_.Copy(&other->actions_);
}

void SAO_ActionModule::SetName(const char16_t* name) { name_ = Text(name); }

void SAO_ActionModule::SetDescription(const char16_t* description) { description_ = Text(description); }

int SAO_ActionModule::GetRootDynamicMembers(const char16_t* rootType, SAO_MEMBER_LIST* members) const {
  if (!members) return 0;
  members->clear();
  SAO_MEMBER_LIST found;
  conditions_.GetObjectRootDynamicMembers(rootType, &found);
  members->insert(members->end(), found.begin(), found.end());
  actions_.GetObjectRootDynamicMembers(rootType, &found);
  members->insert(members->end(), found.begin(), found.end());
  return static_cast<int>(members->size());
}

int SAO_ActionModule::GetChildObjectsSAO_Actions(const char16_t* childObject, SAO_ActionModule* out) const {
  if (!out) return 0;
  conditions_.GetChildObjectsSAO_Condition(childObject, CS_BOTH, &out->conditions_);
  return actions_.GetChildObjectsSAO_Action(childObject, &out->actions_);
}

DWORD SAO_ActionModule::Save(KesDOG* document, LONG parent) const {
  if (!document) return ERROR_INVALID_PARAMETER;
  const LONG module = document->InsertObject(u"ActionModule", parent);
  if (!module) return kes::win32::getLastError();
  document->AddProperty(module, u"name", W(name_));
  document->AddProperty(module, u"description", W(description_));
  document->AddProperty(module, u"modType", static_cast<LONG>(scopeType_));
  DWORD result = actions_.Save(document, module);
  if (result == 0) result = conditions_.Save(document, module);
  document->CloseHandle(module);
  return result;
}

DWORD SAO_ActionModule::ReadLists(KesDOG* document, LONG element, int legacyCipher) {
  const DWORD result = actions_.Load(document, element, legacyCipher);
  return result ? result : conditions_.Load(document, element, legacyCipher);
}

DWORD SAO_ActionModule::Load(KesDOG* document, LONG element, LONG flag, int legacyCipher) {
  Reset();
  if (!document) return ERROR_INVALID_PARAMETER;
  LONG own = 0;
  if (element == 0) {
    const bool found = document->GetObjectW(&own, u"ActionModule", 0, 0);
    if (flag) {
      const DWORD error = kes::win32::getLastError();
      document->CloseHandle(own);
      return error;
    }
    if (!found) return kActionSectionMissing;
    element = own;
  }
  QString text;
  LONG number = 0;
  if (document->GetProperty(element, u"name", &text)) name_ = text;
  if (document->GetProperty(element, u"description", &text)) description_ = text;
  if (document->GetProperty(element, u"modType", &number)) scopeType_ = static_cast<SCOPE_TYPE>(number);
  const DWORD result = ReadLists(document, element, legacyCipher);
  document->CloseHandle(own);
  return result;
}

DWORD SAO_ActionModule::Load_v2(KesDOG* document, LONG element) {
  Reset();
  name_ = Q(kDefaultModule);
  if (!document) return ERROR_INVALID_PARAMETER;
  return ReadLists(document, element, 0);
}

// --- SAO_ActionModules -----------------------------------------------------------------------

namespace {

// The first property an element holds twice, else empty: a reader takes one of them unseen. Value
// blocks (an array's several values) and method arguments come in numbers.
QString DoubledProperty(KesDOG* document, LONG element) {
  std::vector<LONG> children;
  document->GetObjects(&children, nullptr, element, 0);
  QSet<QString> seen;
  QString doubled;
  for (LONG child : children) {
    QString name;
    document->GetObjectValues(child, &name, nullptr, nullptr, nullptr);
    if (name == u"KSAObjectMethodArgument" || name.endsWith(QStringLiteral("_value"))) continue;
    if (doubled.isEmpty() && seen.contains(name)) doubled = name;
    seen.insert(name);
  }
  document->CloseHandles(children);
  return doubled;
}

// The numbers an item's entry, its member and its method arguments hold. A reader takes a text that is no
// number as the property's default: an every-instance condition as an any-instance one, a set item as a
// report, an array as its first value.
constexpr const char16_t* kEntryNumbers[] = {u"Type", u"ObjectScope"};
constexpr const char16_t* kMemberNumbers[] = {u"Type",        u"uID",      u"sdaType",         u"propType",
                                              u"propSubType", u"bIsArray", u"valueInitialized"};
constexpr const char16_t* kArgumentNumbers[] = {u"uiDisplay",   u"Required", u"propType",
                                                u"propSubType", u"bIsArray", u"valueInitialized"};

// How the element fails its reader: a property held twice, or a number that is none; else empty.
template <std::size_t N>
QString PropertyFault(KesDOG* document, LONG element, const char16_t* const (&numbers)[N]) {
  if (const QString doubled = DoubledProperty(document, element); !doubled.isEmpty())
    return QStringLiteral("it holds \"%1\" more than once").arg(doubled);
  for (const char16_t* name : numbers) {
    QString text;
    if (document->GetProperty(element, name, &text) && !document->GetProperty(element, name, static_cast<LONG*>(nullptr)))
      return QStringLiteral("its \"%1\" is no number: \"%2\"").arg(Q(name), text);
  }
  return {};
}

// Each condition or action of a module element that its reader would not take as written, in its own words:
// the item, its member or one of its method's arguments holding a property twice or a number that is none.
QStringList ItemPropertyFaults(KesDOG* document, LONG module) {
  QStringList faults;
  for (const auto& [section, entryName, word] : {std::tuple{u"Conditions", u"Condition", "condition"},
                                                 std::tuple{u"Actions", u"Action", "action"}}) {
    LONG list = 0;
    if (!document->GetObjectW(&list, section, module, 0)) continue;
    std::vector<LONG> entries;
    document->GetObjects(&entries, entryName, list, 0);
    int index = 0;
    for (LONG entry : entries) {
      ++index;
      QString fault = PropertyFault(document, entry, kEntryNumbers);
      LONG member = 0;
      if (fault.isEmpty() && document->GetObjectW(&member, u"KSAObjectMember", entry, 0)) {
        fault = PropertyFault(document, member, kMemberNumbers);
        std::vector<LONG> arguments;
        document->GetObjects(&arguments, u"KSAObjectMethodArgument", member, 0);
        for (LONG argument : arguments)
          if (fault.isEmpty()) fault = PropertyFault(document, argument, kArgumentNumbers);
        document->CloseHandles(arguments);
      }
      document->CloseHandle(member);
      if (!fault.isEmpty()) faults << QStringLiteral("%1 %2: %3").arg(QLatin1String(word)).arg(index).arg(fault);
    }
    document->CloseHandles(entries);
    document->CloseHandle(list);
  }
  return faults;
}

// What the reader of the module whose lists lie under element did not take as written, each text naming
// the module; read is what its reading returned. Only the first of each list is read: a second one would
// be dropped unseen.
QStringList ModuleFaults(KesDOG* document, LONG element, const QString& moduleName, DWORD read) {
  QString missing, doubled;
  for (const char16_t* list : {u"Actions", u"Conditions"}) {
    std::vector<LONG> found;
    document->GetObjects(&found, list, element, 0);
    document->CloseHandles(found);
    if (found.empty()) missing = missing.isEmpty() ? Q(list) : missing;
    else if (found.size() > 1) doubled = Q(list);
  }
  const QString name = moduleName.isEmpty() ? QStringLiteral("(unnamed)") : moduleName;
  QStringList faults;
  for (const QString& itemFault : ItemPropertyFaults(document, element))
    faults << QStringLiteral("Module \"%1\", %2").arg(name, itemFault);
  if (read != 0)
    faults << QStringLiteral("Module \"%1\": its \"%2\" element is missing or cannot be read")
                  .arg(name, missing.isEmpty() ? QStringLiteral("Actions") : missing);
  else if (!doubled.isEmpty())
    faults << QStringLiteral("Module \"%1\": it has more than one \"%2\" element").arg(name, doubled);
  return faults;
}

// The "actionModules" section text of one module of that name holding the lists under element as they
// are written, for lists that did not read to be written back as read.
QString ModuleSectionText(KesDOG* document, LONG element, const QString& name) {
  KesDOG kept;
  KESDOG_INIT init;
  init.mode = 1;
  if (kept.InitializeWrite(init) != 0) return {};
  const LONG section = kept.InsertObject(u"actionModules", 0);
  const LONG module = section ? kept.InsertObject(u"ActionModule", section) : 0;
  if (!module) return {};
  kept.AddProperty(module, u"name", W(name));
  std::vector<LONG> lists;
  document->GetObjects(&lists, nullptr, element, 0);
  for (LONG list : lists) {
    QString listName;
    document->GetObjectValues(list, &listName, nullptr, nullptr, nullptr);
    if (listName == u"Actions" || listName == u"Conditions") kept.CloseHandle(kept.InsertObjectCopy(document, list, module));
  }
  document->CloseHandles(lists);
  const QString text = kept.WriteError() ? QString() : kept.GetXMLstring(section, 0);
  kept.CloseHandle(module);
  kept.CloseHandle(section);
  return text;
}

}  // namespace

SAO_ActionModule* SAO_ActionModules::GetAt(int index) const {
  return index >= 0 && index < GetCount() ? modules_[static_cast<std::size_t>(index)].get() : nullptr;
}

SAO_ActionModule* SAO_ActionModules::AddModule(std::unique_ptr<SAO_ActionModule> module) {
  if (!module) return nullptr;
  unreadXml_.clear();
  modules_.push_back(std::move(module));
  return modules_.back().get();
}

void SAO_ActionModules::DelModule(SAO_ActionModule* module) {
  const auto found =
      std::find_if(modules_.begin(), modules_.end(),
                   [module](const std::unique_ptr<SAO_ActionModule>& held) { return held.get() == module; });
  if (found == modules_.end()) return;
  unreadXml_.clear();
  modules_.erase(found);
}

SAO_ActionModule* SAO_ActionModules::FindModule(const char16_t* name) const {
  const QString wanted = Text(name);
  for (const auto& module : modules_)
    if (module->GetName() == wanted) return module.get();
  return nullptr;
}

SAO_ActionModule* SAO_ActionModules::GetDefaultModule() {
  if (SAO_ActionModule* found = FindModule(kDefaultModule)) return found;
  auto module = std::make_unique<SAO_ActionModule>();
  module->SetName(kDefaultModule);
  return AddModule(std::move(module));
}

void SAO_ActionModules::Copy(const SAO_ActionModules* other) {
  if (!other || other == this) return;
  Reset();
  for (const auto& module : other->modules_) {
    auto copy = std::make_unique<SAO_ActionModule>();
    copy->Copy(module.get());
    modules_.push_back(std::move(copy));
  }
  loadFaults_ = other->loadFaults_;
  unreadXml_ = other->unreadXml_;
}

bool SAO_ActionModules::HasConditions() const {
  return std::any_of(modules_.begin(), modules_.end(), [](const auto& module) { return module->HasConditions(); });
}

int SAO_ActionModules::GetReportCount() const {
  int count = 0;
  for (const auto& module : modules_) count += module->GetReportCount();
  return count;
}

int SAO_ActionModules::GetSetCount() const {
  int count = 0;
  for (const auto& module : modules_) count += module->GetSetCount();
  return count;
}

int SAO_ActionModules::GetExecuteCount() const {
  int count = 0;
  for (const auto& module : modules_) count += module->GetExecuteCount();
  return count;
}

int SAO_ActionModules::GetChildObjectsSAO_Actions(const char16_t* childObject, int index,
                                                  SAO_ActionModules* out) const {
  if (!out || out == this) return 0;
  out->Reset();
  int actions = 0;
  for (int i = 0; i < GetCount(); ++i) {
    auto module = std::make_unique<SAO_ActionModule>();
    module->SetName(W(modules_[static_cast<std::size_t>(i)]->GetName()));
    if (i == index)
      actions = modules_[static_cast<std::size_t>(i)]->GetChildObjectsSAO_Actions(childObject, module.get());
    out->modules_.push_back(std::move(module));
  }
  return actions;
}

DWORD SAO_ActionModules::Save(KesDOG* document) const {
  if (!document) return ERROR_INVALID_PARAMETER;
  if (!unreadXml_.isEmpty()) {
    const LONG section = kes::scopeaction::InsertElementText(document, 0, unreadXml_, u"actionModules");
    if (!section) return ERROR_INVALID_DATA;
    document->CloseHandle(section);
    return 0;
  }
  const LONG section = document->InsertObject(u"actionModules", 0);
  if (!section) return kes::win32::getLastError();
  for (const auto& module : modules_) module->Save(document, section);
  document->CloseHandle(section);
  return 0;
}

DWORD SAO_ActionModules::Load(KesDOG* document, int legacyCipher) {
  Reset();
  LONG section = 0;
  if (!document || !document->GetObjectW(&section, u"actionModules", 0, 0)) return 0;
  std::vector<LONG> elements;
  document->GetObjects(&elements, u"ActionModule", section, 0);
  for (LONG element : elements) {
    auto module = std::make_unique<SAO_ActionModule>();
    const DWORD read = module->Load(document, element, 0, legacyCipher);
    loadFaults_ << ModuleFaults(document, element, module->GetName(), read);
    if (read == 0) modules_.push_back(std::move(module));
    document->CloseHandle(element);
  }
  if (!loadFaults_.isEmpty()) unreadXml_ = document->GetXMLstring(section, 0);
  document->CloseHandle(section);
  return 0;
}

DWORD SAO_ActionModules::Load_v2(KesDOG* document, const char16_t* name) {
  Reset();
  auto module = std::make_unique<SAO_ActionModule>();
  const DWORD read = module->Load_v2(document, 0);
  if (name && *name) module->SetName(name);
  if (document) {
    loadFaults_ = ModuleFaults(document, 0, module->GetName(), read);
    // Kept as a module section of today's form, which reads with the same faults.
    if (!loadFaults_.isEmpty()) unreadXml_ = ModuleSectionText(document, 0, module->GetName());
  }
  modules_.push_back(std::move(module));
  return 0;
}

DWORD SAO_ActionModules::SaveModule(const char16_t* path, const SAO_ActionModule* module) {
  if (!module) return ERROR_INVALID_PARAMETER;
  KesDOG document;
  KESDOG_INIT init;
  init.mode = 1;
  init.filePath = Text(path);
  init.prologName = Q(kTemplateName);
  if (const DWORD error = document.InitializeWrite(init)) return error;
  module->Save(&document, 0);
  if (const DWORD error = document.WriteError()) return error;
  return document.Close();
}

DWORD SAO_ActionModules::LoadModule(const char16_t* path, SAO_ActionModule* module) {
  if (!module) return ERROR_INVALID_PARAMETER;
  module->Reset();
  KesDOG document;
  if (const DWORD error = document.InitializeReadXML(path ? path : u"", 1)) return error;
  return module->Load(&document, 0, 0, 0);
}

retcode SAO_ActionModules::SaveModuleObject(const SAO_ActionModule* module, CoreObjects::ODataObject object) {
  object.Clear();
  if (!module) return retcode(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  KesDOG document;
  KESDOG_INIT init;
  init.mode = 1;
  const DWORD error = document.InitializeWrite(init);
  if (error) return retcode(error);
  module->Save(&document, 0);
  if (const DWORD refused = document.WriteError()) return retcode(refused);
  object.AddStringW("xmldef", W(document.GetXMLstring(0, 1)));
  return retcode(static_cast<DWORD>(ERROR_SUCCESS));
}

retcode SAO_ActionModules::LoadModuleObject(CoreObjects::ODataObject object, SAO_ActionModule* module) {
  retcode result = retcode::FromHRESULT(static_cast<HRESULT>(ERROR_INVALID_PARAMETER));
  if (!module) return result;
  module->Reset();
  const std::u16string text = object.GetStringW("xmldef");
  if (text.empty()) return result;
  KesDOG document;
  const DWORD error = document.InitializeReadXMLstring(text.c_str());
  result = retcode(error);
  if (error == ERROR_SUCCESS) result = retcode(module->Load(&document, 0, 0, 0));
  return result;
}
