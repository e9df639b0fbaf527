#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/agentscopes.h"

TEST(AgentScopes, RedirectionGuardsCountAcrossThreads) {
  const LONG before = CWow64FsRedirectionGuard::ActiveCount();
  {
    CWow64FsRedirectionGuard outer;
    EXPECT_FALSE(outer.Disabled());  // nothing is redirected here
    EXPECT_EQ(CWow64FsRedirectionGuard::ActiveCount(), before + 1);
    std::atomic<bool> go{false};
    std::atomic<int> inside{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int j = 0; j < 1000; ++j) {
          CWow64FsRedirectionGuard guard;
          CWow64FsRedirectionGuard nested;
          if (CWow64FsRedirectionGuard::ActiveCount() < before + 3) ++inside;
        }
      });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(inside, 0);
  }
  EXPECT_EQ(CWow64FsRedirectionGuard::ActiveCount(), before);
}

TEST(AgentScopes, GlobalLockIsRecursiveAndExclusive) {
  InitializeGlobalLock();
  EXPECT_TRUE(IsGlobalLockInitialized());
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 2000; ++j) {
        std::lock_guard outer(AgentGlobalLock());
        std::lock_guard inner(AgentGlobalLock());
        const long seen = counter;
        counter = seen + 1;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
  DeleteGlobalLock();
  EXPECT_FALSE(IsGlobalLockInitialized());
  std::lock_guard afterDelete(AgentGlobalLock());  // still a lock, not a fault
}
