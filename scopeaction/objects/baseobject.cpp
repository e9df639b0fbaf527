#include "scopeaction/objects/baseobject.h"

#include <QStringList>

#include "core/textchars.h"
#include "core/textutil.h"
#include "core/trace.h"
#include "outside/kesbase/kesbaseapp.h"
#include "platform/mfc/exception.h"
#include "platform/text/qstring.h"

namespace {

using W = CoreObjects::TextChars;

bool Matches(FUZZY_BOOL selector, int flag) { return selector == FB_EITHER || static_cast<int>(selector) == (flag != 0); }

// A null set matches every member.
bool InSet(const SAO_MEMBER& member, const char16_t* set) {
  return !set || member.parentSet.compare(kes::text::toQString(set), Qt::CaseInsensitive) == 0;
}

// Compared where the row's name lies: a member is looked up by name for every value a node reports. Case
// folds one unit to one, so names of other lengths never match and are not folded.
bool Named(const char16_t* rowName, const QString& name) {
  if (!rowName) return false;
  const QStringView row(rowName);
  return row.size() == name.size() && row.compare(name, Qt::CaseInsensitive) == 0;
}

// Deeper paths are refused rather than followed.
constexpr int kMaxPathSteps = 32;

}  // namespace

std::atomic<int> SA_baseObject::m_bTracingMode{0};

SA_baseObject::SA_baseObject(const OBJECT_DEF* def, int noDeclare) : m_pObjectDef(def) {
  if (def) {
    m_csObjectType = kes::text::toQString(def->name);
    m_csObjectTypeDescription = kes::text::toQString(def->description);
  }
  if (noDeclare == 0) SA_baseObject::declareObjectMembers();
}

SA_baseObject::~SA_baseObject() = default;

HRESULT SA_baseObject::Bind(const char16_t*) { return S_OK; }

void SA_baseObject::declareObjectMembers() {
  const OBJECT_DEF* def = m_pObjectDef;
  if (!def) return;
  const W owner(m_csObjectType);
  for (int i = 0; i < def->attributeSetCount; ++i) {
    const OBJECT_ATTRIBUTE_SET_DEF& row = def->attributeSets[i];
    m_Members.emplace_back().SetAsAttributeSet(owner, row.name, row.description, static_cast<unsigned>(i));
  }
  for (int i = 0; i < def->attributeCount; ++i) {
    const OBJECT_ATTRIBUTE_DEF& row = def->attributes[i];
    m_Members.emplace_back().SetAsAttribute(owner, row.name, row.description, row.type, row.subType, 0, row.readable,
                                            row.settable, row.filterA, row.filterB, row.filterC, row.parentSet,
                                            static_cast<unsigned>(i));
  }
  for (int i = 0; i < def->childObjectCount; ++i) {
    const OBJECT_CHILD_DEF& row = def->childObjects[i];
    const SAO_RUNTIME_CLASS* childClass = getObjectClass(row.className);
    if (!childClass) continue;  // the next rows keep their own numbers
    m_Members.emplace_back().SetAsObjectAttribute(owner, row.name, row.description, childClass, nullptr,
                                                  row.childObjectFlag, row.filterB, row.parentSet,
                                                  static_cast<unsigned>(i));
  }
  for (int i = 0; i < def->methodCount; ++i) {
    const OBJECT_METHOD_DEF& row = def->methods[i];
    SAO_MEMBER& member = m_Members.emplace_back();
    member.SetAsMethod(owner, row.name, row.description, row.methodFlag, row.filterB, row.methodNumber,
                       row.parentSet, static_cast<unsigned>(i));
    for (int a = 0; a < row.argumentCount; ++a) {
      const OBJECT_METHOD_ARG_DEF& arg = row.arguments[a];
      member.AddMethodArgument(arg.name, arg.description, arg.type, arg.subType, arg.isArray, arg.uiDisplay,
                               arg.Required, arg.defaultValue, nullptr);
    }
  }
}

const SAO_RUNTIME_CLASS* SA_baseObject::getObjectClass(const char16_t* className) {
  return SAO_GetObjectClass(className);
}

