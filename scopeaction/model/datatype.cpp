#include "scopeaction/model/datatype.h"

#include <cmath>
#include <new>
#include <vector>

#include "core/console.h"
#include "outside/kesbase/varianthelper.h"
#include "outside/kesdog/kesdog.h"
#include "scopeaction/model/member.h"
#include "scopeaction/model/numbertext.h"
#include "scopeaction/model/valuetext.h"

using kes::scopeaction::DecipherText;
using kes::scopeaction::EncipherText;
using kes::scopeaction::FormatFixed6;
using kes::scopeaction::MakeTextVariant;
using kes::scopeaction::Q;
using kes::scopeaction::W;

namespace {

// The VARIANT type of each data type, indexed by SAO_DATATYPE.
constexpr VARTYPE kVartypes[] = {VT_EMPTY, VT_UI1,  VT_I4,   VT_I8,   VT_UI4,  VT_UI8,    VT_R4,
                                 VT_R8,    VT_BSTR, VT_BOOL, VT_BSTR, VT_BSTR, VT_UNKNOWN};

}  // namespace

SAO_DATATYPE_BASE::SAO_DATATYPE_BASE(const char16_t* tag) : tag(Q(tag ? tag : u"")) {}

SAO_DATATYPE_BASE::SAO_DATATYPE_BASE(const SAO_DATATYPE_BASE& other) { CopyFrom(other); }

