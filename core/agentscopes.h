// Scope objects and the one process-wide lock the agent's parts share. CNoOpScope does nothing; the
// WOW64 guard only counts the guards alive, since a 64-bit process here sees every folder unredirected;
// the global lock is a recursive lock that ImpersonateSessionUser holds while it switches identities.
// All thread-safe.
#pragma once

#include <mutex>

#include "platform/win32/types.h"

// Held for the length of a request, a start or a stop; does nothing.
class CNoOpScope {
 public:
  // User-provided, so a scope held only for its length is no unused variable.
  CNoOpScope() {}
  ~CNoOpScope() {}
  CNoOpScope(const CNoOpScope&) = delete;
  CNoOpScope& operator=(const CNoOpScope&) = delete;
};

// File-system redirection off while alive. There is no redirection to switch off here, so the guard
// keeps the count of guards alive in the process and changes nothing.
class CWow64FsRedirectionGuard {
 public:
  CWow64FsRedirectionGuard();
  ~CWow64FsRedirectionGuard();
  CWow64FsRedirectionGuard(const CWow64FsRedirectionGuard&) = delete;
  CWow64FsRedirectionGuard& operator=(const CWow64FsRedirectionGuard&) = delete;

  // Whether this guard switched redirection off: never, here.
  bool Disabled() const { return disabled_; }
  static LONG ActiveCount();

 private:
  bool disabled_ = false;
};

// The agent's global lock, made at start-up and deleted at exit. It can be entered at any time: entering
// a lock that was never made, or was deleted, is the same lock, not a fault.
void InitializeGlobalLock();
void DeleteGlobalLock();
bool IsGlobalLockInitialized();
// Recursive, as a critical section is.
std::recursive_mutex& AgentGlobalLock();
