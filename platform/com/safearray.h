// SAFEARRAY of one dimension with any lower bound, holding numbers, booleans, dates, BSTRs, objects or
// VARIANTs. The array owns its elements: texts are copied in and out, objects are referenced, VARIANTs
// are copied. Not thread-safe: an array belongs to one holder at a time.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/vartype.h"

struct VARIANT;

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

struct SAFEARRAY {
  WORD cDims;  // always 1
  WORD fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
  VARTYPE vt;  // the element type
};

// Element types an array may hold: every scalar VARIANT type but VT_EMPTY and VT_NULL, and VT_VARIANT.
bool IsSafeArrayElementType(VARTYPE vt);

// Null for another element type, more than one dimension, bounds past the 32-bit index range, or when
// memory runs out. Elements start as zero, null or VT_EMPTY.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count);
// Frees the elements and the array: E_INVALIDARG for null, DISP_E_ARRAYISLOCKED while data is accessed.
HRESULT SafeArrayDestroy(SAFEARRAY* array);
// A deep copy in *copy (null on failure): E_INVALIDARG, E_OUTOFMEMORY.
HRESULT SafeArrayCopy(const SAFEARRAY* array, SAFEARRAY** copy);

UINT SafeArrayGetDim(const SAFEARRAY* array);  // 0 for null
HRESULT SafeArrayGetVartype(const SAFEARRAY* array, VARTYPE* vt);
// The bounds of dimension 1: DISP_E_BADINDEX for another dimension. An empty array has an upper bound
// one below its lower bound.
HRESULT SafeArrayGetLBound(const SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayGetUBound(const SAFEARRAY* array, UINT dim, LONG* bound);

// Element at index[0]. As COM has it, `value` is the element for VT_BSTR and the object types (a BSTR,
// an IUnknown*), and points to the element otherwise. Get gives the caller a copy it owns (a new BSTR, a
// new reference, a copied VARIANT). DISP_E_BADINDEX outside the bounds, E_INVALIDARG for null arguments,
// E_OUTOFMEMORY.
HRESULT SafeArrayGetElement(const SAFEARRAY* array, const LONG* index, void* value);
HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* index, const void* value);

// Direct access to the elements; each Access needs its Unaccess (E_UNEXPECTED without one).
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);

// Ours: an element as a VARIANT of the element type (a copy for the caller to clear), and back; Put
// converts the VARIANT to the element type first (VariantChangeType, flags as given).
HRESULT SafeArrayGetVariant(const SAFEARRAY* array, LONG index, VARIANT* value);
HRESULT SafeArrayPutVariant(SAFEARRAY* array, LONG index, const VARIANT* value, WORD flags);
