#include "core/agentscopes.h"

#include <atomic>

namespace {

std::atomic<LONG> guardCount{0};
std::atomic<bool> lockInitialized{false};

}  // namespace

CWow64FsRedirectionGuard::CWow64FsRedirectionGuard() { guardCount.fetch_add(1); }

CWow64FsRedirectionGuard::~CWow64FsRedirectionGuard() { guardCount.fetch_sub(1); }

LONG CWow64FsRedirectionGuard::ActiveCount() { return guardCount.load(); }

void InitializeGlobalLock() { lockInitialized = true; }

void DeleteGlobalLock() { lockInitialized = false; }

bool IsGlobalLockInitialized() { return lockInitialized; }

std::recursive_mutex& AgentGlobalLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}
