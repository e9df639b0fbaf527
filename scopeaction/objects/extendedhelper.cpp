#include "scopeaction/objects/extendedhelper.h"

#include <array>

#include "core/console.h"
#include "core/textchars.h"
#include "core/timestamp.h"
#include "outside/kesbase/kesbaseapp.h"
#include "outside/kesbase/objects/rootobject.h"
#include "outside/kesbase/uxnetadsibase.h"
#include "outside/kesbase/uxsecurity.h"
#include "outside/kesbase/uxwin32.h"
#include "platform/com/largeinteger.h"
#include "platform/text/qstring.h"
#include "scopeaction/objects/baseobject.h"

namespace {

using W = CoreObjects::TextChars;

constexpr char16_t kChoiceValue[] = u"RootObjects";
constexpr char16_t kSidSyntax[] = u"2.5.5.17";

constexpr std::array<const char16_t*, 8> kTimeStampNames = {
    u"lastLogon",     u"lastLogoff", u"pwdLastSet",  u"lastLogonTimestamp", u"accountExpires",
    u"badPasswordTime", u"lockoutTime", u"msDS-Cached-Membership-Time-Stamp",
};

// The member type of an attribute; SDT_NONE when no member fits it.
SAO_DATATYPE MemberType(const ADsProperty& property) {
  const bool stamp = SA_ADSI_ExtendedHelper::IsAttributeTimeStamp(W(property.m_Name));
  const ADSTYPE adsType = property.GetADsType();
  switch (property.GetVarType()) {
    case VT_I4:
      return SDT_INT32;
    case VT_R4:
      return SDT_FLOAT;
    case VT_R8:
      return SDT_DOUBLE;
    case VT_BOOL:
      return SDT_BOOLEAN;
    case VT_UI1:
      return SDT_BYTE;
    case VT_I8:
      return adsType == ADSTYPE_LARGE_INTEGER && stamp ? SDT_DATETIME : SDT_INT64;
    case VT_DATE:
      return SDT_DATETIME;
    case VT_BSTR:
      return SDT_TEXT;
    default:
      break;
  }
  switch (adsType) {
    case ADSTYPE_DN_STRING:
    case ADSTYPE_CASE_EXACT_STRING:
    case ADSTYPE_CASE_IGNORE_STRING:
    case ADSTYPE_PRINTABLE_STRING:
    case ADSTYPE_NUMERIC_STRING:
    case ADSTYPE_OCTET_STRING:
    case ADSTYPE_OCTET_LIST:
      return SDT_TEXT;
    case ADSTYPE_BOOLEAN:
      return SDT_BOOLEAN;
    case ADSTYPE_INTEGER:
      return SDT_INT32;
    case ADSTYPE_LARGE_INTEGER:
      return stamp ? SDT_DATETIME : SDT_INT64;
    default:
      return SDT_NONE;
  }
}

kes::registry::Key ChoiceKey(const QString& className, bool create) {
  const kes::registry::Key app = CKesBaseApp::GetAppRegKey();
  kes::registry::Key key;
  if (!app) return key;
  const std::u16string name = u"adsiEx" + className.toStdU16String();
  if (create)
    app.createKey(name, KEY_ALL_ACCESS, key);
  else
    app.openKey(name, KEY_READ, key);
  return key;
}

// Converts a single value or every element of an array with one.
template <typename Convert>
HRESULT ConvertEach(VARIANT* value, Convert convert) {
  if (!value) return E_INVALIDARG;
  if (!(value->vt & VT_ARRAY)) return convert(value);
  SAFEARRAY* source = value->parray;
  LONG lower = 0, upper = -1;
  if (FAILED(SafeArrayGetLBound(source, 1, &lower)) || FAILED(SafeArrayGetUBound(source, 1, &upper)))
    return E_INVALIDARG;
  const ULONG count = upper >= lower ? static_cast<ULONG>(upper - lower + 1) : 0;
  SAFEARRAY* converted = SafeArrayCreateVector(VT_VARIANT, 0, count);
  if (!converted) return E_OUTOFMEMORY;
  for (ULONG i = 0; i < count; ++i) {
    CComVariant element;
    const LONG from = lower + static_cast<LONG>(i);
    HRESULT hr = value->vt == (VT_ARRAY | VT_VARIANT) ? SafeArrayGetElement(source, &from, &element)
                                                       : SafeArrayGetVariant(source, from, &element);
    if (SUCCEEDED(hr)) hr = convert(&element);
    const LONG to = static_cast<LONG>(i);
    if (SUCCEEDED(hr)) hr = SafeArrayPutElement(converted, &to, &element);
    if (FAILED(hr)) {
      SafeArrayDestroy(converted);
      return hr;
    }
  }
  VariantClear(value);
  value->vt = VT_ARRAY | VT_VARIANT;
  value->parray = converted;
  return S_OK;
}

// The 64-bit value of a LargeInteger object; an empty or null value is 0.
HRESULT ReadLargeInteger(const VARIANT* value, LONGLONG* out) {
  *out = 0;
  if (value->vt == VT_EMPTY || value->vt == VT_NULL) return S_OK;
  if (value->vt != VT_DISPATCH || !value->pdispVal) return DISP_E_TYPEMISMATCH;
  IADsLargeInteger* li = nullptr;
  HRESULT hr = value->pdispVal->QueryInterface(IID_IADsLargeInteger, reinterpret_cast<void**>(&li));
  if (FAILED(hr)) return hr;
  LONG high = 0, low = 0;
  hr = li->get_HighPart(&high);
  if (SUCCEEDED(hr)) hr = li->get_LowPart(&low);
  li->Release();
  if (SUCCEEDED(hr))
    *out = static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(high)) << 32) | static_cast<DWORD>(low));
  return hr;
}

