#include "scopeaction/model/member.h"

#include "outside/kesbase/varianthelper.h"
#include "outside/kesdog/kesdog.h"
#include "scopeaction/model/locator.h"
#include "scopeaction/model/numbertext.h"
#include "scopeaction/model/valuetext.h"

using kes::scopeaction::DecipherText;
using kes::scopeaction::Q;
using kes::scopeaction::W;
using Services::KCoS::Operator::OQryResult;

namespace {

QString Text(const char16_t* text) { return Q(text ? text : u""); }

struct PredefinedValue {
  SAO_DEFINED_ATTRIBUTE which;
  SAO_DATATYPE type;
  const char16_t* name;
  const char16_t* description;
  std::int64_t spanSeconds;  // the interval of a time span, else 0
};

constexpr PredefinedValue kPredefined[] = {
    {SDA_CURRENT_DATETIME, SDT_DATETIME, u"Current Date and Time",
     u"This value returns the current date and time string", 0},
    {SDA_CURRENT_DATETIME_UNC, SDT_DATETIME, u"Current Date and Time (UNC)",
     u"This value returns the current date and time string in a format compatible for a file name or directory "
     u"name.",
     0},
    {SDA_INCREMENTOR, SDT_UINT32, u"Incrementor",
     u"This value returns a number which starts at 1 and is automatically incremented for each instance", 0},
    {SDA_TIMESPAN_MINUTE, SDT_DATETIME, u"Time Span: 1 Minute", u"This value represents a time span of 1 minute.", 60},
    {SDA_TIMESPAN_HOUR, SDT_DATETIME, u"Time Span: 1 Hour", u"This value represents a time span of 1 hour.", 3600},
    {SDA_TIMESPAN_DAY, SDT_DATETIME, u"Time Span: 1 Day", u"This value represents a time span of 1 Day.", 86400},
};

const PredefinedValue* FindPredefined(SAO_DEFINED_ATTRIBUTE which) {
  for (const PredefinedValue& value : kPredefined)
    if (value.which == which) return &value;
  return nullptr;
}

std::atomic<SAO_MEMBER::WMIMemberTest> wmiMemberTest{nullptr};

// The data types of first-generation members and arguments.
SAO_DATATYPE MemberTypeV1(LONG stored) {
  switch (stored) {
    case 1: return SDT_OBJECT;
    case 2: return SDT_TEXT;
    case 3: return SDT_BOOLEAN;
    case 4: return SDT_INT32;
    case 5: return SDT_FLOAT;
    case 6: return SDT_DATETIME;
    default: return SDT_NONE;
  }
}

SAO_DATATYPE ArgumentTypeV1(LONG stored) {
  switch (stored) {
    case 0: return SDT_TEXT;
    case 1: return SDT_BOOLEAN;
    case 2: return SDT_INT32;
    case 3: return SDT_DATETIME;
    default: return static_cast<SAO_DATATYPE>(stored);
  }
}

// The raw text of a date value, the empty text standing for a value that is not set.
QString DateText(const SAO_MEMBER& member) {
  return member.valueInitialized ? CVariantHelper::GetVariantFriendlyValue(&member.value) : QString();
}

}  // namespace

std::atomic<std::uint32_t> SAO_MEMBER::SDA_GLOBAL_INCREMENTOR_VAL{0};

// --- METHOD_ARGUMENT -------------------------------------------------------------------------

METHOD_ARGUMENT::METHOD_ARGUMENT() : SAO_DATATYPE_BASE(u"mArg") {}

void METHOD_ARGUMENT::Reset() {
  name.clear();
  description.clear();
  Required = 1;
  SAO_DATATYPE_BASE::ResetValue();
}

void METHOD_ARGUMENT::CopyFrom(const METHOD_ARGUMENT& other) {
  if (this == &other) return;
  SAO_DATATYPE_BASE::CopyFrom(other);
  name = other.name;
  description = other.description;
  uiDisplay = other.uiDisplay;
  Required = other.Required;
}

// --- SAO_MEMBER: construction ----------------------------------------------------------------

