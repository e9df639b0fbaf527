#include "scopeaction/objects/fsobjects.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "core/console.h"
#include "core/textchars.h"
#include "outside/kesbase/objects/computer.h"
#include "outside/kesbase/uxwin32.h"
#include "platform/text/qstring.h"
#include "scopeaction/objects/childobject.h"
#include "scopeaction/objects/objectdef.h"

namespace op = Services::KCoS::Operator;

namespace {

using W = CoreObjects::TextChars;
std::u16string U(const QString& text) { return text.toStdU16String(); }

HRESULT ListFiles(CKesComputer& computer, const QString& path, bool recurse, CKesChildObjectList& out) {
  return computer.get_FileSystemObjects(W(path), recurse ? 1 : 0, out, op::ORunAsMode());
}

HRESULT ListRegistry(CKesComputer& computer, const QString& path, bool recurse, CKesChildObjectList& out) {
  return computer.get_RegistryObjects(W(path), recurse ? 1 : 0, out);
}

const SA_PATHOBJECT_TRAITS kFileTraits = {
    u"SA_ComputerFileSys",
    u"FILE SYSTEM OBJECT",
    u" [and sub-dir]",
    u"Manage Accessible Directories...",
    u"Before you can report the content of a directory, you must defined accessible paths.",
    87,
    u"Invalid Scope Action File Object Definition String: %s",
    u"Failed to query content of directory '%s' on %s.\n%s",
    &CKesComputerFileObject::ParseObjpathDefString,
    &CKesComputerFileObject::LoadAccessiblePaths,
    &ListFiles,
};

const SA_PATHOBJECT_TRAITS kRegistryTraits = {
    u"SA_ComputerRegistry",
    u"REGISTRY KEY",
    u" [and sub-keys]",
    u"Manage Accessible Key Paths...",
    u"Before you can report the content of registry keys, you must defined accessible key paths.",
    86,
    u"Invalid Scope Action Registry Definition String: %s",
    u"Failed to query registry content of key '%s' on %s.\n%s",
    &CKesComputerRegistryObject::ParseKeypathDefString,
    &CKesComputerRegistryObject::LoadAccessibleRegKeys,
    &ListRegistry,
};

// The "Atr" bit of each flag attribute; "Is Indexed" holds while its bit is clear.
struct AttributeBit {
  int row;
  std::int32_t bit;
  bool whenClear;
};
constexpr AttributeBit kAttributeBits[] = {
    {3, 0x800, false}, {4, 0x4000, false}, {5, 0x1, false},  {6, 0x4, false},
    {7, 0x2, false},   {8, 0x20, false},   {9, 0x1000, false}, {10, 0x2000, true},
};

// The rows read straight from the file's record.
constexpr SA_CHILD_FIELD kFileFields[] = {
    {SFK_TEXT, "Name"},  {SFK_TEXT, nullptr},   {SFK_TEXT, "ObjPath"}, {SFK_BOOL, nullptr}, {SFK_BOOL, nullptr},
    {SFK_BOOL, nullptr}, {SFK_BOOL, nullptr},   {SFK_BOOL, nullptr},   {SFK_BOOL, nullptr}, {SFK_BOOL, nullptr},
    {SFK_BOOL, nullptr}, {SFK_UNUMBER64, "Size"}, {SFK_TIME, "DateC"}, {SFK_TIME, "DateM"}, {SFK_TIME, "DateA"},
    {SFK_TEXT, "FileVers"}, {SFK_TEXT, "ProdVers"}, {SFK_TEXT, "Owner"},
};

void SetText(SAO_MEMBER* member, const QString& text) { member->SetValue(W(text)); }

}  // namespace

HRESULT SA_BindPassThrough(SA_baseObject* object, const char16_t* name) {
  const QString text = kes::text::toQString(name);
  object->m_csBindString = text;
  object->m_csObjectName = text;
  object->m_bPassThrough = 1;
  return S_OK;
}

int SA_AppendMembersOnce(SAO_MEMBER_LIST& own, SAO_MEMBER_LIST added,
                         bool (*same)(const SAO_MEMBER& a, const SAO_MEMBER& b), SAO_MEMBER_LIST* out) {
  for (SAO_MEMBER& member : added)
    if (std::none_of(own.begin(), own.end(), [&](const SAO_MEMBER& m) { return same(m, member); }))
      own.push_back(std::move(member));
  if (out) *out = own;
  return static_cast<int>(own.size());
}

bool SA_RecordFlag(const CoreObjects::ODataObject& record, const char* key) {
  void* block = nullptr;
  std::uint64_t size = 0;
  if (!record.GetPropertyAlloc(key, block, size)) return false;
  bool set = false;
  const auto* bytes = static_cast<const unsigned char*>(block);
  for (std::uint64_t i = 0; i < size && !set; ++i) set = bytes[i] != 0;
  std::free(block);
  return set;
}

// --- the shared pattern -------------------------------------------------------------------------------

