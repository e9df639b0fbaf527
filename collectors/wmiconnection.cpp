#include "collectors/wmiconnection.h"

#include <cmath>
#include <limits>

#include "platform/text/qstring.h"
#include "platform/text/utf.h"
#include "platform/wmi/path.h"

namespace kes::collectors {
namespace {

constexpr HRESULT kWmiUnavailable = static_cast<HRESULT>(0x80071070u);
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x80070008u);

// The VARIANT type WMI hands out for a CIM type.
VARTYPE VariantTypeOf(wmi::CimType type) {
  switch (type) {
    case CIM_SINT8:
    case CIM_SINT16:
    case CIM_CHAR16:
      return VT_I2;
    case CIM_UINT8:
      return VT_UI1;
    case CIM_UINT16:
    case CIM_SINT32:
    case CIM_UINT32:
      return VT_I4;
    case CIM_REAL32:
      return VT_R4;
    case CIM_REAL64:
      return VT_R8;
    case CIM_BOOLEAN:
      return VT_BOOL;
    default:
      return VT_BSTR;
  }
}

HRESULT ElementToVariant(const wmi::CimValue::Element& element, VARTYPE vt, VARIANT& out) {
  VariantInit(&out);
  if (vt == VT_BSTR) {
    std::u16string text;
    if (const auto* s = std::get_if<std::u16string>(&element)) {
      text = *s;
    } else if (const auto* i = std::get_if<std::int64_t>(&element)) {
      text = wmi::CimValue::sint(*i, CIM_SINT64).text();
    } else if (const auto* u = std::get_if<std::uint64_t>(&element)) {
      text = wmi::CimValue::uint(*u, CIM_UINT64).text();
    } else if (const auto* d = std::get_if<double>(&element)) {
      text = wmi::CimValue::real(*d).text();
    } else if (const auto* b = std::get_if<bool>(&element)) {
      text = *b ? u"TRUE" : u"FALSE";
    }
    out.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!out.bstrVal) return E_OUTOFMEMORY;
    out.vt = VT_BSTR;
    return S_OK;
  }
  VARIANT wide;
  VariantInit(&wide);
  if (const auto* i = std::get_if<std::int64_t>(&element)) {
    wide.vt = VT_I8;
    wide.llVal = *i;
  } else if (const auto* u = std::get_if<std::uint64_t>(&element)) {
    // Unsigned 32-bit values keep their bits in VT_I4, as WMI hands them out.
    wide.vt = VT_I8;
    wide.llVal = vt == VT_I4 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(*u)) : static_cast<LONGLONG>(*u);
  } else if (const auto* d = std::get_if<double>(&element)) {
    wide.vt = VT_R8;
    wide.dblVal = *d;
  } else if (const auto* b = std::get_if<bool>(&element)) {
    wide.vt = VT_BOOL;
    wide.boolVal = *b ? VARIANT_TRUE : VARIANT_FALSE;
  } else {
    CComVariant text(std::get<std::u16string>(element).c_str());
    return VariantChangeType(&out, &text, 0, vt);
  }
  return VariantChangeType(&out, &wide, 0, vt);
}

// _wtol / _wtoi64: blanks, a sign, then digits; 0 when none.
std::int64_t ParseLeadingInteger(std::u16string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n' || text[i] == u'\r')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) value = value * 10 + (text[i] - u'0');
  return negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
}

HRESULT ReadProperty(const wmi::WmiObject& object, std::u16string_view name, VARIANT& out) {
  VariantClear(&out);
  if (!object) return WBEM_E_NOT_FOUND;
  // A declared property is converted where the object holds it; the system ones are made on the way.
  if (const wmi::CimValue* held = object.find(name)) return CimToVariant(*held, out);
  wmi::CimValue value;
  if (const HRESULT hr = object.get(name, value); FAILED(hr)) return hr;
  return CimToVariant(value, out);
}