SAO_MEMBER::SAO_MEMBER() : SAO_DATATYPE_BASE(u"saoMember") {}

SAO_MEMBER::SAO_MEMBER(const SAO_MEMBER& other) : SAO_DATATYPE_BASE(other) { CopyMember(other, true); }

SAO_MEMBER& SAO_MEMBER::operator=(const SAO_MEMBER& other) {
  if (this != &other) {
    SAO_DATATYPE_BASE::CopyFrom(other);
    CopyMember(other, false);
  }
  return *this;
}

SAO_MEMBER::~SAO_MEMBER() = default;

void SAO_MEMBER::CopyMember(const SAO_MEMBER& other, bool freshStatus) {
  type = other.type;
  uID = other.uID;
  sdaType = other.sdaType;
  mgmtReport = other.mgmtReport;
  mgmtSet = other.mgmtSet;
  mgmtExecute = other.mgmtExecute;
  name = other.name;
  rootOwner = other.rootOwner;
  locator = other.locator;
  description = other.description;
  parentSet = other.parentSet;
  methodNumber = other.methodNumber;
  childObjectFlag = other.childObjectFlag;
  methodFlag = other.methodFlag;
  filterB = other.filterB;
  readable = other.readable;
  settable = other.settable;
  filterA = other.filterA;
  filterC = other.filterC;
  // A status of its own: a copy's later query must not show in the original. Items are copied for every
  // object they run on, mostly with no status yet, which leaves nothing to copy.
  if (!freshStatus) objectStatus.Renew();
  if (other.objectStatus.ODataObject::GetSize() != 0)
    objectStatus.ODataObject::CopyFrom(static_cast<const CoreObjects::ODataObject&>(other.objectStatus));
  arguments.resize(other.arguments.size());
  for (std::size_t i = 0; i < arguments.size(); ++i) arguments[i].CopyFrom(other.arguments[i]);
  valueClass = other.valueClass;
  runtimeParams = other.runtimeParams;
}

void SAO_MEMBER::Reset() {
  param.clear();
  name.clear();
  rootOwner.clear();
  locator.clear();
  description.clear();
  parentSet.clear();
  runtimeParams.clear();
  arguments.clear();
  type = SMT_NONE;
  uID = 0;
  sdaType = SDA_NONE;
  mgmtReport = mgmtSet = mgmtExecute = 0;
  methodNumber = 0;
  childObjectFlag = methodFlag = readable = settable = filterA = filterB = filterC = 0;
  propType = SDT_NONE;
  bIsArray = 0;
  valueClass = nullptr;
  ResetValue();
}

void SAO_MEMBER::ResetValue() {
  objectStatus.Renew();
  SAO_DATATYPE_BASE::ResetValue();
}

// --- declarations ----------------------------------------------------------------------------

void SAO_MEMBER::SetAsAttributeSet(const char16_t* owner, const char16_t* memberName, const char16_t* text,
                                   unsigned row) {
  Reset();
  type = SMT_ATTRIBUTE_SET;
  rootOwner = Text(owner);
  name = Text(memberName);
  description = Text(text);
  uID = row;
}

void SAO_MEMBER::SetAsAttribute(const char16_t* owner, const char16_t* memberName, const char16_t* text,
                                SAO_DATATYPE dataType, SAO_DATASUBTYPE subType, int isArray, int isReadable,
                                int isSettable, int flagA, int flagB, int flagC, const char16_t* set, unsigned row) {
  Reset();
  type = SMT_ATTRIBUTE;
  rootOwner = Text(owner);
  name = Text(memberName);
  description = Text(text);
  propType = dataType;
  propSubType = subType;
  bIsArray = isArray ? 1 : 0;
  readable = isReadable ? 1 : 0;
  settable = isSettable ? 1 : 0;
  filterA = flagA ? 1 : 0;
  filterB = flagB ? 1 : 0;
  filterC = flagC ? 1 : 0;
  parentSet = Text(set);
  uID = row;
}

