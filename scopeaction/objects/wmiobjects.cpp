#include "scopeaction/objects/wmiobjects.h"

#include <cstring>
#include <new>

#include "core/console.h"
#include "core/profile.h"
#include "core/textchars.h"
#include "outside/kesbase/varianthelper.h"
#include "outside/kesbase/wmi/wmitext.h"
#include "platform/text/qstring.h"
#include "scopeaction/objects/fsobjects.h"
#include "scopeaction/objects/objectdef.h"

namespace {

using W = CoreObjects::TextChars;
std::u16string U(const QString& text) { return text.toStdU16String(); }

constexpr const char16_t* kClassName = u"SA_ComputerWMI";
// The step result of a query definition whose query does not split.
constexpr HRESULT kQueryNotSplit = static_cast<HRESULT>(0x80071018u);

// The number "saoWMIobjects" of the profile's "Settings", 1 when it is not there or not a number.
DWORD ChosenListSwitch() {
  const kes::registry::Key key = OpenProfileKey(u"Settings", false, true);
  if (!key) return 1;
  BYTE data[8] = {};
  DWORD size = sizeof data;
  DWORD type = 0;
  if (key.queryValue(u"saoWMIobjects", &type, data, &size) != ERROR_SUCCESS || type != REG_DWORD ||
      size < sizeof(DWORD))
    return 1;
  DWORD value = 0;
  std::memcpy(&value, data, sizeof value);
  return value;
}

// WMI hands an unsigned 32-bit value out in a VT_I4 that keeps its bits; read signed, 2^31 and above would
// not fit the member's unsigned type.
void ReadUnsigned32(const CWMI_Property& property, CComVariant& value) {
  if (property.getType() == CIM_UINT32 && value.vt == VT_I4) value.vt = VT_UI4;
}

bool Offered(const CWMI_Property& property) {
  return !property.IsExcluded() && (property.getFlavor() & WBEM_FLAVOR_ORIGIN_SYSTEM) == 0 &&
         SA_WMIDataType(property.getType()) != SDT_NONE;
}

}  // namespace

SAO_DATATYPE SA_WMIDataType(std::uint16_t cimType) {
  switch (cimType & ~CIM_FLAG_ARRAY) {
    case CIM_SINT8:
    case CIM_UINT8:
      return SDT_BYTE;
    case CIM_SINT16:
    case CIM_SINT32:
      return SDT_INT32;
    case CIM_SINT64:
      return SDT_INT64;
    case CIM_UINT16:
    case CIM_UINT32:
    case CIM_CHAR16:
      return SDT_UINT32;
    case CIM_UINT64:
      return SDT_UINT64;
    case CIM_REAL32:
      return SDT_FLOAT;
    case CIM_REAL64:
      return SDT_DOUBLE;
    case CIM_STRING:
      return SDT_TEXT;
    case CIM_BOOLEAN:
      return SDT_BOOLEAN;
    case CIM_DATETIME:
      return SDT_DATETIME;
    default:
      return SDT_NONE;
  }
}

// --- the object -----------------------------------------------------------------------------------------

SA_ComputerWMI::SA_ComputerWMI(int flag) : SA_baseObject(SAO_GetObjectDef(kClassName), flag), m_bRunInstance(flag) {
  m_csObjectName.clear();
  m_csTypeQualifier = QStringLiteral("WMI");
  m_WMIObject.m_AutoRefresh = 1;
}

SA_ComputerWMI::~SA_ComputerWMI() = default;

HRESULT SA_ComputerWMI::Bind(const char16_t* name) { return SA_BindPassThrough(this, name); }

