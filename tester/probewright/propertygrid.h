// KesUIExt's property grid as the settings view uses it: category rows holding item rows of name and
// value, each item with an icon from the grid's list, a read-only flag and a description shown in the
// pane under the grid while the item is selected. The view remembers the selection and the scroll
// position before it clears the grid and restores them after refilling it. GUI thread only.
#pragma once

#include <QIcon>
#include <QString>
#include <QWidget>
#include <vector>

class QLabel;
class QTreeWidget;
class QTreeWidgetItem;

struct GRIDITEM_PARAM {
  QTreeWidgetItem* category = nullptr;  // the category row the item goes under
  QString name;
  QString value;
  QString description;
  bool readOnly = false;
  int kind = 10;
  int data = -1;  // the caller's key of the item, kept across Save/RestoreState
};

class CPropertyGrid : public QWidget {
 public:
  explicit CPropertyGrid(QWidget* parent = nullptr);

  void SetIconList(std::vector<QIcon> icons) { icons_ = std::move(icons); }
  // A category row; categories keep the order of their creation.
  QTreeWidgetItem* InsertCategory(const QString& name);
  // An item row under its category with the icon of that index in the list.
  QTreeWidgetItem* InsertItem(const GRIDITEM_PARAM& param, int icon);
  void ExpandAll();
  void Clear();

  // The selected row (an item by its data, a category by its name) and the scroll position.
  void SaveState();
  void RestoreState();

  // The selected item's data, or -1.
  int SelectedData() const;
  void SelectData(int data);
  QString DescriptionText() const;
  int ScrollPosition() const;
  QTreeWidget* Tree() const { return tree_; }

 private:
  void ShowDescription();

  QTreeWidget* tree_;
  QLabel* description_;
  std::vector<QIcon> icons_;
  int savedData_ = -1;
  QString savedCategory_;
  int savedScroll_ = 0;
};