HRESULT WriteLargeInteger(LONGLONG number, VARIANT* value) {
  IADsLargeInteger* li = nullptr;
  if (const HRESULT hr = CreateLargeInteger(&li); FAILED(hr)) return hr;
  li->put_HighPart(static_cast<LONG>(static_cast<ULONGLONG>(number) >> 32));
  li->put_LowPart(static_cast<LONG>(static_cast<DWORD>(static_cast<ULONGLONG>(number))));
  VariantClear(value);
  value->vt = VT_DISPATCH;
  value->pdispVal = li;
  return S_OK;
}

HRESULT WriteText(const std::u16string& text, VARIANT* value) {
  BSTR bstr = SysAllocString(text.c_str());
  if (!bstr) return E_OUTOFMEMORY;
  VariantClear(value);
  value->vt = VT_BSTR;
  value->bstrVal = bstr;
  return S_OK;
}

KESTIMESTAMP StampOf(const VARIANT* value) {
  KESTIMESTAMP stamp;
  CComVariant text;
  if (SUCCEEDED(VariantChangeType(&text, value, 0, VT_BSTR)) && text.bstrVal) stamp.SetString(text.bstrVal);
  return stamp;
}

// The bytes of a VT_UI1 array, or of an array of numbers.
bool BytesOf(const VARIANT* value, std::vector<BYTE>* bytes) {
  if (!(value->vt & VT_ARRAY) || !value->parray) return false;
  LONG lower = 0, upper = -1;
  if (FAILED(SafeArrayGetLBound(value->parray, 1, &lower)) || FAILED(SafeArrayGetUBound(value->parray, 1, &upper)))
    return false;
  for (LONG i = lower; i <= upper; ++i) {
    CComVariant element;
    if (value->vt == (VT_ARRAY | VT_UI1)) {
      BYTE b = 0;
      if (FAILED(SafeArrayGetElement(value->parray, &i, &b))) return false;
      bytes->push_back(b);
      continue;
    }
    if (FAILED(SafeArrayGetVariant(value->parray, i, &element))) return false;
    CComVariant number;
    if (FAILED(VariantChangeType(&number, &element, 0, VT_UI1))) return false;
    bytes->push_back(number.bVal);
  }
  return true;
}

