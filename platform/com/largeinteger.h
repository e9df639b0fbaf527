// The directory's LargeInteger object: a 64-bit value in two signed 32-bit halves, carried in VARIANTs as
// VT_DISPATCH. The halves are read and written under the object's own lock; any thread.
#pragma once

#include "platform/com/object.h"

inline constexpr IID IID_IADsLargeInteger = {0x9068270B, 0x0939, 0x11D1,
                                             {0x8B, 0xE1, 0x00, 0xC0, 0x4F, 0xD8, 0xD5, 0x03}};

struct IADsLargeInteger : IDispatch {
  // E_POINTER for a null out argument.
  virtual HRESULT get_HighPart(LONG* value) = 0;
  virtual HRESULT put_HighPart(LONG value) = 0;
  virtual HRESULT get_LowPart(LONG* value) = 0;
  virtual HRESULT put_LowPart(LONG value) = 0;

 protected:
  ~IADsLargeInteger() = default;
};

// A new LargeInteger of value 0 with one reference for the caller: S_OK, E_POINTER, or E_OUTOFMEMORY.
HRESULT CreateLargeInteger(IADsLargeInteger** object);
