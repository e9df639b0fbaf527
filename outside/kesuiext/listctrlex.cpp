#include "outside/kesuiext/listctrlex.h"

void CListCtrlEx::SetColumns(const QStringList& headers) {
  columns_ = headers;
  emit rowsReset();
}

void CListCtrlEx::DeleteAllItems() {
  rows_.clear();
  emit rowsReset();
}

int CListCtrlEx::InsertItem(const QString& text, int image) {
  Row row;
  row.texts = QStringList(text);
  row.image = image;
  rows_.push_back(row);
  emit rowsReset();
  return static_cast<int>(rows_.size()) - 1;
}

QString CListCtrlEx::GetItemText(int row, int column) const {
  if (!Valid(row) || column < 0 || column >= rows_[row].texts.size()) return {};
  return rows_[row].texts[column];
}

void CListCtrlEx::SetItemText(int row, int column, const QString& text) {
  if (!Valid(row) || column < 0) return;
  QStringList& texts = rows_[row].texts;
  while (texts.size() <= column) texts << QString();
  texts[column] = text;
  emit rowChanged(row);
}

int CListCtrlEx::GetItemImage(int row) const { return Valid(row) ? rows_[row].image : -1; }

void CListCtrlEx::SetItemImage(int row, int image) {
  if (!Valid(row)) return;
  rows_[row].image = image;
  emit rowChanged(row);
}

void* CListCtrlEx::GetItemData(int row) const { return Valid(row) ? rows_[row].data : nullptr; }

void CListCtrlEx::SetItemData(int row, void* data) {
  if (Valid(row)) rows_[row].data = data;
}

bool CListCtrlEx::IsSelected(int row) const { return Valid(row) && rows_[row].selected; }

void CListCtrlEx::SetSelected(int row, bool selected) {
  if (!Valid(row)) return;
  rows_[row].selected = selected;
  emit rowChanged(row);
}

void CListCtrlEx::EnableWindow(bool enabled) {
  enabled_ = enabled;
  emit enabledChanged(enabled);
}