struct ParamFields {
  QString name;
  QString syntax;
};

ParamFields SplitParam(const SAO_MEMBER& member) {
  const QString param = member.GetValueData();
  return {param.section(u'|', 0, 0), param.section(u'|', 1, 1)};
}

}  // namespace

QString SA_ADSI_ExtendedHelper::getOtypeClassName() const {
  switch (type_) {
    case ADSIEX_USER:
      return QStringLiteral("User");
    case ADSIEX_COMPUTER:
      return QStringLiteral("Computer");
    case ADSIEX_GROUP:
      return QStringLiteral("Group");
  }
  return {};
}

HRESULT SA_ADSI_ExtendedHelper::adexQueryAllAvailableAttributes() {
  if (schema_) return S_OK;
  auto list = std::make_shared<std::vector<ADsProperty>>();
  const HRESULT hr = UxNetADSIbase::schema_GetObjectProperties(W(getOtypeClassName()), list.get());
  if (FAILED(hr)) return hr;
  std::erase_if(*list, [](const ADsProperty& property) { return !adexIsAttributeSupported(&property); });
  schema_ = std::move(list);
  return hr;
}

namespace {
void ReportSchemaFailure(HRESULT hr) {
  SendConsoleMessage(MB_ICONWARNING,
                     u"Failed to query Active Directory attributes. Extended Active Directory Attributes in Scope "
                     u"Action will not be available.\n%s",
                     Uxwin32::GetErrorString(hr, 0).toStdU16String().c_str());
}
}  // namespace

int SA_ADSI_ExtendedHelper::adexGetAvailablePropertySets(QStringList* sets) {
  if (!sets) return 0;
  sets->clear();
  if (const HRESULT hr = adexQueryAllAvailableAttributes(); FAILED(hr)) {
    ReportSchemaFailure(hr);
    return 0;
  }
  for (const ADsProperty& property : *schema_)
    if (!sets->contains(property.m_PropertySet)) sets->append(property.m_PropertySet);
  return static_cast<int>(sets->size());
}

int SA_ADSI_ExtendedHelper::adexGetAvailableAD_Attributes(const char16_t* set, std::vector<ADsProperty>* list) {
  if (!list) return 0;
  list->clear();
  if (const HRESULT hr = adexQueryAllAvailableAttributes(); FAILED(hr)) {
    ReportSchemaFailure(hr);
    return 0;
  }
  const QString wanted = kes::text::toQString(set);
  for (const ADsProperty& property : *schema_)
    if (property.m_PropertySet.compare(wanted, Qt::CaseInsensitive) == 0) list->push_back(property);
  return static_cast<int>(list->size());
}

void SA_ADSI_ExtendedHelper::adexLoadDefinedAttributes(std::vector<ADsProperty>* list) const {
  if (!list) return;
  list->clear();
  const kes::registry::Key key = ChoiceKey(getOtypeClassName(), false);
  if (!key) return;
  std::vector<std::u16string> lines;
  if (key.getMultiString(kChoiceValue, lines) != ERROR_SUCCESS) return;
  for (const std::u16string& line : lines) {
    ADsProperty property;
    if (property.DeSerialize(kes::text::toQString(line)) && adexIsAttributeSupported(&property))
      list->push_back(std::move(property));
  }
  UxNetADSIbase::schema_SortObjectProperties(list);
}

DWORD SA_ADSI_ExtendedHelper::adexSaveDefinedAttributes(const std::vector<ADsProperty>& list) const {
  const kes::registry::Key key = ChoiceKey(getOtypeClassName(), true);
  if (!key) return ERROR_INVALID_HANDLE;
  std::vector<std::u16string> lines;
  for (const ADsProperty& property : list) lines.push_back(property.Serialize().toStdU16String());
  return key.setMultiString(kChoiceValue, lines);
}

