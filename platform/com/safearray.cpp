#include "platform/com/safearray.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "platform/com/variant.h"

namespace {

ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
      return 8;
    case VT_BSTR:
      return sizeof(BSTR);
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return sizeof(IUnknown*);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

void* At(const SAFEARRAY* array, ULONG offset) {
  return static_cast<std::uint8_t*>(array->pvData) + static_cast<std::size_t>(offset) * array->cbElements;
}

// Offset of index from the lower bound, or false outside the bounds.
bool Offset(const SAFEARRAY* array, LONG index, ULONG& offset) {
  const std::int64_t delta = static_cast<std::int64_t>(index) - array->rgsabound[0].lLbound;
  if (delta < 0 || delta >= static_cast<std::int64_t>(array->rgsabound[0].cElements)) return false;
  offset = static_cast<ULONG>(delta);
  return true;
}

void FreeElement(VARTYPE vt, void* element) {
  switch (vt) {
    case VT_BSTR:
      SysFreeString(*static_cast<BSTR*>(element));
      break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      if (auto* object = *static_cast<IUnknown**>(element)) object->Release();
      break;
    case VT_VARIANT:
      VariantClear(static_cast<VARIANT*>(element));
      break;
    default:
      break;
  }
}

// Copies one element into raw, zeroed storage of the element type.
HRESULT CopyElement(VARTYPE vt, const void* from, void* to, ULONG size) {
  switch (vt) {
    case VT_BSTR: {
      BSTR text = *static_cast<const BSTR*>(from);
      if (!text) return S_OK;
      BSTR copy = SysAllocStringLen(text, SysStringLen(text));
      if (!copy) return E_OUTOFMEMORY;
      *static_cast<BSTR*>(to) = copy;
      return S_OK;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      IUnknown* object = *static_cast<IUnknown* const*>(from);
      if (object) object->AddRef();
      *static_cast<IUnknown**>(to) = object;
      return S_OK;
    }
    case VT_VARIANT:
      return VariantCopy(static_cast<VARIANT*>(to), static_cast<const VARIANT*>(from));
    default:
      std::memcpy(to, from, size);
      return S_OK;
  }
}

}  // namespace

