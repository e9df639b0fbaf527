#include "platform/com/variant.h"

#include <cstring>
#include <utility>

bool IsVariantType(VARTYPE vt) {
  if (vt & VT_ARRAY) return (vt & ~VT_ARRAY) == VT_VARIANT || IsSafeArrayElementType(vt & ~VT_ARRAY);
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
      return true;
    case VT_VARIANT:
      return false;
    default:
      return IsSafeArrayElementType(vt);
  }
}

void VariantInit(VARIANT* value) {
  if (!value) return;
  std::memset(value, 0, sizeof *value);
  value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* value) {
  if (!value) return E_INVALIDARG;
  if (!IsVariantType(value->vt)) return DISP_E_BADVARTYPE;
  if (value->vt & VT_ARRAY) {
    if (value->parray) {
      const HRESULT hr = SafeArrayDestroy(value->parray);
      if (FAILED(hr)) return hr;
    }
  } else if (value->vt == VT_BSTR) {
    SysFreeString(value->bstrVal);
  } else if (value->vt == VT_DISPATCH || value->vt == VT_UNKNOWN) {
    if (value->punkVal) value->punkVal->Release();
  }
  VariantInit(value);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) {
  if (!destination || !source) return E_INVALIDARG;
  if (destination == source) return IsVariantType(source->vt) ? S_OK : DISP_E_BADVARTYPE;
  if (!IsVariantType(source->vt)) return DISP_E_BADVARTYPE;
  VARIANT copy;
  std::memcpy(&copy, source, sizeof copy);
  if (source->vt & VT_ARRAY) {
    copy.parray = nullptr;
    if (source->parray) {
      const HRESULT hr = SafeArrayCopy(source->parray, &copy.parray);
      if (FAILED(hr)) return hr;
    }
  } else if (source->vt == VT_BSTR && source->bstrVal) {
    copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
    if (!copy.bstrVal) return E_OUTOFMEMORY;
  } else if ((source->vt == VT_DISPATCH || source->vt == VT_UNKNOWN) && source->punkVal) {
    source->punkVal->AddRef();
  }
  const HRESULT hr = VariantClear(destination);
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  std::memcpy(destination, &copy, sizeof copy);
  return S_OK;
}

CComVariant::CComVariant(const char16_t* text) {
  VariantInit(this);
  vt = VT_BSTR;
  bstrVal = SysAllocString(text ? text : u"");
  if (!bstrVal) vt = VT_EMPTY;
}

CComVariant::CComVariant(const VARIANT& other) {
  VariantInit(this);
  VariantCopy(this, &other);
}

CComVariant::CComVariant(CComVariant&& other) noexcept {
  std::memcpy(static_cast<VARIANT*>(this), static_cast<const VARIANT*>(&other), sizeof(VARIANT));
  VariantInit(&other);
}

CComVariant& CComVariant::operator=(const VARIANT& other) {
  VariantCopy(this, &other);
  return *this;
}

CComVariant& CComVariant::operator=(CComVariant&& other) noexcept {
  if (this != &other) {
    VariantClear(this);
    std::memcpy(static_cast<VARIANT*>(this), static_cast<const VARIANT*>(&other), sizeof(VARIANT));
    VariantInit(&other);
  }
  return *this;
}