// A value read (with the read's result) through an integer rule; the output stays as it was on a failure.
template <typename T>
HRESULT ConvertRead(HRESULT read, const VARIANT& value, HRESULT (*convert)(const VARIANT&, T&), T& out) {
  if (FAILED(read)) return read;
  T converted = 0;
  const HRESULT hr = convert(value, converted);
  if (SUCCEEDED(hr)) out = converted;
  return hr;
}

}  // namespace

HRESULT CimToVariant(const wmi::CimValue& value, VARIANT& out) {
  VariantInit(&out);
  if (value.isNull()) {
    out.vt = VT_NULL;
    return S_OK;
  }
  const VARTYPE vt = VariantTypeOf(value.type());
  if (!value.isArray()) return ElementToVariant(value.elements().front(), vt, out);
  SAFEARRAY* array = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(value.elements().size()));
  if (!array) return E_OUTOFMEMORY;
  LONG index = 0;
  for (const wmi::CimValue::Element& element : value.elements()) {
    CComVariant item;
    HRESULT hr = ElementToVariant(element, vt, item);
    if (SUCCEEDED(hr)) hr = SafeArrayPutVariant(array, index++, &item, 0);
    if (FAILED(hr)) {
      SafeArrayDestroy(array);
      return hr;
    }
  }
  out.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  out.parray = array;
  return S_OK;
}

HRESULT VariantToCim(const VARIANT& value, wmi::CimType type, bool array, wmi::CimValue& out) {
  if (value.vt == VT_EMPTY || value.vt == VT_NULL) {
    out = wmi::CimValue::null(type, array);
    return S_OK;
  }
  auto element = [](const VARIANT& v, wmi::CimValue::Element& e) -> HRESULT {
    switch (v.vt) {
      case VT_BSTR: e = std::u16string(BstrView(v.bstrVal)); return S_OK;
      case VT_BOOL: e = v.boolVal != VARIANT_FALSE; return S_OK;
      case VT_R4: e = static_cast<double>(v.fltVal); return S_OK;
      case VT_R8: e = v.dblVal; return S_OK;
      case VT_UI1: case VT_UI2: case VT_UI4: case VT_UINT: case VT_UI8: {
        CComVariant wide;
        if (FAILED(VariantChangeType(&wide, &v, 0, VT_UI8))) return WBEM_E_TYPE_MISMATCH;
        e = static_cast<std::uint64_t>(wide.ullVal);
        return S_OK;
      }
      default: {
        CComVariant wide;
        if (FAILED(VariantChangeType(&wide, &v, 0, VT_I8))) return WBEM_E_TYPE_MISMATCH;
        e = static_cast<std::int64_t>(wide.llVal);
        return S_OK;
      }
    }
  };
  auto kindOf = [](const wmi::CimValue::Element& e) {
    if (std::holds_alternative<std::u16string>(e)) return CIM_STRING;
    if (std::holds_alternative<bool>(e)) return CIM_BOOLEAN;
    if (std::holds_alternative<double>(e)) return CIM_REAL64;
    if (std::holds_alternative<std::uint64_t>(e)) return CIM_UINT64;
    return CIM_SINT64;
  };
  wmi::CimValue raw;
  if (value.vt & VT_ARRAY) {
    if (!value.parray) return E_INVALIDARG;
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(value.parray, 1, &lower);
    SafeArrayGetUBound(value.parray, 1, &upper);
    std::vector<wmi::CimValue::Element> elements;
    wmi::CimType kind = CIM_STRING;
    for (LONG i = lower; i <= upper; ++i) {
      CComVariant item;
      if (const HRESULT hr = SafeArrayGetVariant(value.parray, i, &item); FAILED(hr)) return hr;
      wmi::CimValue::Element e;
      if (const HRESULT hr = element(item, e); FAILED(hr)) return hr;
      kind = kindOf(e);
      elements.push_back(std::move(e));
    }
    raw = wmi::CimValue::array(kind, std::move(elements));
  } else {
    wmi::CimValue::Element e;
    if (const HRESULT hr = element(value, e); FAILED(hr)) return hr;
    if (const auto* s = std::get_if<std::u16string>(&e)) raw = wmi::CimValue::string(*s);
    else if (const auto* b = std::get_if<bool>(&e)) raw = wmi::CimValue::boolean(*b);
    else if (const auto* d = std::get_if<double>(&e)) raw = wmi::CimValue::real(*d);
    else if (const auto* u = std::get_if<std::uint64_t>(&e)) raw = wmi::CimValue::uint(*u, CIM_UINT64);
    else raw = wmi::CimValue::sint(std::get<std::int64_t>(e), CIM_SINT64);
  }
  return wmi::coerce(raw, type, array, out);
}

