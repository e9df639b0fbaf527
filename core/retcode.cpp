#include "core/retcode.h"

bool retcode::IsSuccess() const {
  if (kind_ == RCK_HRESULT) return (code_ & 0xFFFF) == 0;
  return code_ == 0;
}

HRESULT retcode::ToHRESULT() const {
  const auto low = static_cast<std::uint32_t>(code_);
  switch (kind_) {
    case RCK_WIN32:
    case RCK_LIBRARY:
    case RCK_NETWORK:
      return static_cast<HRESULT>(code_ == 0 ? 0u : low | 0x80070000u);
    default:
      return static_cast<HRESULT>(low);
  }
}

retcode MakeDatabaseRetcode(int code) { return retcode::Make(RCK_DATABASE, code); }