void SAO_MEMBER::SetAsObjectAttribute(const char16_t* owner, const char16_t* memberName, const char16_t* text,
                                      const SAO_RUNTIME_CLASS* objectClass, const char16_t* params, int childFlag,
                                      int flagB, const char16_t* set, unsigned row) {
  Reset();
  type = SMT_CHILD_OBJECT;
  rootOwner = Text(owner);
  name = Text(memberName);
  description = Text(text);
  propType = SDT_OBJECT;
  valueClass = objectClass;
  runtimeParams = Text(params);
  childObjectFlag = childFlag ? 1 : 0;
  filterB = flagB ? 1 : 0;
  parentSet = Text(set);
  uID = row;
  valueInitialized = objectClass ? 1 : 0;
}

void SAO_MEMBER::SetAsMethod(const char16_t* owner, const char16_t* memberName, const char16_t* text, int flag,
                             int flagB, unsigned number, const char16_t* set, unsigned row) {
  Reset();
  type = SMT_METHOD;
  rootOwner = Text(owner);
  name = Text(memberName);
  description = Text(text);
  methodFlag = flag ? 1 : 0;
  filterB = flagB ? 1 : 0;
  methodNumber = number;
  parentSet = Text(set);
  uID = row;
}

void SAO_MEMBER::SetAsManagementFnc(const char16_t* owner, const char16_t* memberName, const char16_t* text,
                                    unsigned row, int report, int set, int execute) {
  Reset();
  type = SMT_MANAGEMENT_FUNCTION;
  rootOwner = Text(owner);
  name = Text(memberName);
  description = Text(text);
  uID = row;
  mgmtReport = report ? 1 : 0;
  mgmtSet = set ? 1 : 0;
  mgmtExecute = execute ? 1 : 0;
  filterB = 1;
}

void SAO_MEMBER::AddMethodArgument(const char16_t* argumentName, const char16_t* text, SAO_DATATYPE dataType,
                                   SAO_DATASUBTYPE subType, int isArray, int display, int required,
                                   const char16_t* defaultValue, const char16_t* argumentParam) {
  METHOD_ARGUMENT& argument = arguments.emplace_back();
  argument.name = Text(argumentName);
  argument.description = Text(text);
  argument.propType = dataType;
  argument.propSubType = subType;
  argument.bIsArray = isArray ? 1 : 0;
  argument.uiDisplay = display ? 1 : 0;
  argument.Required = required ? 1 : 0;
  if (defaultValue) argument.SetValueAsString(defaultValue);
  if (argumentParam) argument.param = Text(argumentParam);
}

void SAO_MEMBER::SetAsPreDefAtr(SAO_DEFINED_ATTRIBUTE predefined) {
  Reset();
  type = SMT_ATTRIBUTE;
  sdaType = predefined;
  uID = static_cast<std::uint32_t>(predefined);
  methodFlag = 1;
  readable = 1;
  filterB = 1;
  if (const PredefinedValue* value = FindPredefined(predefined)) {
    name = Q(value->name);
    description = Q(value->description);
    propType = value->type;
  }
}

void SAO_MEMBER::GetAvailablePreDefAtrs(SAO_MEMBER_LIST* members, SAO_DATATYPE target) {
  if (!members) return;
  members->clear();
  for (const PredefinedValue& value : kPredefined) {
    if (value.which == SDA_CURRENT_DATETIME_UNC && target != SDT_TEXT) continue;
    if (value.spanSeconds && target != SDT_DATETIME) continue;
    members->emplace_back().SetAsPreDefAtr(value.which);
  }
}

// --- values and arguments --------------------------------------------------------------------

HRESULT SAO_MEMBER::SetValueAsString(const char16_t* text) {
  if (propType != SDT_OBJECT) return SAO_DATATYPE_BASE::SetValueAsString(text);
  valueClass = SAO_GetObjectClass(text);
  return S_OK;
}

HRESULT SAO_MEMBER::SetArgValueAsString(const char16_t* argumentName, const char16_t* text) {
  const QString wanted = Text(argumentName);
  for (METHOD_ARGUMENT& argument : arguments)
    if (argument.name.compare(wanted, Qt::CaseInsensitive) == 0) return argument.SetValueAsString(text);
  return E_INVALIDARG;
}

