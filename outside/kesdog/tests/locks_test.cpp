#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "outside/kesdog/locks.h"

namespace {

TEST(CStringListMutex, EightThreadsFindOrAddTheSameNamesOnce) {
  CStringListMutex list;
  list.Create();
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Every thread spells the names in its own case: the list compares without case.
        const QString name = QString("computer-%1").arg((i + t * 13) % 100);
        bool wasAdded = false;
        if (list.FindOrAddTail(t % 2 ? name.toUpper() : name, &wasAdded) != 0 && wasAdded) ++added;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(added.load(), 100);
  EXPECT_EQ(list.GetCount(), 100u);
  const QStringList all = list.GetAll();
  for (int i = 0; i < 100; ++i) {
    const QString name = QString("computer-%1").arg(i);
    const auto same = [&](const QString& s) { return s.compare(name, Qt::CaseInsensitive) == 0; };
    EXPECT_EQ(std::count_if(all.begin(), all.end(), same), 1) << i;
  }
}

TEST(CStringListMutex, PositionsAreTokensAndStaleOnesAreRefused) {
  CStringListMutex list;
  const POSITION a = list.AddTail("pc1");
  const POSITION b = list.AddTail("PC2");
  const POSITION c = list.AddTail("pc1");
  EXPECT_EQ(list.Find("PC1"), a);
  EXPECT_EQ(list.Find("pc1", a), c);
  EXPECT_EQ(list.Find("pc1", c), 0u);
  EXPECT_EQ(list.Find("pc2"), b);
  EXPECT_EQ(list.Find("pc3"), 0u);

  EXPECT_TRUE(list.RemoveAt(a));
  EXPECT_FALSE(list.RemoveAt(a));  // stale: its entry is gone
  EXPECT_FALSE(list.RemoveAt(0));
  EXPECT_EQ(list.Find("pc1"), c);
  const POSITION d = list.AddTail("pc4");
  EXPECT_NE(d, a);  // a token is never handed out again
  EXPECT_EQ(list.GetAll(), (QStringList{"PC2", "pc1", "pc4"}));
  bool added = true;
  EXPECT_EQ(list.FindOrAddTail("Pc4", &added), d);
  EXPECT_FALSE(added);

  list.Release();
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_FALSE(list.RemoveAt(d));
  EXPECT_NE(list.AddTail("pc5"), d);
}

TEST(MUTEX_STRING, HoldsOneTextUnderItsLock) {
  MUTEX_STRING text;
  EXPECT_EQ(text.Create(), 1);
  text.Set("Initializing...");
  EXPECT_EQ(text.Get(), "Initializing...");
  ASSERT_EQ(text.Lock(0), WAIT_OBJECT_0);
  std::atomic<DWORD> other{0};
  std::thread([&] { other = text.Lock(0); }).join();
  EXPECT_EQ(other.load(), static_cast<DWORD>(WAIT_TIMEOUT));  // held by this thread across calls
  text.Set("held");                                           // the lock is recursive for its owner
  text.Unlock();
  std::thread([&] {
    other = text.Lock(0);
    if (other == WAIT_OBJECT_0) text.Unlock();
  }).join();
  EXPECT_EQ(other.load(), WAIT_OBJECT_0);
  text.Release();
  EXPECT_TRUE(text.Get().isEmpty());
}

// A text stored or handed out is a copy of its own: a reader on another thread never shares the data the
// writer frees on its next Set, so the lock alone orders every access to it.
TEST(GuardedTexts, WhatGoesInAndComesOutSharesNoData) {
  const QString posted = QStringLiteral("Scope: complete scope includes 3 objects.");
  MUTEX_STRING text;
  text.Set(posted);
  const QString first = text.Get();
  const QString second = text.Get();
  EXPECT_EQ(first, posted);
  EXPECT_NE(first.constData(), posted.constData());
  EXPECT_NE(first.constData(), second.constData());

  CStringListMutex list;
  list.AddTail(posted);
  list.FindOrAddTail(QStringLiteral("pc1"));
  const QStringList all = list.GetAll();
  ASSERT_EQ(all, (QStringList{posted, QStringLiteral("pc1")}));
  EXPECT_NE(all[0].constData(), posted.constData());
  EXPECT_NE(all[0].constData(), list.GetAll()[0].constData());

  // Null and empty stay apart.
  const struct {
    QString in;
    bool null;
  } cases[] = {{QString(), true}, {QString(""), false}};
  for (const auto& c : cases) {
    text.Set(c.in);
    EXPECT_TRUE(text.Get().isEmpty());
    EXPECT_EQ(text.Get().isNull(), c.null);
    EXPECT_EQ(UnsharedCopy(c.in).isNull(), c.null);
  }
}

}  // namespace