SA_AccessiblePathObject::SA_AccessiblePathObject(const SA_PATHOBJECT_TRAITS& traits, int flag)
    : SA_baseObject(SAO_GetObjectDef(traits.className), flag), m_bRunInstance(flag), traits_(traits) {
  m_csObjectName.clear();
  m_csTypeQualifier = kes::text::toQString(traits.typeQualifier);
}

SA_AccessiblePathObject::~SA_AccessiblePathObject() = default;

QString SA_AccessiblePathObject::DisplayName(const QString& display, bool recurse) const {
  return recurse ? display + kes::text::toQString(traits_.recurseSuffix) : display;
}

HRESULT SA_AccessiblePathObject::SetRuntimeParams(const char16_t* params) {
  m_csRuntimeParams = kes::text::toQString(params);
  if (!m_csRuntimeParams.isEmpty()) {
    QString path, display;
    bool recurse = false;
    if (traits_.parse(m_csRuntimeParams, path, display, recurse)) {
      m_csObjectTypeDescription = path;
      m_csObjectType = DisplayName(display, recurse);
    }
  }
  if (m_bRunInstance == 0) declareObjectMembers();
  return S_OK;
}

void SA_AccessiblePathObject::AddAttributeMembers(SAO_MEMBER_LIST* list) const {
  const OBJECT_DEF* def = m_pObjectDef;
  if (!def) return;
  for (int i = 0; i < def->attributeCount; ++i) {
    const OBJECT_ATTRIBUTE_DEF& row = def->attributes[i];
    SAO_MEMBER& member = list->emplace_back();
    member.SetAsAttribute(W(m_csObjectType), row.name, row.description, row.type, row.subType, 0, row.readable,
                          row.settable, row.filterA, row.filterB, row.filterC, row.parentSet, static_cast<unsigned>(i));
    member.SetRuntimeParams(W(m_csRuntimeParams));
  }
}

void SA_AccessiblePathObject::declareObjectMembers() {
  m_Members.clear();
  if (!m_csRuntimeParams.isEmpty()) {
    // The path's members are the descriptor's, each carrying the path definition.
    SA_baseObject::declareObjectMembers();
    for (SAO_MEMBER& member : m_Members) member.SetRuntimeParams(W(m_csRuntimeParams));
    return;
  }
  const W owner(m_csObjectType);
  m_Members.emplace_back().SetAsManagementFnc(owner, traits_.managementCaption, traits_.managementTip,
                                              traits_.managementNumber, 1, 0, 0);
  const SAO_RUNTIME_CLASS* self = getObjectClass(traits_.className);
  const QStringList entries = traits_.loadAccessibleList();
  unsigned uID = 1;
  for (const QString& entry : entries) {
    QString path, display;
    bool recurse = false;
    traits_.parse(entry, path, display, recurse);
    const QString name = DisplayName(display, recurse);
    SAO_MEMBER& member = m_Members.emplace_back();
    member.SetAsObjectAttribute(owner, W(name), u"", self, W(entry), 1, 1, nullptr, uID++);
    member.param = path;
  }
}

int SA_AccessiblePathObject::GetAttributeSetProperties(const char16_t*, SAO_MEMBER_LIST* list) {
  SAO_MEMBER_LIST attributes;
  AddAttributeMembers(&attributes);
  return SA_AppendMembersOnce(
      m_Members, std::move(attributes),
      [](const SAO_MEMBER& a, const SAO_MEMBER& b) {
        return a.type == b.type && a.name.compare(b.name, Qt::CaseInsensitive) == 0;
      },
      list);
}

HRESULT SA_AccessiblePathObject::QueryObjectProperty(SAO_MEMBER* member) {
  if (!member) return E_INVALIDARG;
  member->ResetValue();
  const int row = member->type == SMT_ATTRIBUTE ? getObjectMemberIndex(member) : -1;
  const HRESULT hr = m_pObject ? ReadAttribute(row, member) : SA_E_UNKNOWN_MEMBER;
  member->SetObjectStatus(hr);
  return hr;
}

HRESULT SA_AccessiblePathObject::ExecObjectMethod(SAO_MEMBER* member, QString* errorText) {
  if (errorText) errorText->clear();
  const OBJECT_DEF* def = m_pObjectDef;
  const int row = def && member && member->type == SMT_METHOD ? getObjectMemberIndex(member) : -1;
  if (row < 0 || row >= def->methodCount || !m_pObject) return SA_E_UNKNOWN_MEMBER;
  return RunMethod(row, member);
}

std::unique_ptr<SA_baseObject> SA_AccessiblePathObject::NewPathKind(const QString& params) const {
  QString path, display;
  bool recurse = false;
  if (!traits_.parse(params, path, display, recurse)) return nullptr;
  std::unique_ptr<SA_AccessiblePathObject> object = NewRunInstance();
  object->SetRuntimeParams(W(params));
  object->m_csObjectType = DisplayName(display, recurse);
  return object;
}

void SA_AccessiblePathObject::FromHandle(std::unique_ptr<CKesChildObject> child) {
  m_pObject = std::move(child);
  m_csBindString = m_pObject ? m_pObject->get_Name() : QString();
}

