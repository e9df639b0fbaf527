// KesUIExt's report list as a model: columns, rows of texts with an image index, an item value and a
// selection, and whether the list takes input. A widget (listctrlexwidget.h) shows it and turns clicks
// into OnItemClick; tests drive the model alone. One thread, the GUI thread.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

class CListCtrlEx : public QObject {
  Q_OBJECT

 public:
  // Where a click landed on a row, as a list's hit test tells it.
  enum HitPart { HitIcon, HitLabel, HitNothing };

  explicit CListCtrlEx(QObject* parent = nullptr) : QObject(parent) {}

  void SetColumns(const QStringList& headers);
  QStringList GetColumns() const { return columns_; }
  void DeleteAllItems();
  // Appends a row with its first column's text and image; its index.
  int InsertItem(const QString& text, int image);
  int GetItemCount() const { return static_cast<int>(rows_.size()); }
  // Out-of-range rows and columns read as empty and ignore writes.
  QString GetItemText(int row, int column) const;
  void SetItemText(int row, int column, const QString& text);
  int GetItemImage(int row) const;
  void SetItemImage(int row, int image);
  void* GetItemData(int row) const;
  void SetItemData(int row, void* data);
  bool IsSelected(int row) const;
  void SetSelected(int row, bool selected);
  bool IsEnabled() const { return enabled_; }
  void EnableWindow(bool enabled);
  // Column widths follow the texts; the widget sizes its columns on this.
  void AdjustColumns() { emit columnsAdjusted(); }
  // What a widget reports of a click; the owner decides what it means.
  void OnItemClick(int row, HitPart part) { emit itemClicked(row, part); }

 signals:
  void rowsReset();
  void rowChanged(int row);
  void enabledChanged(bool enabled);
  void columnsAdjusted();
  void itemClicked(int row, CListCtrlEx::HitPart part);

 private:
  struct Row {
    QStringList texts;
    int image = 0;
    void* data = nullptr;
    bool selected = false;
  };
  bool Valid(int row) const { return row >= 0 && row < rows_.size(); }

  QStringList columns_;
  QVector<Row> rows_;
  bool enabled_ = true;
};