// --- look-ups ------------------------------------------------------------------------------------

void SA_baseObject::Get_Properties(SAO_MEMBER_LIST* list, const char16_t* set, FUZZY_BOOL readable,
                                   FUZZY_BOOL settable, FUZZY_BOOL methods, FUZZY_BOOL filterA,
                                   FUZZY_BOOL filterB) const {
  if (!list) return;
  list->clear();
  for (const SAO_MEMBER& member : m_Members) {
    if (!InSet(member, set)) continue;
    if (member.type == SMT_ATTRIBUTE) {
      if (methods == FB_TRUE) continue;
      if (Matches(readable, member.readable) && Matches(settable, member.settable) &&
          Matches(filterA, member.filterA) && Matches(filterB, member.filterB))
        list->push_back(member);
    } else if (member.type == SMT_METHOD) {
      if (methods == FB_TRUE && Matches(filterB, member.filterB)) list->push_back(member);
    }
  }
}

void SA_baseObject::Get_ManagementCallbacks(SAO_MEMBER_LIST* list, const char16_t* set, FUZZY_BOOL report,
                                            FUZZY_BOOL setting, FUZZY_BOOL execute) const {
  if (!list) return;
  list->clear();
  for (const SAO_MEMBER& member : m_Members) {
    if (member.type != SMT_MANAGEMENT_FUNCTION || !InSet(member, set)) continue;
    if ((member.mgmtReport && report != FB_FALSE) || (member.mgmtSet && setting != FB_FALSE) ||
        (member.mgmtExecute && execute != FB_FALSE))
      list->push_back(member);
  }
}

void SA_baseObject::Get_ChildObjects(SAO_MEMBER_LIST* list, const char16_t* set, int leaveOutFlagged) const {
  if (!list) return;
  list->clear();
  for (const SAO_MEMBER& member : m_Members) {
    if (member.type != SMT_CHILD_OBJECT || !InSet(member, set)) continue;
    if (leaveOutFlagged && member.childObjectFlag) continue;
    list->push_back(member);
  }
}

bool SA_baseObject::IsAttributeSetEmpty(const char16_t* set, int withChildren, FUZZY_BOOL readable,
                                        FUZZY_BOOL settable, FUZZY_BOOL methods, FUZZY_BOOL filterA,
                                        FUZZY_BOOL filterB) const {
  SAO_MEMBER_LIST found;
  if (withChildren) {
    Get_ChildObjects(&found, set, 0);
    if (!found.empty()) return false;
  }
  Get_Properties(&found, set, readable, settable, methods, filterA, filterB);
  if (!found.empty()) return false;
  Get_ManagementCallbacks(&found, set, readable, settable, methods);
  return found.empty();
}

void SA_baseObject::Get_AttributeSets(SAO_MEMBER_LIST* list, int withChildren, FUZZY_BOOL readable,
                                      FUZZY_BOOL settable, FUZZY_BOOL methods, FUZZY_BOOL filterA,
                                      FUZZY_BOOL filterB) const {
  if (!list) return;
  list->clear();
  for (const SAO_MEMBER& member : m_Members)
    if (member.type == SMT_ATTRIBUTE_SET &&
        !IsAttributeSetEmpty(W(member.name), withChildren, readable, settable, methods, filterA, filterB))
      list->push_back(member);
}

int SA_baseObject::Find_Property(const char16_t* path, SAO_ACTION_ITEM_TYPE type, SAO_MEMBER* out,
                                 const char16_t* setFilter) {
  if (!path || !out) return 0;
  return FindPropertyAt(kes::text::toQString(path), type, out, setFilter, 1);
}