HRESULT SAO_MEMBER::SetArgValueAsString(int index, const char16_t* text) {
  if (index < 0 || index >= GetMethodArgCount()) return E_INVALIDARG;
  return arguments[static_cast<std::size_t>(index)].SetValueAsString(text);
}

QString SAO_MEMBER::GetMethodArgString(DWORD maxLength) const {
  QString text;
  for (const METHOD_ARGUMENT& argument : arguments) {
    if (!argument.uiDisplay || !argument.valueInitialized) continue;
    if (!text.isEmpty()) text += QStringLiteral(", ");
    text += argument.GetValueAsString();
  }
  if (maxLength != 0xFFFFFFFFu && static_cast<std::uint64_t>(text.size()) >= maxLength)
    text = text.left(maxLength < 4 ? 0 : static_cast<qsizetype>(maxLength - 4)) + QStringLiteral("...");
  return text;
}

void SAO_MEMBER::CompilePredefinedValue() {
  ResetValue();
  switch (sdaType) {
    case SDA_CURRENT_DATETIME:
    case SDA_CURRENT_DATETIME_UNC: {
      KESTIMESTAMP now;
      now.SetNow();
      SetValue(now);
      break;
    }
    case SDA_INCREMENTOR:
      // One atomic step: node threads compiling at once each get their own number.
      SetValue(static_cast<long>(SDA_GLOBAL_INCREMENTOR_VAL.fetch_add(1)));
      break;
    case SDA_TIMESPAN_MINUTE:
    case SDA_TIMESPAN_HOUR:
    case SDA_TIMESPAN_DAY: {
      KESTIMESTAMP span;
      span.SetTimeSpan(FindPredefined(sdaType)->spanSeconds);
      SetValue(span);
      break;
    }
    default: break;
  }
}

void SAO_MEMBER::SetRuntimeParams(const char16_t* params) { runtimeParams = Text(params); }

const SAO_RUNTIME_CLASS* SAO_MEMBER::GetValueObjectClass(QString* params) const {
  if (params) *params = runtimeParams;
  return valueClass;
}

std::unique_ptr<SAO_RuntimeObject> SAO_MEMBER::GetValueObjectClass() const {
  if (!valueClass || !valueClass->CreateObject) return nullptr;
  std::unique_ptr<SAO_RuntimeObject> object = valueClass->CreateObject();
  if (object) object->SetRuntimeParams(W(runtimeParams));
  return object;
}

void SAO_MEMBER::SetWMIMemberTest(WMIMemberTest test) { wmiMemberTest.store(test); }

int SAO_MEMBER::IsWMI_Object(QString* key, QString* wmiValue) const {
  const WMIMemberTest test = wmiMemberTest.load();
  return test ? test(this, key, wmiValue) : 0;
}

void SAO_MEMBER::SetObjectStatus(HRESULT code) { objectStatus.SetListRetcode(retcode::FromHRESULT(code)); }

void SAO_MEMBER::SetObjectStatus(const OQryResult& status) { objectStatus = status; }

// --- paths -----------------------------------------------------------------------------------

QString SAO_MEMBER::GetParentLocator() const {
  const qsizetype dot = locator.lastIndexOf(u'.');
  return dot < 0 ? QString() : locator.left(dot);
}

bool SAO_MEMBER::IsChildObjectMember() const { return kes::scopeaction::ReachesChildObject(locator, rootOwner); }

QString SAO_MEMBER::GetObjectRootChildObject(const char16_t* rootType) const {
  const QString root = Text(rootType);
  if (rootOwner.compare(root, Qt::CaseInsensitive) == 0) return QString();
  for (qsizetype at = locator.indexOf(root); at >= 0; at = locator.indexOf(root, at + 1)) {
    const qsizetype after = at + root.size();
    if ((at == 0 || locator[at - 1] == u'.') && after < locator.size() && locator[after] == u'.') {
      const qsizetype end = locator.indexOf(u'.', after + 1);
      return end < 0 ? QString() : locator.mid(after + 1, end - after - 1);
    }
  }
  return QString();
}