SAO_DATATYPE_BASE& SAO_DATATYPE_BASE::operator=(const SAO_DATATYPE_BASE& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

SAO_DATATYPE_BASE::~SAO_DATATYPE_BASE() = default;

void SAO_DATATYPE_BASE::CopyFrom(const SAO_DATATYPE_BASE& other) {
  if (this == &other) return;
  tag = other.tag;
  propType = other.propType;
  propSubType = other.propSubType;
  bIsArray = other.bIsArray;
  valueInitialized = other.valueInitialized;
  param = other.param;
  dyna.CopyFrom(other.dyna);
  storedBlocks_ = other.storedBlocks_;
  storedFlag_ = other.storedFlag_;
  storedCiphered_ = other.storedCiphered_;
  const HRESULT hr = CVariantHelper::Copy(&value, &other.value);
  if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
  if (FAILED(hr)) {
    value.Clear();
    valueInitialized = 0;
  }
}

void SAO_DATATYPE_BASE::ResetValue() {
  value.Clear();
  valueInitialized = 0;
  ForgetStoredTexts();
}

void SAO_DATATYPE_BASE::ResetDynamic() { dyna.Reset(); }

void SAO_DATATYPE_BASE::KeepUndecipheredText(const QString& stored) {
  value.Clear();
  valueInitialized = 0;
  storedBlocks_ = {stored};
  storedFlag_ = 1;
  storedCiphered_ = true;
}

void SAO_DATATYPE_BASE::ForgetStoredTexts() {
  storedBlocks_.clear();
  storedFlag_ = 0;
  storedCiphered_ = false;
}

SAO_DATATYPE SAO_DATATYPE_BASE::GetType(int*) const { return propType; }

void SAO_DATATYPE_BASE::SetValueData(const char16_t* text) { param = Q(text ? text : u""); }

HRESULT SAO_DATATYPE_BASE::GetValue(CComVariant* out) const {
  if (!out) return E_POINTER;
  const HRESULT hr = VariantCopy(out, &value);
  if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
  return hr;
}

VARTYPE SAO_DATATYPE_BASE::getPropertyVartype(SAO_DATATYPE type, int isArray) {
  const VARTYPE vt = type >= SDT_NONE && type <= SDT_OBJECT ? kVartypes[type] : VARTYPE{VT_EMPTY};
  return isArray ? static_cast<VARTYPE>(vt | VT_ARRAY) : vt;
}

// --- setters ---------------------------------------------------------------------------------

HRESULT SAO_DATATYPE_BASE::SetValue(const VARIANT* source) {
  ForgetStoredTexts();
  if (!source) {
    valueInitialized = 0;
    return E_POINTER;
  }
  if (source->vt == VT_NULL) {
    value.Clear();
    value.vt = VT_NULL;
    valueInitialized = 0;
    return S_OK;
  }
  HRESULT hr = VariantCopy(&value, source);
  if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
  const VARTYPE declared = getPropertyVartype();
  if (SUCCEEDED(hr) && source->vt != declared) hr = CVariantHelper::ChangeType(&value, &value, declared);
  if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
  valueInitialized = SUCCEEDED(hr) ? 1 : 0;
  return hr;
}

HRESULT SAO_DATATYPE_BASE::SetText(const QString& text) {
  const CComVariant wrapped = MakeTextVariant(text);
  return SetValue(&wrapped);
}

HRESULT SAO_DATATYPE_BASE::SetValueAsString(const char16_t* text) { return SetText(Q(text ? text : u"")); }

HRESULT SAO_DATATYPE_BASE::SetValueAsString(const QStringList* texts) {
  if (!texts || texts->isEmpty()) {
    ResetValue();
    return S_OK;
  }
  if (!bIsArray) return SetText(texts->front());
  ForgetStoredTexts();
  const HRESULT hr = CVariantHelper::CreateVariantArray(&value, *texts, getPropertyVartype());
  if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
  valueInitialized = SUCCEEDED(hr) ? 1 : 0;
  return hr;
}

HRESULT SAO_DATATYPE_BASE::SetValue(const char16_t* text) { return SetText(Q(text ? text : u"").trimmed()); }

HRESULT SAO_DATATYPE_BASE::SetValue(long number) { return SetText(QString::number(number)); }

HRESULT SAO_DATATYPE_BASE::SetValue(int boolean) {
  return SetText(boolean ? QStringLiteral("1") : QStringLiteral("0"));
}

HRESULT SAO_DATATYPE_BASE::SetValue(LARGE_INTEGER number) { return SetText(QString::number(number.QuadPart)); }

// Unsigned: the signed reading would turn 2^63 and above negative, and their conversion would then fail.
HRESULT SAO_DATATYPE_BASE::SetValue(unsigned long long number) { return SetText(QString::number(number)); }

HRESULT SAO_DATATYPE_BASE::SetValue(float number) { return SetText(FormatFixed6(number)); }

HRESULT SAO_DATATYPE_BASE::SetValue(long long secondsSince1970) {
  KESTIMESTAMP stamp;
  stamp.SetTime(secondsSince1970);
  return SetValue(stamp);
}

HRESULT SAO_DATATYPE_BASE::SetValue(double oleDate) {
  KESTIMESTAMP stamp;
  stamp.SetOleDateTime(oleDate);
  return SetValue(stamp);
}

HRESULT SAO_DATATYPE_BASE::SetValue(const KESTIMESTAMP& stamp) { return SetText(Q(stamp.GetString())); }

HRESULT SAO_DATATYPE_BASE::SetDynaRequiredMembers(const SAO_MEMBER_LIST& members) {
  ResetValue();
  const SAO_DATATYPE target = static_cast<SAO_DATATYPE>(bIsArray ? propType | 0x2000 : propType);
  HRESULT hr = dyna.CompileFinalValue(members, target, &value);
  // A boolean compiles to VT_I4 1 or 0; held as the declared VT_BOOL it compares equal to other booleans.
  const VARTYPE declared = getPropertyVartype();
  if (SUCCEEDED(hr) && value.vt != declared && value.vt != VT_EMPTY)
    hr = CVariantHelper::ChangeType(&value, &value, declared);
  if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
  valueInitialized = SUCCEEDED(hr) ? 1 : 0;
  return hr;
}

// --- getters ---------------------------------------------------------------------------------

std::intptr_t SAO_DATATYPE_BASE::GetValue() const {
  if (!valueInitialized) return 0;
  // A value that does not hold its declared type (a boolean compiled elsewhere, an array) is read as
  // that type, or as 0 when it does not convert.
  const VARTYPE scalar = getPropertyVartype(propType, 0);
  CComVariant read;
  if (value.vt != scalar && FAILED(VariantChangeType(&read, &value, 0, scalar))) {
    if (scalar != VT_BSTR) return 0;
    read = MakeTextVariant(u"");
  }
  const VARIANT& v = value.vt == scalar ? static_cast<const VARIANT&>(value) : read;
  switch (propType) {
    case SDT_BYTE: return v.bVal;
    case SDT_INT32: return v.lVal;
    case SDT_UINT32: return static_cast<LONG>(v.ulVal);
    case SDT_FLOAT:
      return std::isfinite(v.fltVal) && std::fabs(v.fltVal) < 2147483648.0f ? static_cast<LONG>(v.fltVal) : 0;
    case SDT_TEXT:
    case SDT_DATETIME:
    case SDT_TIMESPAN:
      scratchText_.assign(BstrView(v.bstrVal));
      return reinterpret_cast<std::intptr_t>(scratchText_.c_str());
    case SDT_BOOLEAN: return v.boolVal;
    default: return 0;
  }
}

std::int64_t SAO_DATATYPE_BASE::GetValue64() const {
  if (!valueInitialized) return 0;
  switch (propType) {
    case SDT_INT64:
    case SDT_UINT64:
    case SDT_DOUBLE: {
      const VARTYPE scalar = getPropertyVartype(propType, 0);
      CComVariant read;
      if (value.vt != scalar && FAILED(VariantChangeType(&read, &value, 0, scalar))) return 0;
      const VARIANT& v = value.vt == scalar ? static_cast<const VARIANT&>(value) : read;
      if (propType != SDT_DOUBLE) return v.llVal;
      return std::isfinite(v.dblVal) && std::fabs(v.dblVal) < 9223372036854775808.0
                 ? static_cast<std::int64_t>(v.dblVal)
                 : 0;
    }
    case SDT_UINT32: return static_cast<std::uint32_t>(GetValue());
    default: return static_cast<std::int64_t>(GetValue());
  }
}

KESTIMESTAMP SAO_DATATYPE_BASE::GetValueDateTime() const {
  KESTIMESTAMP stamp;
  if (valueInitialized) stamp.SetString(W(CVariantHelper::GetVariantFriendlyValue(&value)));
  return stamp;
}

QString SAO_DATATYPE_BASE::GetValueAsString() const {
  if (valueInitialized) {
    if (!IsTypeDateTime()) return CVariantHelper::GetVariantFriendlyValue(&value).trimmed();
    QStringList texts;
    if (value.vt & VT_ARRAY)
      CVariantHelper::GetVariantArrayValues(&value, &texts);
    else
      texts.append(CVariantHelper::GetVariantFriendlyValue(&value));
    for (QString& text : texts) {
      KESTIMESTAMP stamp;
      stamp.SetString(W(text));
      text = Q(stamp.GetDisplayString(false));
    }
    CComVariant shown;
    if (value.vt & VT_ARRAY) {
      if (CVariantHelper::CreateVariantArray(&shown, texts, VT_BSTR) == E_OUTOFMEMORY) throw std::bad_alloc();
    } else {
      shown = MakeTextVariant(texts.front());
    }
    return CVariantHelper::GetVariantFriendlyValue(&shown).trimmed();
  }
  if (IsDynamic()) return dyna.GetDisplayString().trimmed();
  return QString();
}

bool SAO_DATATYPE_BASE::GetValueAsString(QStringList* texts) const {
  if (!texts) return false;
  if (valueInitialized) return SUCCEEDED(CVariantHelper::GetVariantArrayValues(&value, texts));
  if (IsDynamic()) texts->append(dyna.GetDisplayString());
  return false;
}

bool SAO_DATATYPE_BASE::GetDynaRequiredMembers(SAO_MEMBER_LIST* members) const {
  if (!members) return false;
  members->clear();
  if (IsDynamic()) members->assign(dyna.GetMemberList().begin(), dyna.GetMemberList().end());
  return !members->empty();
}

// --- the value block -------------------------------------------------------------------------

DWORD SAO_DATATYPE_BASE::SaveData(KesDOG* document, LONG element, int sensitive) const {
  if (!document) return ERROR_INVALID_PARAMETER;
  document->AddProperty(element, u"Param", W(param));
  document->AddProperty(element, u"propType", static_cast<LONG>(propType));
  document->AddProperty(element, u"propSubType", static_cast<LONG>(propSubType));
  document->AddProperty(element, u"bIsArray", static_cast<LONG>(bIsArray));
  const bool kept = !valueInitialized && !storedBlocks_.empty();
  document->AddProperty(element, u"valueInitialized", static_cast<LONG>(kept ? storedFlag_ : valueInitialized));
  // Writes nothing for a value that is not dynamic, and a definition that did not read as it was read.
  dyna.SaveData(document, element);
  if (!valueInitialized && !kept) return 0;

  std::vector<std::optional<QString>> blocks = storedBlocks_;
  if (!kept) {
    QStringList texts;
    const HRESULT hr = CVariantHelper::GetVariantArrayValues(&value, &texts);
    if (FAILED(hr)) return HRESULT_CODE(hr);
    blocks.assign(texts.begin(), texts.end());
  }
  const QString name = KesDOG::validXMLElementName(W(tag + QStringLiteral("_value")));
  // Texts kept as they were stored are written back so, never enciphered twice.
  const bool ciphered = kept && storedCiphered_;
  for (std::optional<QString>& text : blocks) {
    if (text && sensitive && !ciphered && !EncipherText(*text)) {
      SendConsoleMessage(MB_ICONWARNING,
                         u"Failed to encrypt the sensitive Scope Action information. The information will be saved "
                         u"in clear text format.");
    }
    const LONG valueElement = document->InsertObject(W(name), element);
    if (!valueElement) continue;
    if (text) document->AddProperty(valueElement, u"data", W(*text));
    document->CloseHandle(valueElement);
  }
  return 0;
}

DWORD SAO_DATATYPE_BASE::LoadData(KesDOG* document, LONG element, int sensitive, int legacyCipher) {
  if (!document) return ERROR_INVALID_PARAMETER;
  ForgetStoredTexts();
  QString text;
  LONG number = 0;
  if (document->GetProperty(element, u"Param", &text)) param = text;
  if (document->GetProperty(element, u"propType", &number)) propType = static_cast<SAO_DATATYPE>(number);
  if (document->GetProperty(element, u"propSubType", &number)) propSubType = static_cast<SAO_DATASUBTYPE>(number);
  if (document->GetProperty(element, u"bIsArray", &number)) bIsArray = number;
  if (document->GetProperty(element, u"valueInitialized", &number)) valueInitialized = number;
  dyna.LoadData(document, element);

  std::vector<LONG> handles;
  const QString name = KesDOG::validXMLElementName(W(tag + QStringLiteral("_value")));
  if (!document->GetObjects(&handles, W(name), element, 0)) return 0;
  QStringList texts;
  std::vector<std::optional<QString>> blocks, asStored;
  bool undeciphered = false;
  for (LONG handle : handles) {
    if (!document->GetProperty(handle, u"data", &text)) {
      blocks.emplace_back();
      asStored.emplace_back();
      continue;
    }
    asStored.emplace_back(text);
    if (sensitive && !DecipherText(text, legacyCipher != 0)) undeciphered = true;
    texts.append(text);
    blocks.emplace_back(text);
  }
  // Several texts for a value that is no array, or a block without its text beside others, would leave part
  // of the value out.
  const bool whole = (bIsArray || texts.size() <= 1) &&
                     (texts.isEmpty() || texts.size() == static_cast<qsizetype>(handles.size()));
  document->CloseHandles(handles);

  const int storedFlag = valueInitialized;
  value.Clear();
  HRESULT hr = S_OK;
  // A cipher text that does not decipher is no value: its hex text would be taken for the secret.
  if (!whole || undeciphered) {
    hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    valueInitialized = 0;
  } else if (texts.isEmpty()) {
    valueInitialized = 0;
  } else if (bIsArray) {
    hr = SetValueAsString(&texts);
  } else {
    hr = SetText(texts.front());
  }
  if (FAILED(hr)) {
    storedBlocks_ = std::move(undeciphered ? asStored : blocks);
    storedCiphered_ = undeciphered;
    storedFlag_ = storedFlag;
    SendConsoleMessage(MB_ICONWARNING,
                       u"The stored value of \"%s\" does not convert to its data type (0x%08X); it is kept as stored.",
                       W(GetValueOwnerName()), static_cast<unsigned>(hr));
  }
  return 0;
}