int SA_baseObject::FindPropertyAt(const QString& path, SAO_ACTION_ITEM_TYPE type, SAO_MEMBER* out,
                                  const char16_t* setFilter, int depth) {
  out->Reset();
  if (depth > kMaxPathSteps) return 0;
  const qsizetype dot = path.indexOf(u'.');
  const QString head = dot < 0 ? path : path.left(dot);
  const QString rest = dot < 0 ? QString() : path.mid(dot + 1);

  FUZZY_BOOL readable = FB_EITHER, settable = FB_EITHER, methods = FB_FALSE;
  if (type == SAIT_REPORT) readable = FB_TRUE;
  else if (type == SAIT_SET) settable = FB_TRUE;
  else if (type == SAIT_EXECUTE) methods = FB_TRUE;

  SAO_MEMBER_LIST candidates;
  Get_Properties(&candidates, setFilter, readable, settable, methods, FB_EITHER, FB_EITHER);
  bool found = false;
  for (const SAO_MEMBER& member : candidates)
    if (member.name.compare(head, Qt::CaseInsensitive) == 0) {
      *out = member;
      found = true;
      break;
    }
  if (!found) {
    QString upper = head.toUpper();
    if (upper.startsWith(QStringLiteral("ALL "))) upper = upper.mid(4);
    Get_AttributeSets(&candidates, 1, readable, settable, methods, FB_EITHER, FB_EITHER);
    for (const SAO_MEMBER& member : candidates)
      if (member.name.compare(upper, Qt::CaseInsensitive) == 0) {
        *out = member;
        found = true;
        break;
      }
    if (!found) {
      Get_ChildObjects(&candidates, nullptr, 0);
      for (const SAO_MEMBER& member : candidates)
        if (member.name.compare(head, Qt::CaseInsensitive) == 0) {
          *out = member;
          found = true;
          break;
        }
    }
  }
  if (!found) return 0;
  out->locator = m_csObjectType + u'.' + out->name;
  if (rest.isEmpty()) return 1;

  SAO_MEMBER inner;
  int resolved = 0;
  if (out->type == SMT_CHILD_OBJECT) {
    if (!out->valueClass || !out->valueClass->CreateObject) return 0;
    std::unique_ptr<SAO_RuntimeObject> created = out->valueClass->CreateObject();
    auto* child = dynamic_cast<SA_baseObject*>(created.get());
    if (!child) return 0;
    child->SetRuntimeParams(W(out->runtimeParams));
    resolved = child->FindPropertyAt(rest, type, &inner, nullptr, depth + 1);
  } else if (out->type == SMT_ATTRIBUTE_SET) {
    const QString set = out->name;
    resolved = FindPropertyAt(rest, type, &inner, W(set), depth + 1);
  } else {
    return 0;
  }
  if (!resolved) return 0;
  const QString outer = out->locator;
  *out = inner;
  out->locator = outer + u'.' + inner.locator;
  return 1;
}

int SA_baseObject::getObjectMemberIndex(const SAO_MEMBER* member) { return getOwnMemberIndex(member); }

int SA_baseObject::getOwnMemberIndex(const SAO_MEMBER* member) const {
  const OBJECT_DEF* def = m_pObjectDef;
  if (!member || !def) return -1;
  switch (member->type) {
    case SMT_CHILD_OBJECT:
      return getObjectChildObjectIndex(W(member->name));
    case SMT_ATTRIBUTE_SET:
      for (int i = 0; i < def->attributeSetCount; ++i)
        if (Named(def->attributeSets[i].name, member->name)) return i;
      return -1;
    case SMT_METHOD: {
      // The stored number is tried first: it is the row whenever it names that row.
      const auto named = [&](int i) { return Named(def->methods[i].name, member->name); };
      const int stored = static_cast<int>(member->uID);
      if (stored >= 0 && stored < def->methodCount && named(stored)) return stored;
      for (int i = 0; i < def->methodCount; ++i)
        if (named(i)) return i;
      return -1;
    }
    case SMT_ATTRIBUTE: {
      const auto named = [&](int i) {
        const OBJECT_ATTRIBUTE_DEF& row = def->attributes[i];
        return row.name && row.parentSet && row.name[0] && row.type == member->propType && Named(row.name, member->name);
      };
      const int stored = static_cast<int>(member->uID);
      if (stored >= 0 && stored < def->attributeCount && named(stored)) return stored;
      for (int i = 0; i < def->attributeCount; ++i)
        if (named(i)) return i;
      return -1;
    }
    default:
      return -1;
  }
}