QString SAO_MEMBER::GetObjectRootChildObjectParam(const char16_t* rootType) const {
  const QString child = GetObjectRootChildObject(rootType);
  return child == rootOwner && !runtimeParams.isEmpty() ? runtimeParams : child;
}

// --- comparisons -----------------------------------------------------------------------------

bool SAO_MEMBER::operator==(const SAO_MEMBER& other) const {
  if (propType != other.propType || name != other.name || locator != other.locator) return false;
  if (other.type == SMT_METHOD || other.type == SMT_MANAGEMENT_FUNCTION) return false;
  if (childObjectFlag != other.childObjectFlag) return false;
  switch (propType) {
    case SDT_DATETIME:
    case SDT_TIMESPAN: return DateText(*this).compare(DateText(other), Qt::CaseInsensitive) == 0;
    case SDT_OBJECT: return valueClass == other.valueClass && runtimeParams == other.runtimeParams;
    default: return CVariantHelper::VarCompare(&value, &other.value, NORM_IGNORECASE) == VARCMP_EQ;
  }
}

namespace {

bool Ordered(const SAO_MEMBER& left, const SAO_MEMBER& right, HRESULT wanted) {
  if (left.propType != right.propType || left.name != right.name || left.locator != right.locator) return false;
  if (right.type == SMT_METHOD || right.type == SMT_MANAGEMENT_FUNCTION) return false;
  if (left.childObjectFlag != right.childObjectFlag) return false;
  switch (left.propType) {
    case SDT_TEXT:
    case SDT_BOOLEAN:
    case SDT_OBJECT: return false;
    case SDT_DATETIME:
    case SDT_TIMESPAN: {
      // An unset date sorts before every date; one given that does not read is neither before nor after
      // another: "last logon before 90 days ago" must not hold on a value nobody could read.
      const KESTIMESTAMP a = left.GetValueDateTime(), b = right.GetValueDateTime();
      if ((!a.IsValid() && !DateText(left).isEmpty()) || (!b.IsValid() && !DateText(right).isEmpty())) return false;
      return wanted == VARCMP_LT ? a < b : a > b;
    }
    default: return CVariantHelper::VarCompare(&left.value, &right.value, NORM_IGNORECASE) == wanted;
  }
}

}  // namespace

bool SAO_MEMBER::operator<(const SAO_MEMBER& other) const { return Ordered(*this, other, VARCMP_LT); }

bool SAO_MEMBER::operator>(const SAO_MEMBER& other) const { return Ordered(*this, other, VARCMP_GT); }

// --- the member element ----------------------------------------------------------------------

bool SAO_MEMBER::IsSensitiveName(const QString& memberName) {
  return memberName.toLower().contains(QStringLiteral("password"));
}

DWORD SAO_MEMBER::SaveReportMember(KesDOG* document, LONG element) const {
  if (!document || type == SMT_NONE) return 0;
  document->AddProperty(element, u"Type", static_cast<LONG>(type));
  document->AddProperty(element, u"uID", static_cast<LONG>(uID));
  document->AddProperty(element, u"sdaType", static_cast<LONG>(sdaType));
  document->AddProperty(element, u"Name", W(name));
  document->AddProperty(element, u"Description", W(description));
  document->AddProperty(element, u"RootOwner", W(rootOwner));
  document->AddProperty(element, u"Locator", W(locator));
  document->AddProperty(element, u"ParentSet", W(parentSet));
  document->AddProperty(element, u"csObjectRuntimeParams", W(runtimeParams));
  SaveData(document, element, IsSensitiveName(name));
  if (type != SMT_METHOD) return 0;
  for (const METHOD_ARGUMENT& argument : arguments) {
    const LONG child = document->InsertObject(u"KSAObjectMethodArgument", element);
    if (!child) continue;
    document->AddProperty(child, u"Name", W(argument.name));
    document->AddProperty(child, u"Description", W(argument.description));
    document->AddProperty(child, u"uiDisplay", static_cast<LONG>(argument.uiDisplay));
    document->AddProperty(child, u"Required", static_cast<LONG>(argument.Required));
    argument.SaveData(document, child, IsSensitiveName(argument.name));
    document->CloseHandle(child);
  }
  return 0;
}