bool SA_ADSI_ExtendedHelper::adexIsAttributeSupported(const ADsProperty* property) {
  if (!property) return false;
  switch (property->GetVarType()) {
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_DATE:
    case VT_BSTR:
    case VT_BOOL:
    case VT_UI1:
    case VT_I8:
      return true;
    default:
      break;
  }
  const ADSTYPE adsType = property->GetADsType();
  return (adsType >= ADSTYPE_DN_STRING && adsType <= ADSTYPE_LARGE_INTEGER) || adsType == ADSTYPE_OCTET_LIST ||
         adsType == ADSTYPE_TIMESTAMP;
}

bool SA_ADSI_ExtendedHelper::IsAttributeTimeStamp(const char16_t* name) {
  if (!name) return false;
  const QString text = kes::text::toQString(name);
  for (const char16_t* stamp : kTimeStampNames)
    if (text.compare(kes::text::toQString(stamp), Qt::CaseInsensitive) == 0) return true;
  return false;
}

int SA_ADSI_ExtendedHelper::adexGetDefineAD_Attributes(const char16_t* objectType, const char16_t* set,
                                                       SAO_MEMBER_LIST* list) const {
  if (!list) return 0;
  list->clear();
  if (!UxNetADSI::IsActiveDirectoryEnabled()) return 0;
  std::vector<ADsProperty> chosen;
  adexLoadDefinedAttributes(&chosen);
  for (std::size_t n = 0; n < chosen.size(); ++n)
    adexdeclareADsProperty(objectType, set, &chosen[n], static_cast<unsigned>(n), list);
  return static_cast<int>(list->size());
}

void SA_ADSI_ExtendedHelper::adexdeclareADsProperty(const char16_t* objectType, const char16_t* set,
                                                    const ADsProperty* property, unsigned n, SAO_MEMBER_LIST* list) {
  if (!property || !list) return;
  const SAO_DATATYPE type = MemberType(*property);
  if (type == SDT_NONE) return;
  const QString description =
      property->m_SystemOnly ? property->m_Name + QStringLiteral(" [System: ") + property->GetSyntaxName() + u']'
                             : property->m_Name + QStringLiteral(" [") + property->GetSyntaxName() + u']';
  SAO_MEMBER& member = list->emplace_back();
  member.SetAsAttribute(objectType, W(property->m_FriendlyName), W(description), type, SDST_NONE,
                        property->m_MultiValued ? 1 : 0, 1, 1, 1, 0, 0, set, SA_EXTENDED_MEMBER_BASE + n);
  member.SetValueData(W(property->m_Name + u'|' + property->m_Syntax));
}

HRESULT SA_ADSI_ExtendedHelper::adexQueryObjectProperty(const CKesRootObject* entry, SAO_MEMBER* member) {
  if (!entry || !member) return E_INVALIDARG;
  const ParamFields fields = SplitParam(*member);
  CComVariant value;
  HRESULT hr = entry->GetAD_Attribute(W(fields.name), &value);
  // A value that does not convert is no value: the query fails with the reason, so that nothing compares
  // or acts on what was not read.
  if (SUCCEEDED(hr)) {
    const bool largeInteger = ADsProperty::GetVarType(fields.syntax) == VT_DISPATCH;
    if (member->propType == SDT_TEXT && fields.syntax == kSidSyntax) {
      std::vector<BYTE> bytes;
      QString text;
      if (!BytesOf(&value, &bytes))
        hr = DISP_E_TYPEMISMATCH;
      else if (const DWORD error =
                   Uxsecurity::GetStringfromSIDBytes(bytes.data(), static_cast<DWORD>(bytes.size()), &text))
        hr = HRESULT_FROM_WIN32(error);
      else
        hr = WriteText(text.toStdU16String(), &value);
    } else if (member->propType == SDT_DATETIME) {
      if (largeInteger)
        hr = IsAttributeTimeStamp(W(fields.name)) ? adexconvertDISPATCHLItoGTS(&value)
                                                  : adexconvertDISPATCHLItoI64(&value);
      else
        hr = adexconvertDATEtoGTS(&value);
    } else if (member->propType == SDT_INT64 && largeInteger) {
      // Declared as a number, so stored as one: the LargeInteger object converts to nothing else.
      hr = adexconvertDISPATCHLItoI64(&value);
    }
    if (SUCCEEDED(hr)) hr = member->SetValue(&value);
  }
  member->SetObjectStatus(SA_LiveResult(hr));
  return hr;
}

