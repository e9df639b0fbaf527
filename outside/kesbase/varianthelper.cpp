#include "outside/kesbase/varianthelper.h"

#include <algorithm>
#include <vector>

#include "platform/text/qstring.h"

namespace {

// The elements of an array, or the value itself as a one-element sequence.
HRESULT Elements(const VARIANT* value, std::vector<CComVariant>& out) {
  out.clear();
  if (!(value->vt & VT_ARRAY)) {
    out.emplace_back(*value);
    return out.back().vt == value->vt ? S_OK : E_OUTOFMEMORY;
  }
  const SAFEARRAY* array = value->parray;
  if (!array) return S_OK;
  out.resize(array->rgsabound[0].cElements);
  for (ULONG i = 0; i < out.size(); ++i) {
    const HRESULT hr = SafeArrayGetVariant(array, array->rgsabound[0].lLbound + static_cast<LONG>(i), &out[i]);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT FriendlyText(const VARIANT* value, QString& text) {
  if (value->vt == VT_EMPTY || value->vt == VT_NULL) {
    text.clear();
    return S_OK;
  }
  if (value->vt & VT_ARRAY) {
    std::vector<CComVariant> items;
    HRESULT hr = Elements(value, items);
    if (FAILED(hr)) return hr;
    QStringList parts;
    for (const CComVariant& item : items) {
      QString part;
      hr = FriendlyText(&item, part);
      if (FAILED(hr)) return hr;
      parts.append(part);
    }
    text = parts.join(u", ");
    return S_OK;
  }
  // A text is shown as it is: converting it would only copy it.
  if (value->vt == VT_BSTR) {
    text = kes::text::toQString(BstrView(value->bstrVal));
    return S_OK;
  }
  CComVariant converted;
  const HRESULT hr = VariantChangeType(&converted, value, VARIANT_LOCALBOOL, VT_BSTR);
  if (FAILED(hr)) return hr;
  text = kes::text::toQString(BstrView(converted.bstrVal));
  return S_OK;
}

}  // namespace

HRESULT CVariantHelper::Copy(VARIANT* destination, const VARIANT* source) { return VariantCopy(destination, source); }

HRESULT CVariantHelper::ChangeType(VARIANT* destination, const VARIANT* source, VARTYPE vt) {
  if (!destination || !source) return E_INVALIDARG;
  if (!(vt & VT_ARRAY) || (source->vt & VT_ARRAY) || !IsVariantType(vt) || !IsVariantType(source->vt))
    return VariantChangeType(destination, source, VARIANT_LOCALBOOL, vt);
  const VARTYPE element = vt & ~VT_ARRAY;
  const bool empty = source->vt == VT_EMPTY;
  SAFEARRAY* array = SafeArrayCreateVector(element, 0, empty ? 0 : 1);
  if (!array) return E_OUTOFMEMORY;
  if (!empty) {
    const HRESULT hr = SafeArrayPutVariant(array, 0, source, VARIANT_LOCALBOOL);
    if (FAILED(hr)) {
      SafeArrayDestroy(array);
      return hr;
    }
  }
  const HRESULT hr = VariantClear(destination);
  if (FAILED(hr)) {
    SafeArrayDestroy(array);
    return hr;
  }
  destination->vt = vt;
  destination->parray = array;
  return S_OK;
}

HRESULT CVariantHelper::CreateVariantArray(VARIANT* destination, const QStringList& texts, VARTYPE vt) {
  if (!destination) return E_INVALIDARG;
  const VARTYPE element = vt & ~VT_ARRAY;
  if (!IsVariantType(element | VT_ARRAY)) return DISP_E_BADVARTYPE;
  SAFEARRAY* array = SafeArrayCreateVector(element, 0, static_cast<ULONG>(texts.size()));
  if (!array) return E_OUTOFMEMORY;
  for (qsizetype i = 0; i < texts.size(); ++i) {
    CComVariant text(reinterpret_cast<const char16_t*>(texts[i].utf16()));
    HRESULT hr = text.vt == VT_BSTR ? S_OK : E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) hr = SafeArrayPutVariant(array, static_cast<LONG>(i), &text, VARIANT_LOCALBOOL);
    if (FAILED(hr)) {
      SafeArrayDestroy(array);
      return hr;
    }
  }
  const HRESULT hr = VariantClear(destination);
  if (FAILED(hr)) {
    SafeArrayDestroy(array);
    return hr;
  }
  destination->vt = element | VT_ARRAY;
  destination->parray = array;
  return S_OK;
}

HRESULT CVariantHelper::GetVariantArrayValues(const VARIANT* value, QStringList* texts) {
  if (!value || !texts) return E_INVALIDARG;
  if (!IsVariantType(value->vt)) return DISP_E_BADVARTYPE;
  if (value->vt == VT_EMPTY || value->vt == VT_NULL) return S_OK;
  std::vector<CComVariant> items;
  HRESULT hr = Elements(value, items);
  if (FAILED(hr)) return hr;
  QStringList found;
  for (const CComVariant& item : items) {
    QString text;
    hr = FriendlyText(&item, text);
    if (FAILED(hr)) return hr;
    found.append(text);
  }
  texts->append(found);
  return S_OK;
}

QString CVariantHelper::GetVariantFriendlyValue(const VARIANT* value) {
  QString text;
  if (!value || !IsVariantType(value->vt) || FAILED(FriendlyText(value, text))) return QString();
  return text;
}

HRESULT CVariantHelper::VarCompare(const VARIANT* left, const VARIANT* right, ULONG flags) {
  if (!left || !right) return E_INVALIDARG;
  if (!IsVariantType(left->vt) || !IsVariantType(right->vt)) return DISP_E_BADVARTYPE;
  if (!(left->vt & VT_ARRAY) && !(right->vt & VT_ARRAY)) return ::VarCompare(left, right, flags);
  std::vector<CComVariant> a, b;
  HRESULT hr = Elements(left, a);
  if (SUCCEEDED(hr)) hr = Elements(right, b);
  if (FAILED(hr)) return hr;
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    hr = CVariantHelper::VarCompare(&a[i], &b[i], flags);
    if (hr != VARCMP_EQ) return hr;
  }
  return a.size() < b.size() ? VARCMP_LT : a.size() > b.size() ? VARCMP_GT : VARCMP_EQ;
}
