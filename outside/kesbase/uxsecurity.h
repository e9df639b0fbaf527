// KesBase's security helpers: a SID in Windows' byte layout to its text ("S-1-5-21-...-500"). Stateless;
// thread-safe.
#pragma once

#include <QString>

#include "platform/win32/types.h"

class Uxsecurity {
 public:
  // The text of the SID that fills exactly `length` bytes; the text is set only on success.
  // ERROR_INVALID_PARAMETER for a null argument, ERROR_INVALID_SID for bytes that are no such SID.
  static DWORD GetStringfromSIDBytes(const BYTE* sid, DWORD length, QString* text);
};