CWmiConnection::CWmiConnection(machine::Machine computer) : computer_(std::move(computer)) {}

void CWmiConnection::Close() {
  results_.clear();
  services_ = {};
  object_ = {};
  class_ = {};
  relPath_.clear();
}

HRESULT CWmiConnection::Open(std::u16string_view path) {
  Close();
  std::u16string nameSpace, objectPart;
  SplitWmiPath(path, nameSpace, objectPart);
  if (!computer_) return kWmiUnavailable;
  const bool otherServer = nameSpace.size() >= 2 && (nameSpace[0] == u'\\' || nameSpace[0] == u'/') &&
                           (nameSpace[1] == u'\\' || nameSpace[1] == u'/');
  // The connection's own computer is open already: no look-up of its root at every open.
  const HRESULT connected = otherServer ? wmi::WmiService::connect(nameSpace, services_)
                                        : wmi::WmiService::connect(computer_, nameSpace, services_);
  if (const HRESULT hr = connected; FAILED(hr)) {
    Close();
    return hr;
  }
  if (objectPart.empty()) return S_OK;
  if (const HRESULT hr = services_.getObject(objectPart, object_); FAILED(hr)) {
    Close();
    return hr;
  }
  wmi::CimValue relPath;
  if (SUCCEEDED(object_.get(u"__RELPATH", relPath)) && !relPath.isNull() && !relPath.isArray() &&
      std::holds_alternative<std::u16string>(relPath.elements().front()))
    relPath_ = std::get<std::u16string>(relPath.elements().front());
  else
    relPath_ = objectPart;
  wmi::CimValue className;
  HRESULT hr = object_.get(u"__CLASS", className);
  if (SUCCEEDED(hr)) hr = services_.getObject(className.text(), class_);
  if (FAILED(hr)) {
    Close();
    return hr;
  }
  return S_OK;
}

HRESULT CWmiConnection::ExecQuery(std::u16string_view wql, std::uint32_t maximum, bool escape) {
  const std::u16string text = escape ? EscapeWqlText(wql) : std::u16string(wql);
  results_.clear();
  if (text.empty()) return E_INVALIDARG;
  if (!services_) return E_UNEXPECTED;
  std::vector<wmi::WmiObject> found;
  if (const HRESULT hr = services_.execQuery(text, maximum, found); FAILED(hr)) return hr;
  results_ = std::move(found);
  return S_OK;
}

HRESULT CWmiConnection::SelectAll(std::uint32_t maximum) { return ExecQuery(u"SELECT * from " + relPath_, maximum); }

HRESULT CWmiConnection::GetObjects(const std::vector<std::u16string>& paths, std::vector<HRESULT>& found) {
  results_.clear();
  found.assign(paths.size(), E_UNEXPECTED);
  if (!services_) return E_UNEXPECTED;
  services_.getObjects(paths, results_, found);
  return S_OK;
}

HRESULT CWmiConnection::GetValue(std::u16string_view name, VARIANT& out) const { return ReadProperty(object_, name, out); }

HRESULT CWmiConnection::GetInt(std::u16string_view name, std::int32_t& out) const {
  out = 0;
  CComVariant value;
  if (const HRESULT hr = GetValue(name, value); FAILED(hr)) return hr;
  std::int32_t read = 0;
  const HRESULT hr = VariantToInt(value, read);
  if (SUCCEEDED(hr)) out = read;
  return hr;
}

