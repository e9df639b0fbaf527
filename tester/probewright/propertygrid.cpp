#include "tester/probewright/propertygrid.h"

#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {
constexpr int kDataRole = Qt::UserRole;
constexpr int kDescriptionRole = Qt::UserRole + 1;
}  // namespace

CPropertyGrid::CPropertyGrid(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  tree_ = new QTreeWidget;
  tree_->setColumnCount(2);
  tree_->setHeaderLabels({QStringLiteral("Setting"), QStringLiteral("Value")});
  layout->addWidget(tree_, 1);
  description_ = new QLabel;
  description_->setWordWrap(true);
  description_->setMinimumHeight(48);
  description_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  description_->setFrameShape(QFrame::StyledPanel);
  layout->addWidget(description_);
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { ShowDescription(); });
}

QTreeWidgetItem* CPropertyGrid::InsertCategory(const QString& name) {
  return new QTreeWidgetItem(tree_, {name});
}

QTreeWidgetItem* CPropertyGrid::InsertItem(const GRIDITEM_PARAM& param, int icon) {
  auto* item = param.category ? new QTreeWidgetItem(param.category, {param.name, param.value})
                              : new QTreeWidgetItem(tree_, {param.name, param.value});
  item->setData(0, kDataRole, param.data);
  item->setData(0, kDescriptionRole, param.description);
  item->setToolTip(0, param.description);
  if (icon >= 0 && static_cast<std::size_t>(icon) < icons_.size()) item->setIcon(0, icons_[static_cast<std::size_t>(icon)]);
  if (!param.readOnly) item->setFlags(item->flags() | Qt::ItemIsEditable);
  return item;
}

void CPropertyGrid::ExpandAll() {
  tree_->expandAll();
  tree_->resizeColumnToContents(0);
}

void CPropertyGrid::Clear() {
  tree_->clear();
  description_->clear();
}

void CPropertyGrid::SaveState() {
  const QTreeWidgetItem* current = tree_->currentItem();
  savedData_ = current && current->parent() ? current->data(0, kDataRole).toInt() : -1;
  savedCategory_ = current && !current->parent() ? current->text(0) : QString();
  savedScroll_ = tree_->verticalScrollBar()->value();
}

void CPropertyGrid::RestoreState() {
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* category = tree_->topLevelItem(i);
    if (!savedCategory_.isEmpty() && category->text(0) == savedCategory_) tree_->setCurrentItem(category);
    for (int j = 0; j < category->childCount(); ++j)
      if (savedData_ >= 0 && category->child(j)->data(0, kDataRole).toInt() == savedData_)
        tree_->setCurrentItem(category->child(j));
  }
  tree_->verticalScrollBar()->setValue(savedScroll_);
}

int CPropertyGrid::SelectedData() const {
  const QTreeWidgetItem* current = tree_->currentItem();
  return current && current->parent() ? current->data(0, kDataRole).toInt() : -1;
}

void CPropertyGrid::SelectData(int data) {
  savedData_ = data;
  savedCategory_.clear();
  savedScroll_ = tree_->verticalScrollBar()->value();
  RestoreState();
}

QString CPropertyGrid::DescriptionText() const { return description_->text(); }

int CPropertyGrid::ScrollPosition() const { return tree_->verticalScrollBar()->value(); }

void CPropertyGrid::ShowDescription() {
  const QTreeWidgetItem* current = tree_->currentItem();
  description_->setText(current && current->parent() ? current->data(0, kDescriptionRole).toString() : QString());
}