int SA_baseObject::getObjectChildObjectIndex(const char16_t* name) const {
  const OBJECT_DEF* def = m_pObjectDef;
  if (!def || !name) return -1;
  const QString wanted = kes::text::toQString(name);
  for (int i = 0; i < def->childObjectCount; ++i)
    if (Named(def->childObjects[i].name, wanted)) return i;
  return -1;
}

int SA_baseObject::getAttributeSetMembers(const char16_t* set, SAO_MEMBER_LIST* list) const {
  if (!list) return 0;
  list->clear();
  const OBJECT_DEF* def = m_pObjectDef;
  if (!def) return 0;
  const QString wanted = kes::text::toQString(set);
  for (int i = 0; i < def->attributeCount; ++i) {
    const OBJECT_ATTRIBUTE_DEF& row = def->attributes[i];
    if (!row.name || !row.parentSet || !row.name[0] || !row.readable) continue;
    if (kes::text::toQString(row.parentSet).compare(wanted, Qt::CaseInsensitive) != 0) continue;
    list->emplace_back().SetAsAttribute(W(m_csObjectType), row.name, row.description, row.type, row.subType, 0,
                                        row.readable, row.settable, row.filterA, row.filterB, row.filterC,
                                        row.parentSet, static_cast<unsigned>(i));
  }
  return static_cast<int>(list->size());
}

const METHOD_ARGUMENT& SA_baseObject::GetMethodArgument(const SAO_MEMBER& member, int index) {
  if (index < 0 || index >= member.GetMethodArgCount()) AfxThrowInvalidArgException();
  return member.arguments[static_cast<std::size_t>(index)];
}

QString SA_baseObject::GetMethodArgumentText(const SAO_MEMBER& member, int index) {
  const METHOD_ARGUMENT& argument = GetMethodArgument(member, index);
  CComVariant value;
  if (SUCCEEDED(argument.GetValue(&value)) && value.vt == VT_BSTR)
    return kes::text::toQString(value.bstrVal);
  return argument.GetValueAsString();
}

Services::KCoS::Operator::OQryResult SA_LiveResult(HRESULT hr) {
  Services::KCoS::Operator::OQryResult result;
  result.SetListRetcode(retcode::FromHRESULT(hr));
  result.SetInfoLoaded(true);
  return result;
}

// --- options and trace ---------------------------------------------------------------------------

void SA_baseObject::SetTracingMode(int tracing) { m_bTracingMode = tracing; }

void SA_baseObject::SetModuleExecOptions(int a, int b, int c, int d) {
  KESBASE_OPTIONS options;
  CKesBaseApp::GetKesBaseOptions(options);
  options.autoInstallAgent = a;
  options.autoUpdateAgent = b;
  options.promptInstallAgent = c ? (a == 0) : 0;
  options.promptUpdateAgent = c ? (b == 0) : 0;
  options.promptAltCredentials = d;
  CKesBaseApp::SetKesBaseOptions(options);
}

void SA_baseObject::traceAdd(const char16_t* format, ...) {
  if (!m_bTracingMode || !format) return;
  va_list args;
  va_start(args, format);
  std::u16string text = CoreObjects::FormatWStringV(format, args);
  va_end(args);
  constexpr std::size_t kBuffer = 1024;
  if (text.size() >= kBuffer) text.resize(kBuffer - 1);
  if (text.empty()) return;
  const std::u16string display = m_csDisplayName.toStdU16String();
  const std::u16string name = m_csObjectName.toStdU16String();
  if (display != name)
    TraceLog(u"%s", CoreObjects::FormatWString(u"SAO_EXEC(%s:%s)\t%s", display.c_str(), name.c_str(), text.c_str()).c_str());
  else
    TraceLog(u"%s", CoreObjects::FormatWString(u"SAO_EXEC(%s)\t%s", display.c_str(), text.c_str()).c_str());
}
