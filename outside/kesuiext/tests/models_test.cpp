#include <gtest/gtest.h>

#include "outside/kesuiext/listctrlex.h"
#include "outside/kesuiext/staticex.h"
#include "outside/kesuiext/waitprocessing.h"

namespace {

TEST(ListCtrlEx, RowsAndOutOfRangeAccess) {
  CListCtrlEx list;
  list.SetColumns({QStringLiteral("A"), QStringLiteral("B")});
  int data = 0;
  const int row = list.InsertItem(QStringLiteral("first"), 1);
  list.SetItemText(row, 2, QStringLiteral("third column"));
  list.SetItemData(row, &data);
  EXPECT_EQ(list.GetItemText(row, 0), QStringLiteral("first"));
  EXPECT_EQ(list.GetItemText(row, 1), QString());
  EXPECT_EQ(list.GetItemText(row, 2), QStringLiteral("third column"));
  EXPECT_EQ(list.GetItemData(row), &data);
  EXPECT_EQ(list.GetItemImage(row), 1);

  list.SetItemText(5, 0, QStringLiteral("ignored"));
  list.SetItemImage(-1, 3);
  EXPECT_EQ(list.GetItemCount(), 1);
  EXPECT_EQ(list.GetItemImage(5), -1);
  EXPECT_EQ(list.GetItemData(5), nullptr);
  EXPECT_FALSE(list.IsSelected(5));
}

TEST(ListCtrlEx, ClicksAreReportedWithTheirPart) {
  CListCtrlEx list;
  list.InsertItem(QStringLiteral("row"), 1);
  std::vector<std::pair<int, CListCtrlEx::HitPart>> clicks;
  QObject::connect(&list, &CListCtrlEx::itemClicked, [&](int row, CListCtrlEx::HitPart part) { clicks.push_back({row, part}); });
  list.OnItemClick(0, CListCtrlEx::HitIcon);
  list.OnItemClick(0, CListCtrlEx::HitLabel);
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0].second, CListCtrlEx::HitIcon);
  EXPECT_EQ(clicks[1].second, CListCtrlEx::HitLabel);
}

TEST(WaitProcessing, AbortOnlyWithTheButtonAndUntilTheNextShow) {
  WaitProcessing wait;
  wait.Show(QStringLiteral("Initializing"), false);
  wait.RequestAbort();
  EXPECT_FALSE(wait.CheckForAbort(1));

  wait.Show(QStringLiteral("Migrating"), true);
  int steps = 0;
  wait.SetStepHook([&] {
    if (++steps == 2) wait.RequestAbort();
  });
  EXPECT_FALSE(wait.CheckForAbort(1));
  EXPECT_TRUE(wait.CheckForAbort(1));
  EXPECT_TRUE(wait.CheckForAbort(0));
  wait.Show(QStringLiteral("Again"), true);
  EXPECT_FALSE(wait.CheckForAbort(0));
  wait.Close();
  EXPECT_FALSE(wait.IsOpen());
}

TEST(StaticEx, KeepsTitleAndText) {
  CStaticEx header;
  int changes = 0;
  QObject::connect(&header, &CStaticEx::changed, [&] { ++changes; });
  header.InitializeText(QStringLiteral("Title"), QStringLiteral("Text"), 16, 1, -1);
  EXPECT_EQ(header.GetTitle(), QStringLiteral("Title"));
  EXPECT_EQ(header.GetText(), QStringLiteral("Text"));
  EXPECT_EQ(changes, 1);
}

}  // namespace