HRESULT SA_AccessiblePathObject::InstanciateObjectChildMembers(const char16_t* params, SA_OBJECT_LIST* list) {
  if (!list) return E_INVALIDARG;
  list->clear();
  const QString definition = kes::text::toQString(params);
  QString path, display;
  bool recurse = false;
  if (!traits_.parse(definition, path, display, recurse)) {
    SendConsoleMessage(MB_ICONWARNING, traits_.badDefinitionMessage, U(definition).c_str());
    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  }
  const QString typeName = DisplayName(display, recurse);

  CKesComputer computer;
  if (const HRESULT hr = computer.BindResolve(W(m_csObjectName)); FAILED(hr)) return hr;
  CKesChildObjectList items;
  const HRESULT hr = traits_.list(computer, path, recurse, items);
  if (FAILED(hr)) {
    SendConsoleMessage(MB_ICONWARNING, traits_.listingFailureMessage, U(path).c_str(), U(m_csObjectName).c_str(),
                       U(Uxwin32::GetErrorString(hr)).c_str());
    return hr;
  }
  try {
    list->reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::unique_ptr<SA_AccessiblePathObject> object = NewRunInstance();
      object->FromHandle(items.take(i));
      object->m_csObjectType = typeName;
      list->push_back(std::move(object));
    }
  } catch (const std::bad_alloc&) {
    // What was listed goes with the list: the caller gets nothing half made.
    list->clear();
    return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
  }
  return hr;
}

// --- files ----------------------------------------------------------------------------------------------

SA_ComputerFileSys::SA_ComputerFileSys(int flag) : SA_AccessiblePathObject(kFileTraits, flag) {}

HRESULT SA_ComputerFileSys::ReadAttribute(int row, SAO_MEMBER* member) const {
  const CKesComputerFileObject* item = file();
  if (!item || row < 0 || static_cast<std::size_t>(row) >= std::size(kFileFields)) return SA_E_UNKNOWN_MEMBER;
  const op::OFileSystemObject record(item->data());
  if (row == 1) {
    SetText(member, item->get_OType());
    return S_OK;
  }
  // An entry whose facts could not be read is listed with its name alone: zeros and empty texts would
  // pass for facts nobody read.
  const SA_CHILD_FIELD& field = kFileFields[row];
  const bool unread = (row > 2 && !SA_ChildRead::Present(record, "Atr")) ||
                      (field.key && field.kind != SFK_TEXT && !SA_ChildRead::Present(record, field.key));
  if (unread) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  for (const AttributeBit& flag : kAttributeBits)
    if (flag.row == row) {
      const bool set = (SA_ChildRead::Number(record, "Atr") & flag.bit) != 0;
      member->SetValue(set != flag.whenClear ? 1 : 0);
      return S_OK;
    }
  SA_ChildRead::Store(field, record, member);
  return S_OK;
}

HRESULT SA_ComputerFileSys::RunMethod(int row, SAO_MEMBER* member) {
  // Where "Run As User ID" and "Run As Password" stand in each method's arguments.
  const int userArgument = row == 0 ? 1 : 3;
  op::ORunAsMode runAs;
  runAs.SetRunAsType(static_cast<std::int32_t>(GetMethodArgument(*member, 0).GetValue64()));
  runAs.SetRunAsUser(U(GetMethodArgumentText(*member, userArgument)));
  runAs.SetRunAsPassword(U(GetMethodArgumentText(*member, userArgument + 1)));
  auto* item = dynamic_cast<CKesComputerFileObject*>(m_pObject.get());
  if (!item) return SA_E_UNKNOWN_MEMBER;
  if (row == 0) return item->exec_DeleteFileObject(runAs);
  const int failIfNotEmpty = GetMethodArgument(*member, 1).GetValue() != 0 ? 1 : 0;
  const int allowSystem = GetMethodArgument(*member, 2).GetValue() != 0 ? 1 : 0;
  return item->exec_DeleteDirObject(failIfNotEmpty, allowSystem, runAs);
}

// --- registry -------------------------------------------------------------------------------------------

SA_ComputerRegistry::SA_ComputerRegistry(int flag) : SA_AccessiblePathObject(kRegistryTraits, flag) {}

HRESULT SA_ComputerRegistry::ReadAttribute(int row, SAO_MEMBER* member) const {
  const CKesComputerRegistryObject* item = entry();
  if (!item) return SA_E_UNKNOWN_MEMBER;
  switch (row) {
    case 0:
      SetText(member, SA_ChildRead::Text(item->data(), "Name"));
      return S_OK;
    case 1:
      SetText(member, SA_RecordFlag(item->data(), "IsVal") ? QStringLiteral("Value") : QStringLiteral("Key"));
      return S_OK;
    case 2:
      SetText(member, SA_ChildRead::Text(item->data(), "Path"));
      return S_OK;
    case 3:
      SetText(member, item->get_TypeName());
      return S_OK;
    case 4:
      SetText(member, SA_ChildRead::Text(item->data(), "DataStr"));
      return S_OK;
    case 5:
      member->SetValue(static_cast<long>(item->get_dataNum()));
      return S_OK;
    default:
      return SA_E_UNKNOWN_MEMBER;
  }
}