HRESULT CWmiConnection::GetInt64(std::u16string_view name, std::int64_t& out) const {
  out = 0;
  CComVariant value;
  if (const HRESULT hr = GetValue(name, value); FAILED(hr)) return hr;
  std::int64_t read = 0;
  const HRESULT hr = VariantToInt64(value, read);
  if (SUCCEEDED(hr)) out = read;
  return hr;
}

HRESULT CWmiConnection::GetText(std::u16string_view name, std::u16string& out) const {
  out.clear();
  CComVariant value;
  const HRESULT hr = GetValue(name, value);
  if (SUCCEEDED(hr)) out = VariantToText(value);
  return hr;
}

HRESULT CWmiConnection::GetResultValue(std::uint32_t index, std::u16string_view name, VARIANT& out) const {
  if (index >= results_.size()) return S_FALSE;
  return ReadProperty(results_[index], name, out);
}

HRESULT CWmiConnection::GetResultInt(std::uint32_t index, std::u16string_view name, std::int32_t& out) const {
  CComVariant value;
  return ConvertRead(GetResultValue(index, name, value), value, &VariantToInt, out);
}

HRESULT CWmiConnection::GetResultText(std::uint32_t index, std::u16string_view name, std::u16string& out) const {
  out.clear();
  // A text that WMI hands out as a BSTR reads back as itself: no VARIANT made and read again.
  if (index < results_.size())
    if (const wmi::CimValue* held = results_[index].find(name);
        held && !held->isNull() && !held->isArray() && VariantTypeOf(held->type()) == VT_BSTR)
      if (const auto* text = std::get_if<std::u16string>(&held->elements().front())) {
        out = *text;
        return S_OK;
      }
  CComVariant value;
  const HRESULT hr = GetResultValue(index, name, value);
  if (SUCCEEDED(hr)) out = VariantToText(value);
  return hr;
}

HRESULT CWmiConnection::GetResultInt64(std::uint32_t index, std::u16string_view name, std::int64_t& out) const {
  CComVariant value;
  return ConvertRead(GetResultValue(index, name, value), value, &VariantToInt64, out);
}

HRESULT CWmiConnection::GetResultTime(std::uint32_t index, std::u16string_view name, KESTIMESTAMP& out) const {
  out = KESTIMESTAMP();
  std::u16string text;
  const HRESULT hr = GetResultText(index, name, text);
  if (hr != S_OK) return hr;
  out.SetString(text.c_str());
  return out.IsValid() ? S_OK : E_INVALIDARG;
}

HRESULT CWmiConnection::GetResultIntArray(std::uint32_t index, std::u16string_view name,
                                          std::vector<std::int32_t>& out) const {
  out.clear();
  CComVariant value;
  const HRESULT hr = GetResultValue(index, name, value);
  if (hr != S_OK) return hr;
  return VariantToIntArray(value, out);
}

HRESULT CWmiConnection::GetResultLongArray(std::uint32_t index, std::u16string_view name,
                                           CoreObjects::OLongArray out) const {
  CComVariant value;
  const HRESULT hr = GetResultValue(index, name, value);
  if (hr != S_OK) return hr;
  return VariantToLongArray(value, out);
}

HRESULT CWmiConnection::ExecMethod(std::u16string_view method, const WmiParameters* parameters,
                                   std::int32_t& returnValue) {
  if (!class_ || !services_) return WBEM_E_NOT_FOUND;
  const wmi::MethodDef* signature = class_.classDef().method(method);
  if (!signature) return WBEM_E_NOT_FOUND;
  wmi::PropertyValues in;
  if (parameters) {
    for (const WMI_PROPERTY& parameter : *parameters) {
      const std::u16string_view name = parameter.name ? parameter.name : u"";
      const wmi::ParameterDef* def = signature->input(name);
      if (!def) return WBEM_E_NOT_FOUND;
      wmi::CimValue value;
      if (FAILED(VariantToCim(parameter.value, def->type, def->array, value))) return WBEM_E_TYPE_MISMATCH;
      in.emplace_back(def->name, std::move(value));
    }
  }
  wmi::PropertyValues out;
  const HRESULT hr = services_.execMethod(relPath_, method, in, out);
  if (FAILED(hr)) return hr;
  for (const auto& [name, value] : out) {
    if (text::equalsNoCase(name, u"ReturnValue")) {
      if (const auto number = value.toInt64()) returnValue = static_cast<std::int32_t>(*number);
    }
  }
  return hr;
}

