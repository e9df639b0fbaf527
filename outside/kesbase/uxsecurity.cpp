#include "outside/kesbase/uxsecurity.h"

#include <span>

#include "outside/kesbase/widetext.h"
#include "platform/accounts/sid.h"

DWORD Uxsecurity::GetStringfromSIDBytes(const BYTE* sid, DWORD length, QString* text) {
  if (!sid || !text) return ERROR_INVALID_PARAMETER;
  kes::accounts::Sid parsed;
  if (const DWORD error = kes::accounts::Sid::fromBytes(std::span<const BYTE>(sid, length), parsed))
    return error;
  *text = kesbase::ToQString(parsed.text());
  return ERROR_SUCCESS;
}