HRESULT SA_ADSI_ExtendedHelper::adexSetObjectProperty(CKesRootObject* entry, SAO_MEMBER* member) {
  if (!entry || !member) return E_INVALIDARG;
  const ParamFields fields = SplitParam(*member);
  CComVariant value;
  if (const HRESULT hr = member->GetValue(&value); FAILED(hr)) return hr;
  const bool largeInteger = ADsProperty::GetVarType(fields.syntax) == VT_DISPATCH;
  HRESULT converted = S_OK;
  if (member->propType == SDT_DATETIME) {
    if (largeInteger)
      converted = IsAttributeTimeStamp(W(fields.name)) ? adexconvertGTStoDISPATCHLI(&value)
                                                       : adexconvertI64toDISPATCHLI(&value);
    else
      converted = adexconvertGTStoDATE(&value);
  } else if (member->propType == SDT_INT64 && largeInteger) {
    converted = adexconvertI64toDISPATCHLI(&value);
  }
  if (FAILED(converted)) return converted;
  return entry->SetAD_Attribute(W(fields.name), &value);
}

HRESULT SA_ADSI_ExtendedHelper::adexconvertDISPATCHLItoGTS(VARIANT* value) {
  return ConvertEach(value, [](VARIANT* one) {
    LONGLONG fileTime = 0;
    if (const HRESULT hr = ReadLargeInteger(one, &fileTime); FAILED(hr)) return hr;
    const KESTIMESTAMP stamp = UxNetADSIbase::GetTimeStampFromLI(static_cast<ULONGLONG>(fileTime));
    return WriteText(stamp.GetString(), one);
  });
}

HRESULT SA_ADSI_ExtendedHelper::adexconvertGTStoDISPATCHLI(VARIANT* value) {
  return ConvertEach(value, [](VARIANT* one) {
    const KESTIMESTAMP stamp = StampOf(one);
    return WriteLargeInteger(static_cast<LONGLONG>(UxNetADSIbase::GetLiFromGTimeStamp(stamp)), one);
  });
}

HRESULT SA_ADSI_ExtendedHelper::adexconvertDISPATCHLItoI64(VARIANT* value) {
  return ConvertEach(value, [](VARIANT* one) {
    LONGLONG number = 0;
    if (const HRESULT hr = ReadLargeInteger(one, &number); FAILED(hr)) return hr;
    VariantClear(one);
    one->vt = VT_I8;
    one->llVal = number;
    return S_OK;
  });
}

HRESULT SA_ADSI_ExtendedHelper::adexconvertI64toDISPATCHLI(VARIANT* value) {
  return ConvertEach(value, [](VARIANT* one) {
    CComVariant number;
    if (const HRESULT hr = VariantChangeType(&number, one, 0, VT_I8); FAILED(hr)) return hr;
    return WriteLargeInteger(number.llVal, one);
  });
}

HRESULT SA_ADSI_ExtendedHelper::adexconvertDATEtoGTS(VARIANT* value) {
  return ConvertEach(value, [](VARIANT* one) {
    CComVariant date;
    if (const HRESULT hr = VariantChangeType(&date, one, 0, VT_DATE); FAILED(hr)) return hr;
    KESTIMESTAMP stamp;
    stamp.SetOleDateTime(date.date);
    return WriteText(stamp.GetString(), one);
  });
}

HRESULT SA_ADSI_ExtendedHelper::adexconvertGTStoDATE(VARIANT* value) {
  return ConvertEach(value, [](VARIANT* one) {
    const KESTIMESTAMP stamp = StampOf(one);
    VariantClear(one);
    one->vt = VT_DATE;
    one->date = stamp.GetOleDateTime();
    return S_OK;
  });
}
