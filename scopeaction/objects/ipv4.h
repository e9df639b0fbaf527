// The dotted IPv4 text reader of the computer object's network settings: "a.b.c.d" as a 32-bit address
// with the first field in the highest byte. Stateless; any thread.
#pragma once

#include <QString>

#include "platform/win32/types.h"

// Reads up to four fields separated by "."; reading stops at the first empty field, so "10.1" is
// 10.1.0.0 and "" is 0. A field that is not a number from 0 to 255 (blanks around it allowed), or a fifth
// field, gives E_INVALIDARG and an address of 0.
HRESULT SA_ReadIPv4Address(const QString& text, DWORD* address);
