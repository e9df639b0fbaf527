// A COM apartment for the calling thread, as the Windows code enters one around its COM calls. Nothing
// here needs an apartment, so the scope only counts how deeply the thread is inside one: every scope ends
// on the thread that began it, and the count shows that the scopes are balanced. Per thread; no locks.
#pragma once

#include "platform/win32/types.h"

class CComInitScope {
 public:
  CComInitScope() { ++Depth(); }
  ~CComInitScope() { --Depth(); }
  CComInitScope(const CComInitScope&) = delete;
  CComInitScope& operator=(const CComInitScope&) = delete;

  // What CoInitialize answered: always success, S_FALSE when the thread was inside a scope already.
  HRESULT Result() const { return Depth() > 1 ? S_FALSE : S_OK; }
  // How many scopes the calling thread is inside.
  static int& Depth() {
    thread_local int depth = 0;
    return depth;
  }
};