HRESULT SA_ComputerWMI::SetRuntimeParams(const char16_t* params) {
  m_csRuntimeParams = kes::text::toQString(params);
  if (!m_csRuntimeParams.isEmpty()) {
    m_WMIObject.Reset(0);
    m_bHoldsObject = false;
    if (!SA_IsWMIQueryDefinition(m_csRuntimeParams)) {
      if (const HRESULT hr = m_WMIObject.Bind(m_csRuntimeParams, 0); FAILED(hr)) return hr;
      m_bHoldsObject = true;
      m_csObjectType = CWMI_Base::GetClassFriendlyName(m_WMIObject.getName());
      m_csObjectTypeDescription = m_WMIObject.getDescription();
    } else if (const SA_WMI_QUERY_DEFINITION definition = SA_ReadWMIQueryDefinition(m_csRuntimeParams);
               definition.valid) {
      m_csObjectType = definition.name;
      m_csObjectTypeDescription.clear();
    }
  }
  if (m_bRunInstance == 0) declareObjectMembers();
  return S_OK;
}

bool SA_ComputerWMI::MakePropertyMember(const CWMI_Property& property, const QString& runtimeParams, unsigned uID,
                                        const QString& parentSet, SAO_MEMBER* out) const {
  if (!Offered(property)) return false;
  const QString caption = property.getCaption(), units = property.getUnits();
  const QString name = units.isEmpty() ? caption : QStringLiteral("%1 in %2").arg(caption, units);
  const int read = property.CanRead() ? 1 : 0;
  out->SetAsAttribute(W(m_csObjectType), W(name), W(property.getDescription()), SA_WMIDataType(property.getType()),
                      SDST_NONE, property.IsArray() ? 1 : 0, read, property.CanWrite() ? 1 : 0, read, 1, 0,
                      W(parentSet), uID);
  out->param = property.getName();
  out->SetRuntimeParams(W(runtimeParams));
  return true;
}

HRESULT SA_ComputerWMI::AddPropertyMembers(SAO_MEMBER_LIST* list, unsigned firstId, const QString& parentSet) const {
  CWMI_PropertyList properties;
  QStringList selection;
  QString runtimeParams;
  if (!SA_IsWMIQueryDefinition(m_csRuntimeParams)) {
    if (!m_bHoldsObject) return S_OK;
    if (const HRESULT hr = m_WMIObject.getProperties(properties, 0, 1, 0); FAILED(hr)) return hr;
    runtimeParams = m_WMIObject.getPath();
  } else {
    const SA_WMI_QUERY_DEFINITION definition = SA_ReadWMIQueryDefinition(m_csRuntimeParams);
    if (!definition.valid) return S_OK;
    QString className;
    if (FAILED(CWMI_Base::ParseQueryString(definition.query, className, selection))) return kQueryNotSplit;
    if (selection.size() == 1 && selection.front() == QStringLiteral("*")) selection.clear();
    CWMI_Class queried;
    if (const HRESULT hr = queried.Bind(definition.nameSpace + u':' + className, 0); FAILED(hr)) return hr;
    if (const HRESULT hr = queried.getProperties(properties, 0, 1, 0); FAILED(hr)) return hr;
    runtimeParams = m_csRuntimeParams;
  }
  unsigned uID = firstId;
  for (const CWMI_Property& property : properties) {
    if (!selection.isEmpty() && !selection.contains(property.getName().toLower())) continue;
    SAO_MEMBER member;
    if (MakePropertyMember(property, runtimeParams, uID, parentSet, &member)) {
      list->push_back(std::move(member));
      ++uID;
    }
  }
  return S_OK;
}