bool IsSafeArrayElementType(VARTYPE vt) { return vt != VT_EMPTY && vt != VT_NULL && ElementSize(vt) != 0; }

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds) {
  if (dims != 1 || !bounds || !IsSafeArrayElementType(vt)) return nullptr;
  const SAFEARRAYBOUND bound = bounds[0];
  if (static_cast<std::int64_t>(bound.lLbound) + bound.cElements - 1 > std::numeric_limits<LONG>::max())
    return nullptr;
  const ULONG size = ElementSize(vt);
  auto* array = new (std::nothrow) SAFEARRAY{};
  if (!array) return nullptr;
  array->cDims = 1;
  array->cbElements = size;
  array->rgsabound[0] = bound;
  array->vt = vt;
  // Zero bytes are 0, null and VT_EMPTY alike, so every element type starts cleared.
  if (bound.cElements > 0) {
    array->pvData = std::calloc(bound.cElements, size);
    if (!array->pvData) {
      delete array;
      return nullptr;
    }
  }
  return array;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count) {
  const SAFEARRAYBOUND bound{count, lowerBound};
  return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (!array) return E_INVALIDARG;
  if (array->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  for (ULONG i = 0; i < array->rgsabound[0].cElements; ++i) FreeElement(array->vt, At(array, i));
  std::free(array->pvData);
  delete array;
  return S_OK;
}

HRESULT SafeArrayCopy(const SAFEARRAY* array, SAFEARRAY** copy) {
  if (!copy) return E_INVALIDARG;
  *copy = nullptr;
  if (!array) return E_INVALIDARG;
  SAFEARRAY* out = SafeArrayCreate(array->vt, 1, array->rgsabound);
  if (!out) return E_OUTOFMEMORY;
  for (ULONG i = 0; i < array->rgsabound[0].cElements; ++i) {
    const HRESULT hr = CopyElement(array->vt, At(array, i), At(out, i), array->cbElements);
    if (FAILED(hr)) {
      SafeArrayDestroy(out);
      return hr;
    }
  }
  *copy = out;
  return S_OK;
}

UINT SafeArrayGetDim(const SAFEARRAY* array) { return array ? array->cDims : 0; }

HRESULT SafeArrayGetVartype(const SAFEARRAY* array, VARTYPE* vt) {
  if (!array || !vt) return E_INVALIDARG;
  *vt = array->vt;
  return S_OK;
}

HRESULT SafeArrayGetLBound(const SAFEARRAY* array, UINT dim, LONG* bound) {
  if (!array || !bound) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = array->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(const SAFEARRAY* array, UINT dim, LONG* bound) {
  if (!array || !bound) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = static_cast<LONG>(static_cast<std::int64_t>(array->rgsabound[0].lLbound) +
                             array->rgsabound[0].cElements - 1);
  return S_OK;
}

HRESULT SafeArrayGetElement(const SAFEARRAY* array, const LONG* index, void* value) {
  if (!array || !index || !value) return E_INVALIDARG;
  ULONG offset = 0;
  if (!Offset(array, *index, offset)) return DISP_E_BADINDEX;
  if (array->vt == VT_VARIANT) VariantInit(static_cast<VARIANT*>(value));
  if (array->vt == VT_BSTR) *static_cast<BSTR*>(value) = nullptr;
  return CopyElement(array->vt, At(array, offset), value, array->cbElements);
}

HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* index, const void* value) {
  if (!array || !index) return E_INVALIDARG;
  ULONG offset = 0;
  if (!Offset(array, *index, offset)) return DISP_E_BADINDEX;
  // Texts and objects are passed as themselves, every other type by address.
  const bool byValue = array->vt == VT_BSTR || array->vt == VT_DISPATCH || array->vt == VT_UNKNOWN;
  if (!byValue && !value) return E_INVALIDARG;
  alignas(VARIANT) std::uint8_t fresh[sizeof(VARIANT)] = {};
  const HRESULT hr = CopyElement(array->vt, byValue ? static_cast<const void*>(&value) : value, fresh,
                                 array->cbElements);
  if (FAILED(hr)) return hr;
  void* slot = At(array, offset);
  FreeElement(array->vt, slot);
  std::memcpy(slot, fresh, array->cbElements);
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (!array || !data) return E_INVALIDARG;
  ++array->cLocks;
  *data = array->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
  if (!array) return E_INVALIDARG;
  if (array->cLocks == 0) return E_UNEXPECTED;
  --array->cLocks;
  return S_OK;
}

HRESULT SafeArrayGetVariant(const SAFEARRAY* array, LONG index, VARIANT* value) {
  if (!array || !value) return E_INVALIDARG;
  ULONG offset = 0;
  if (!Offset(array, index, offset)) return DISP_E_BADINDEX;
  if (array->vt == VT_VARIANT) return VariantCopy(value, static_cast<const VARIANT*>(At(array, offset)));
  VARIANT element;
  VariantInit(&element);
  const HRESULT hr = CopyElement(array->vt, At(array, offset), &element.llVal, array->cbElements);
  if (FAILED(hr)) return hr;
  element.vt = array->vt;
  const HRESULT cleared = VariantClear(value);
  if (FAILED(cleared)) {
    VariantClear(&element);
    return cleared;
  }
  *value = element;
  return S_OK;
}

HRESULT SafeArrayPutVariant(SAFEARRAY* array, LONG index, const VARIANT* value, WORD flags) {
  if (!array || !value) return E_INVALIDARG;
  if (array->vt == VT_VARIANT) return SafeArrayPutElement(array, &index, value);
  CComVariant converted;
  const HRESULT hr = VariantChangeType(&converted, value, flags, array->vt);
  if (FAILED(hr)) return hr;
  const void* element = &converted.llVal;
  if (array->vt == VT_BSTR) element = converted.bstrVal;
  if (array->vt == VT_DISPATCH || array->vt == VT_UNKNOWN) element = converted.punkVal;
  return SafeArrayPutElement(array, &index, element);
}
