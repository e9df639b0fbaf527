// The settings view's property grid: categories and items, icons and read-only items, the description
// pane of the selected item, and the selection and scroll position kept across a clear and refill.
#include "tester/probewright/propertygrid.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPixmap>
#include <QScrollBar>
#include <QTreeWidget>
#include <memory>

namespace {

QApplication& App() {
  static int argc = 1;
  static char name[] = "propertygrid_test";
  static char* argv[] = {name, nullptr};
  static std::unique_ptr<QApplication> app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return std::make_unique<QApplication>(argc, argv);
  }();
  return *app;
}

QIcon Square(Qt::GlobalColor colour) {
  QPixmap pixmap(20, 20);
  pixmap.fill(colour);
  return QIcon(pixmap);
}

// Two categories of 40 items each (data 0-79), odd ones read-only, icon data % 4.
void Fill(CPropertyGrid& grid) {
  for (int c = 0; c < 2; ++c) {
    QTreeWidgetItem* category = grid.InsertCategory(QStringLiteral("Category %1").arg(c));
    for (int i = 0; i < 40; ++i) {
      GRIDITEM_PARAM param;
      param.category = category;
      param.data = c * 40 + i;
      param.name = QStringLiteral("Item %1").arg(param.data);
      param.value = QString::number(param.data * 10);
      param.description = QStringLiteral("About item %1").arg(param.data);
      param.readOnly = param.data % 2 == 1;
      grid.InsertItem(param, param.data % 4);
    }
  }
  grid.ExpandAll();
}

TEST(PropertyGridTest, ItemsUnderTheirCategoriesWithIconAccessAndDescription) {
  App();
  CPropertyGrid grid;
  grid.SetIconList({Square(Qt::gray), Square(Qt::darkYellow), Square(Qt::darkGreen), Square(Qt::red)});
  Fill(grid);
  QTreeWidget* tree = grid.Tree();
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  ASSERT_EQ(tree->topLevelItem(1)->childCount(), 40);
  const QTreeWidgetItem* item = tree->topLevelItem(1)->child(3);
  EXPECT_EQ(item->text(0), QStringLiteral("Item 43"));
  EXPECT_EQ(item->text(1), QStringLiteral("430"));
  EXPECT_FALSE(item->flags() & Qt::ItemIsEditable);
  EXPECT_TRUE(tree->topLevelItem(1)->child(2)->flags() & Qt::ItemIsEditable);
  EXPECT_EQ(item->icon(0).pixmap(20, 20).toImage().pixelColor(5, 5), QColor(Qt::red));
  EXPECT_EQ(grid.DescriptionText(), QString());
  grid.SelectData(43);
  EXPECT_EQ(grid.SelectedData(), 43);
  EXPECT_EQ(grid.DescriptionText(), QStringLiteral("About item 43"));
  // A category selected shows no description.
  tree->setCurrentItem(tree->topLevelItem(0));
  EXPECT_EQ(grid.SelectedData(), -1);
  EXPECT_EQ(grid.DescriptionText(), QString());
}

TEST(PropertyGridTest, SelectionAndScrollOutliveAClearAndRefill) {
  App();
  CPropertyGrid grid;
  grid.resize(400, 300);
  grid.show();
  Fill(grid);
  grid.SelectData(57);
  QScrollBar* bar = grid.Tree()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 10);
  bar->setValue(bar->maximum() / 2);
  const int scroll = bar->value();

  grid.SaveState();
  grid.Clear();
  EXPECT_EQ(grid.SelectedData(), -1);
  Fill(grid);
  grid.RestoreState();
  EXPECT_EQ(grid.SelectedData(), 57);
  EXPECT_EQ(grid.DescriptionText(), QStringLiteral("About item 57"));
  EXPECT_EQ(grid.ScrollPosition(), scroll);

  // A selected category is found again by its name.
  grid.Tree()->setCurrentItem(grid.Tree()->topLevelItem(1));
  grid.SaveState();
  grid.Clear();
  Fill(grid);
  grid.RestoreState();
  EXPECT_EQ(grid.Tree()->currentItem(), grid.Tree()->topLevelItem(1));
}

}  // namespace