void SA_ComputerWMI::AddMethodMembers(SAO_MEMBER_LIST* list) const {
  CWMI_MethodList methods;
  if (FAILED(m_WMIObject.getMethods(methods, 28))) return;
  const QString path = m_WMIObject.getPath();
  unsigned uID = 0;
  for (const CWMI_Method& method : methods) {
    if (!method.IsProviderCreate() && method.getName().compare(QStringLiteral("Create"), Qt::CaseInsensitive) != 0 &&
        method.HasReturnValues())
      continue;
    SAO_MEMBER member;
    member.SetAsMethod(W(m_csObjectType), W(method.getDisplayName()), W(method.getDescription()),
                       method.IsParameterless() ? 0 : 1, 1, 0, nullptr, uID++);
    bool offered = true;
    for (const CWMI_Property& parameter : method.InParameters()) {
      const SAO_DATATYPE type = SA_WMIDataType(parameter.getType());
      if (type == SDT_NONE) {
        offered = false;
        break;
      }
      QString single;
      QStringList texts;
      bool hasDefault = false, listDefault = false;
      if (parameter.HasValue()) {
        CComVariant value;
        if (SUCCEEDED(parameter.GetValue(&value))) {
          if (parameter.IsArray())
            listDefault = hasDefault = SUCCEEDED(CVariantHelper::GetVariantArrayValues(&value, &texts));
          else
            hasDefault = parameter.GetValueAsString(single) == S_OK;
        }
      }
      member.AddMethodArgument(W(parameter.getCaption()), W(parameter.getDescription()), type, SDST_NONE,
                               parameter.IsArray() ? 1 : 0, parameter.IsDisplayed() ? 1 : 0,
                               parameter.IsRequired() || parameter.IsKeyRequired() ? 1 : 0,
                               hasDefault && !listDefault ? W(single).c_str() : nullptr, W(parameter.getName()).c_str());
      if (listDefault) member.arguments.back().SetValueAsString(&texts);
    }
    if (!offered) continue;
    member.param = method.getName();
    member.SetRuntimeParams(W(path));
    list->push_back(std::move(member));
  }
}

void SA_ComputerWMI::AddChosenObjects(SAO_MEMBER_LIST* list) const {
  if (const HRESULT hr = CWMI_Namespace::testOpenRootnamespace(); FAILED(hr)) {
    SendConsoleMessage(MB_ICONERROR,
                       u"Failed to query information on the local WMI Repository. %s.\nWMI Objects information will "
                       u"not be available",
                       U(CWMI_Base::GetErrorString(hr)).c_str());
    return;
  }
  QStringList entries;
  CWMI_Base::LoadListOfRootobjects(entries, ChosenListSwitch() != 0 ? QString() : QStringLiteral("sao"));
  const SAO_RUNTIME_CLASS* self = getObjectClass(kClassName);
  unsigned uID = 0;
  for (const QString& entry : entries) {
    const unsigned id = uID++;
    QString name, param;
    if (SA_IsWMIQueryDefinition(entry)) {
      const SA_WMI_QUERY_DEFINITION definition = SA_ReadWMIQueryDefinition(entry);
      if (!definition.valid) continue;
      name = param = definition.name;
    } else {
      QString nameSpace, className;
      if (FAILED(CWMI_Base::ParsePath(entry, nameSpace, className)) || className.isEmpty()) continue;
      name = CWMI_Base::GetClassFriendlyName(className);
      param = className;
    }
    SAO_MEMBER& member = list->emplace_back();
    member.SetAsObjectAttribute(W(m_csObjectType), W(name), u"", self, W(entry), 1, 1, nullptr, id);
    member.param = param;
  }
}

void SA_ComputerWMI::declareObjectMembers() {
  m_Members.clear();
  const W owner(m_csObjectType);
  if (m_csRuntimeParams.isEmpty()) {
    m_Members.emplace_back().SetAsManagementFnc(owner, u"Manage WMI Objects...  ",
                                                u"Click here to modify the list of accessible WMI objects.", 85, 1, 1,
                                                1);
    AddChosenObjects(&m_Members);
    return;
  }
  const QString set = m_csObjectType + QStringLiteral(" Information");
  const bool query = SA_IsWMIQueryDefinition(m_csRuntimeParams);
  SAO_MEMBER& setMember = m_Members.emplace_back();
  setMember.SetAsAttributeSet(owner, W(set), u"Report all the properties of this object", 0);
  setMember.SetRuntimeParams(W(query ? m_csRuntimeParams : m_WMIObject.getPath()));
  AddPropertyMembers(&m_Members, 1, set);
  if (!query && m_bHoldsObject) AddMethodMembers(&m_Members);
}