DWORD SAO_MEMBER::LoadReportMember(KesDOG* document, LONG element, int legacyCipher) {
  // Not an item's Reset: a condition or action item keeps the type it read before its member.
  SAO_MEMBER::Reset();
  if (!document) return 0;
  LONG number = 0;
  if (document->GetProperty(element, u"Type", &number)) type = number;
  if (document->GetProperty(element, u"uID", &number)) uID = static_cast<std::uint32_t>(number);
  if (document->GetProperty(element, u"sdaType", &number)) sdaType = static_cast<SAO_DEFINED_ATTRIBUTE>(number);
  document->GetProperty(element, u"Name", &name);
  document->GetProperty(element, u"Description", &description);
  document->GetProperty(element, u"RootOwner", &rootOwner);
  document->GetProperty(element, u"Locator", &locator);
  document->GetProperty(element, u"ParentSet", &parentSet);
  document->GetProperty(element, u"csObjectRuntimeParams", &runtimeParams);
  LoadData(document, element, IsSensitiveName(name), legacyCipher);
  if (type != SMT_METHOD) return 0;

  std::vector<LONG> children;
  document->GetObjects(&children, u"KSAObjectMethodArgument", element, 0);
  for (LONG child : children) {
    METHOD_ARGUMENT& argument = arguments.emplace_back();
    document->GetProperty(child, u"Name", &argument.name);
    if (document->GetProperty(child, u"uiDisplay", &number)) argument.uiDisplay = number;
    document->GetProperty(child, u"Description", &argument.description);
    if (document->GetProperty(child, u"Required", &number)) argument.Required = number;
    argument.LoadData(document, child, IsSensitiveName(argument.name), legacyCipher);
  }
  document->CloseHandles(children);
  return 0;
}

DWORD SAO_MEMBER::LoadReportMember_v1(KesDOG* document, LONG element) {
  SAO_MEMBER::Reset();
  if (!document) return 0;
  LONG number = 0;
  if (document->GetProperty(element, u"Type", &number)) type = number;
  if (document->GetProperty(element, u"uID", &number)) uID = static_cast<std::uint32_t>(number);
  document->GetProperty(element, u"Name", &name);
  document->GetProperty(element, u"Description", &description);
  document->GetProperty(element, u"RootOwner", &rootOwner);
  document->GetProperty(element, u"Locator", &locator);
  document->GetProperty(element, u"ParentSet", &parentSet);
  number = 0;
  document->GetProperty(element, u"m_propType", &number);
  propType = MemberTypeV1(number);

  QString text;
  if (document->GetProperty(element, u"value", &text)) {
    if (propType == SDT_DATETIME) {
      KESTIMESTAMP stamp;
      stamp.SetString(W(text));
      if (stamp.IsValid()) SetValue(stamp);
    } else {
      text = text.trimmed();
      if (IsSensitiveName(name) && !DecipherText(text, false))
        KeepUndecipheredText(text);
      else
        SetValueAsString(W(text));
    }
  }
  if (type != SMT_METHOD) return 0;

  std::vector<LONG> children;
  document->GetObjects(&children, u"KSAObjectMethodArgument", element, 0);
  for (LONG child : children) {
    QString argumentName, argumentDescription, defaultValue;
    LONG display = 0, argumentType = 0;
    document->GetProperty(child, u"Name", &argumentName);
    document->GetProperty(child, u"Description", &argumentDescription);
    document->GetProperty(child, u"uiDisplay", &display);
    document->GetProperty(child, u"Type", &argumentType);
    const bool hasDefault = document->GetProperty(child, u"Value", &defaultValue);
    const bool undeciphered = hasDefault && IsSensitiveName(argumentName) && !DecipherText(defaultValue, false);
    AddMethodArgument(W(argumentName), W(argumentDescription), ArgumentTypeV1(argumentType), SDST_NONE, 0, display, 1,
                      hasDefault && !undeciphered ? W(defaultValue) : nullptr, nullptr);
    if (undeciphered) arguments.back().KeepUndecipheredText(defaultValue);
  }
  document->CloseHandles(children);
  return 0;
}