std::u16string EscapeWqlText(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (const char16_t c : text) {
    if (c == u'"' || c == u'\\') out += u'\\';
    out += c;
  }
  return out;
}

bool SplitWmiPath(std::u16string_view path, std::u16string& nameSpace, std::u16string& object) {
  bool quoted = false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == u'"') quoted = !quoted;
    else if (path[i] == u':' && !quoted) {
      nameSpace.assign(path.substr(0, i));
      object.assign(path.substr(i + 1));
      return !nameSpace.empty();
    }
  }
  nameSpace.clear();
  object.assign(path);
  return false;
}

std::u16string VariantToText(const VARIANT& value) {
  if (value.vt & VT_ARRAY) {
    QStringList texts;
    if (FAILED(VariantToStringArray(value, texts))) return {};
    std::u16string out = u"{";
    for (qsizetype i = 0; i < texts.size(); ++i) {
      if (i) out += u", ";
      out += u"'" + texts[i].toStdU16String() + u"'";
    }
    return out + u"}";
  }
  CComVariant text;
  if (FAILED(VariantChangeType(&text, &value, VARIANT_LOCALBOOL, VT_BSTR))) return {};
  return std::u16string(BstrView(text.bstrVal));
}

HRESULT VariantToStringArray(const VARIANT& value, QStringList& out) {
  out.clear();
  if (value.vt == VT_EMPTY || value.vt == VT_NULL) return S_OK;
  if (value.vt & VT_ARRAY) {
    if (!value.parray) return E_INVALIDARG;
    return SafeArrayToStringArray(value.parray, out);
  }
  out.append(kes::text::toQString(VariantToText(value)));
  return S_OK;
}

HRESULT SafeArrayToStringArray(const SAFEARRAY* array, QStringList& out) {
  out.clear();
  if (!array) return E_INVALIDARG;
  LONG lower = 0, upper = -1;
  HRESULT hr = SafeArrayGetLBound(array, 1, &lower);
  if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(array, 1, &upper);
  if (FAILED(hr)) return hr;
  if (upper < lower) return S_OK;
  for (LONG i = lower; i <= upper; ++i) out.append(QString());
  for (LONG i = lower; i <= upper; ++i) {
    CComVariant item;
    hr = SafeArrayGetVariant(array, i, &item);
    if (SUCCEEDED(hr) && item.vt != VT_BSTR) hr = item.ChangeType(VT_BSTR, nullptr, VARIANT_LOCALBOOL);
    if (SUCCEEDED(hr)) out[i - lower] = kes::text::toQString(BstrView(item.bstrVal));
  }
  return hr;
}

HRESULT VariantToIntArray(const VARIANT& value, std::vector<std::int32_t>& out) {
  out.clear();
  if (value.vt == VT_EMPTY || value.vt == VT_NULL) return S_OK;
  if (!(value.vt & VT_ARRAY)) {
    out.push_back(value.lVal);
    return S_OK;
  }
  if (!value.parray) return E_INVALIDARG;
  LONG lower = 0, upper = -1;
  HRESULT hr = SafeArrayGetLBound(value.parray, 1, &lower);
  if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(value.parray, 1, &upper);
  if (FAILED(hr)) return hr;
  if (upper < lower) return S_OK;
  out.assign(static_cast<std::size_t>(upper - lower + 1), 0);
  for (LONG i = lower; i <= upper; ++i) {
    CComVariant item;
    hr = SafeArrayGetVariant(value.parray, i, &item);
    if (SUCCEEDED(hr)) hr = item.ChangeType(VT_I4);
    if (SUCCEEDED(hr)) out[i - lower] = item.lVal;
  }
  return hr;
}

