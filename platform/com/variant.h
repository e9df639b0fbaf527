// VARIANT: one typed value of COM automation (VT 0-5, 7-9, 11-13, 16-23, and one-dimensional arrays of
// them) with its copy, clear, conversion and comparison, and CComVariant, which clears itself. Texts
// convert in the "C" locale: decimal numbers, floats in their shortest form that reads back to the same
// value, DATE as "YYYY-MM-DDTHH:MM:SS" with ".mmm" when it has milliseconds. Not thread-safe: a VARIANT
// belongs to one holder at a time.
#pragma once

#include <cstdint>

#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "platform/com/safearray.h"
#include "platform/com/vartype.h"

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    std::int16_t iVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    std::int8_t cVal;
    std::uint16_t uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    int intVal;
    unsigned int uintVal;
  };
};

// Whether vt names a value a VARIANT may hold (VT_VARIANT only inside VT_ARRAY).
bool IsVariantType(VARTYPE vt);

void VariantInit(VARIANT* value);
// Frees what the value owns and leaves VT_EMPTY: E_INVALIDARG for null, DISP_E_BADVARTYPE for an unknown
// type (left as it was), DISP_E_ARRAYISLOCKED.
HRESULT VariantClear(VARIANT* value);
// A deep copy (texts and arrays copied, objects referenced) replacing what the destination held. On
// failure the destination is left as it was.
HRESULT VariantCopy(VARIANT* destination, const VARIANT* source);

// Converts source to vt into destination, which may be source itself; on failure the destination is left
// as it was. Rules:
// - numbers convert among all widths, rounding fractions half to even; a value outside the target's
//   range, NaN included, is DISP_E_OVERFLOW;
// - text reads as a decimal number (blanks around it allowed), "True"/"False" in any case or a number
//   for VT_BOOL, the ISO form for VT_DATE; anything else is DISP_E_TYPEMISMATCH;
// - VT_BOOL is -1 or 0 (all bits set in an unsigned type); a number is true when it is not 0;
// - VT_EMPTY reads as 0, false or the empty text; VT_NULL converts only to VT_NULL; every value converts
//   to VT_EMPTY;
// - objects convert only between VT_UNKNOWN and VT_DISPATCH;
// - arrays convert element by element to another array type; a scalar never becomes an array.
// DISP_E_BADVARTYPE for a type outside the list, E_INVALIDARG for null arguments.
HRESULT VariantChangeType(VARIANT* destination, const VARIANT* source, WORD flags, VARTYPE vt);

// VARCMP_LT, VARCMP_EQ or VARCMP_GT; VARCMP_NULL when either is VT_NULL. Numbers of every width, dates
// and booleans (-1, 0) compare by value, VT_EMPTY as 0 or the empty text; texts compare by UTF-16 code
// unit, with NORM_IGNORECASE after folding case; a text is above every number. Arrays and objects are
// DISP_E_TYPEMISMATCH, other types DISP_E_BADVARTYPE.
HRESULT VarCompare(const VARIANT* left, const VARIANT* right, ULONG flags);

class CComVariant : public VARIANT {
 public:
  CComVariant() { VariantInit(this); }
  explicit CComVariant(const char16_t* text);
  CComVariant(const VARIANT& other);
  CComVariant(const CComVariant& other) : CComVariant(static_cast<const VARIANT&>(other)) {}
  CComVariant(CComVariant&& other) noexcept;
  ~CComVariant() { VariantClear(this); }
  CComVariant& operator=(const VARIANT& other);
  CComVariant& operator=(const CComVariant& other) { return *this = static_cast<const VARIANT&>(other); }
  CComVariant& operator=(CComVariant&& other) noexcept;

  HRESULT Clear() { return VariantClear(this); }
  HRESULT Copy(const VARIANT* source) { return VariantCopy(this, source); }
  // In place, or from source when given.
  HRESULT ChangeType(VARTYPE vt, const VARIANT* source = nullptr, WORD flags = 0) {
    return VariantChangeType(this, source ? source : this, flags, vt);
  }
};