int SA_ComputerWMI::GetAttributeSetProperties(const char16_t*, SAO_MEMBER_LIST* list) {
  SAO_MEMBER_LIST properties;
  AddPropertyMembers(&properties, 0, QString());
  return SA_AppendMembersOnce(
      m_Members, std::move(properties),
      [](const SAO_MEMBER& a, const SAO_MEMBER& b) { return a.type == b.type && a.param == b.param; }, list);
}

// --- values and methods ----------------------------------------------------------------------------------

HRESULT SA_ComputerWMI::QueryObjectProperty(SAO_MEMBER* member) {
  if (!member) return E_INVALIDARG;
  member->ResetValue();
  HRESULT hr = SA_E_UNKNOWN_MEMBER;
  if (m_bHoldsObject) {
    CWMI_Property property;
    hr = m_WMIObject.getProperty(member->param, property);
    if (SUCCEEDED(hr)) {
      CComVariant value;
      hr = property.GetValue(&value);
      if (SUCCEEDED(hr)) {
        ReadUnsigned32(property, value);
        // A value the member's type cannot hold is a failed read, not a good one without value.
        hr = member->SetValue(&value);
      }
    }
  }
  member->SetObjectStatus(hr);
  return hr;
}

HRESULT SA_ComputerWMI::SetObjectProperty(SAO_MEMBER* member) {
  if (!member) return E_INVALIDARG;
  HRESULT hr = SA_E_UNKNOWN_MEMBER;
  if (m_bHoldsObject) {
    CWMI_Property property;
    hr = m_WMIObject.getProperty(member->param, property);
    if (SUCCEEDED(hr)) {
      CComVariant value;
      member->GetValue(&value);
      hr = property.SetValue(&value);
    }
    if (SUCCEEDED(hr)) hr = m_WMIObject.updateProperties(CWMI_PropertyList{property}, nullptr, 1);
  }
  member->SetObjectStatus(hr);
  return hr;
}

HRESULT SA_ComputerWMI::SetObjectPropertiesApply() {
  if (!m_bHoldsObject) return SA_E_UNKNOWN_MEMBER;
  return m_WMIObject.updateProperties({}, nullptr, 0);
}

HRESULT SA_ComputerWMI::ExecObjectMethod(SAO_MEMBER* member, QString* errorText) {
  if (errorText) errorText->clear();
  if (!member || !m_bHoldsObject) return SA_E_UNKNOWN_MEMBER;
  CWMI_MethodList methods;
  const HRESULT listed = m_WMIObject.getMethods(methods, 28);
  if (FAILED(listed)) return listed;
  HRESULT result = SA_E_UNKNOWN_MEMBER;
  const bool instance = m_WMIObject.IsInstance();
  for (CWMI_Method& method : methods) {
    if (method.getName() != member->param) continue;
    HRESULT hr = S_OK;
    for (const METHOD_ARGUMENT& argument : member->arguments) {
      // An argument left without value passes none, as WMI's optional parameters expect.
      if (!argument.IsValueInitialized()) continue;
      bool taken = false;
      for (CWMI_Property& parameter : method.InParameters()) {
        if (parameter.getName() != argument.param) continue;
        CComVariant value;
        argument.GetValue(&value);
        hr = parameter.SetValue(&value);
        taken = true;
        break;
      }
      // One given for a parameter this object's method lacks would run the method without it.
      if (!taken) {
        hr = WBEM_E_INVALID_PARAMETER;
        if (errorText)
          *errorText = QStringLiteral("The method %1 has no parameter \"%2\" here; it did not run.")
                           .arg(member->name, argument.param.isEmpty() ? argument.name : argument.param);
      }
      if (FAILED(hr)) break;
    }
    if (SUCCEEDED(hr) && method.IsStatic() != instance) {
      hr = m_WMIObject.executeMethod(method);
      const CWMI_Property* code = SUCCEEDED(hr) ? method.GetReturnCode() : nullptr;
      if (code && code->HasValue()) {
        const std::int64_t returned = code->cimValue().toInt64().value_or(0);
        if (returned != 0) {
          hr = static_cast<HRESULT>(0x80070000u | static_cast<std::uint32_t>(returned));
          if (errorText) *errorText = method.GetReturnCodeText(returned);
        }
      }
    }
    result = hr;
  }
  return result;
}