HRESULT VariantToLongArray(const VARIANT& value, CoreObjects::OLongArray out) {
  out.Clear();
  if (value.vt == VT_EMPTY || value.vt == VT_NULL) return S_OK;
  if (!(value.vt & VT_ARRAY)) {
    out.AddLong("val", value.lVal);
    return S_OK;
  }
  if (!value.parray) return E_INVALIDARG;
  LONG lower = 0, upper = -1;
  HRESULT hr = SafeArrayGetLBound(value.parray, 1, &lower);
  if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(value.parray, 1, &upper);
  if (FAILED(hr)) return hr;
  for (LONG i = lower; i <= upper; ++i) {
    CComVariant item;
    hr = SafeArrayGetVariant(value.parray, i, &item);
    if (SUCCEEDED(hr)) hr = item.ChangeType(VT_I4);
    if (SUCCEEDED(hr)) out.AddLong("val", item.lVal);
  }
  return hr;
}

HRESULT StringArrayToVariant(VARIANT& out, const QStringList& texts, VARTYPE elementType) {
  const VARTYPE vt = static_cast<VARTYPE>(elementType & ~VT_ARRAY);
  SAFEARRAY* array = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(texts.size()));
  if (!array) return kOutOfMemory;
  HRESULT hr = S_OK;
  for (qsizetype i = 0; i < texts.size(); ++i) {
    const std::u16string text = texts[i].toStdU16String();
    CComVariant item(text.c_str());
    hr = SafeArrayPutVariant(array, static_cast<LONG>(i), &item, 0);
    if (FAILED(hr)) {
      SafeArrayDestroy(array);
      return hr;
    }
  }
  VariantClear(&out);
  out.vt = static_cast<VARTYPE>(vt | VT_ARRAY);
  out.parray = array;
  return hr;
}

HRESULT VariantToInt(const VARIANT& value, std::int32_t& out) {
  switch (value.vt) {
    case VT_I1: out = value.cVal; return S_OK;
    case VT_I2: out = value.iVal; return S_OK;
    case VT_I4: case VT_INT: case VT_UI4: case VT_UINT: out = value.lVal; return S_OK;
    case VT_UI1: out = value.bVal; return S_OK;
    case VT_UI2: out = value.uiVal; return S_OK;
    case VT_R8:
      if (!(std::fabs(value.dblVal) < 2147483648.0)) return E_INVALIDARG;
      out = static_cast<std::int32_t>(value.dblVal);
      return S_OK;
    case VT_BSTR: out = static_cast<std::int32_t>(ParseLeadingInteger(BstrView(value.bstrVal))); return S_OK;
    case VT_BOOL: out = value.boolVal != VARIANT_FALSE ? 1 : 0; return S_OK;
    default: return E_INVALIDARG;
  }
}

HRESULT VariantToInt64(const VARIANT& value, std::int64_t& out) {
  switch (value.vt) {
    case VT_I1: out = value.cVal; return S_OK;
    case VT_I2: out = value.iVal; return S_OK;
    case VT_I4: case VT_INT: out = value.lVal; return S_OK;
    case VT_UI4: case VT_UINT: out = value.ulVal; return S_OK;
    case VT_UI1: out = value.bVal; return S_OK;
    case VT_UI2: out = value.uiVal; return S_OK;
    case VT_I8: out = value.llVal; return S_OK;
    case VT_UI8: out = static_cast<std::int64_t>(value.ullVal); return S_OK;
    case VT_R4:
    case VT_R8: {
      const double d = value.vt == VT_R4 ? value.fltVal : value.dblVal;
      if (!(std::fabs(d) < 9223372036854775808.0)) return E_INVALIDARG;
      out = static_cast<std::int64_t>(d);
      return S_OK;
    }
    case VT_BSTR: out = ParseLeadingInteger(BstrView(value.bstrVal)); return S_OK;
    case VT_BOOL: out = value.boolVal != VARIANT_FALSE ? 1 : 0; return S_OK;
    default: return E_INVALIDARG;
  }
}

}  // namespace kes::collectors
