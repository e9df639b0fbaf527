// Test support: a VARIANT of a numeric or boolean type holding a value, set through the member the type
// names, so a test states the type and the value it means in one call.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/com/variant.h"

namespace kes::testing::variants {

template <typename T>
CComVariant Make(VARTYPE vt, T value) {
  CComVariant v;
  v.vt = vt;
  switch (vt) {
    case VT_I1: v.cVal = static_cast<std::int8_t>(value); break;
    case VT_UI1: v.bVal = static_cast<BYTE>(value); break;
    case VT_I2: v.iVal = static_cast<std::int16_t>(value); break;
    case VT_UI2: v.uiVal = static_cast<std::uint16_t>(value); break;
    case VT_I4: v.lVal = static_cast<LONG>(value); break;
    case VT_INT: v.intVal = static_cast<int>(value); break;
    case VT_UI4: v.ulVal = static_cast<ULONG>(value); break;
    case VT_UINT: v.uintVal = static_cast<unsigned>(value); break;
    case VT_I8: v.llVal = static_cast<LONGLONG>(value); break;
    case VT_UI8: v.ullVal = static_cast<ULONGLONG>(value); break;
    case VT_R4: v.fltVal = static_cast<float>(value); break;
    case VT_R8: v.dblVal = static_cast<double>(value); break;
    case VT_DATE: v.date = static_cast<double>(value); break;
    case VT_BOOL: v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE; break;
    default: ADD_FAILURE() << "no maker for " << vt;
  }
  return v;
}

}  // namespace kes::testing::variants