// --- listing ---------------------------------------------------------------------------------------------

HRESULT SA_ComputerWMI::InstanciateObjectChildMembers(const char16_t* params, SA_OBJECT_LIST* list) {
  if (!list) return E_INVALIDARG;
  list->clear();
  const QString definition = kes::text::toQString(params);
  CWMI_ClassList items;
  QString typeName, childParams;
  HRESULT hr = S_OK;
  if (!SA_IsWMIQueryDefinition(definition)) {
    QString path = definition;
    // A path the computer cannot be put into would list this computer instead of the target.
    if (hr = CWMI_Base::SetPathStrFocus(path, m_csObjectName); FAILED(hr)) return hr;
    if (hr = m_WMIObject.Bind(path, 0); FAILED(hr)) return hr;
    typeName = CWMI_Base::GetClassFriendlyName(m_WMIObject.getName());
    if (hr = m_WMIObject.GetInstances(nullptr, 0xFFFFFFFF, items); FAILED(hr)) return hr;
    auto itself = std::make_unique<CWMI_Class>();
    if (const HRESULT bound = itself->Bind(path, 0); FAILED(bound)) return bound;
    items.push_back(std::move(itself));
    childParams = path;
  } else {
    const SA_WMI_QUERY_DEFINITION query = SA_ReadWMIQueryDefinition(definition);
    // One without its name would list objects of no type, which the run record has no place for.
    if (!query.valid) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    typeName = query.name;
    // As for a class: a name with a separator in it would take the query to another computer or namespace.
    if (!kes::kesbasewmi::ValidComputer(U(m_csObjectName))) return E_INVALIDARG;
    CWMI_Namespace nameSpace;
    hr = nameSpace.Bind(QStringLiteral("\\\\") + m_csObjectName + u'\\' + query.nameSpace);
    if (SUCCEEDED(hr)) hr = nameSpace.ExecuteQuery(query.query, nullptr, 0xFFFFFFFF, items);
    childParams = definition;
  }
  if (FAILED(hr)) return hr;
  try {
    list->reserve(items.size());
    for (std::unique_ptr<CWMI_Class>& item : items) {
      auto object = std::make_unique<SA_ComputerWMI>(1);
      object->m_WMIObject = *item;
      object->m_WMIObject.m_AutoRefresh = 1;
      object->m_bHoldsObject = true;
      object->m_csObjectName = object->m_csBindString = item->getFriendlyName();
      object->m_bNoOwnValues = item->getGenus() != WBEM_GENUS_INSTANCE ? 1 : 0;
      object->m_csObjectType = typeName;
      object->m_csRuntimeParams = childParams;
      list->push_back(std::move(object));
      item.reset();
    }
  } catch (const std::bad_alloc&) {
    list->clear();
    return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
  }
  return hr;
}

// --- membership ------------------------------------------------------------------------------------------

int SA_ComputerWMI::IsWMIObjectMember(const SAO_MEMBER* member, QString* key, QString* value) {
  if (!member) return 0;
  const QString params = member->GetRuntimeParams();
  if (params.isEmpty()) return 0;
  QString groupKey;
  if (!SA_IsWMIQueryDefinition(params)) {
    QString path = params, nameSpace, className;
    if (FAILED(CWMI_Base::SetPathStrFocus(path, QStringLiteral(".")))) return 0;
    if (FAILED(CWMI_Base::ParsePath(path, nameSpace, className)) || nameSpace.isEmpty() || className.isEmpty())
      return 0;
    groupKey = path;
  } else {
    const SA_WMI_QUERY_DEFINITION definition = SA_ReadWMIQueryDefinition(params);
    QString className;
    QStringList selection;
    if (!definition.valid || FAILED(CWMI_Base::ParseQueryString(definition.query, className, selection))) return 0;
    groupKey = definition.nameSpace + u':' + className;
  }
  if (key) *key = groupKey;
  if (value) *value = member->param;
  return 1;
}
