// The migrator's dialog "Kestrava v8 - Migrator" over its model: the header band, the list of legacy
// objects ("objects": a row's icon toggles its tick), the console, the wait indicator ("wait": its text
// and, during a pass, "Abort" ("abort"), which stops the pass after the row under way), "Migrate Selected
// Objects" ("migrate") and "Close" ("close"). Object name "CKesLegacyMigrator"; its model JSON gives the
// rows, the header, the console lines and the number of finished passes ("passes"). GUI thread only.
#pragma once

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTreeWidget>

#include "outside/kesuiext/dialogexx.h"
#include "tools/migrator/migratormodel.h"

namespace KES_MIGRATOR {

class CKesLegacyMigrator : public CDialogExx {
 public:
  // The eleven migration objects over the context; with objects given, those instead (tests).
  explicit CKesLegacyMigrator(MigrationContext context, std::vector<std::unique_ptr<KesLegMigObject>> objects = {},
                              QWidget* parent = nullptr);
  ~CKesLegacyMigrator() override;

  CKesLegacyMigratorModel& Model() { return model_; }
  QJsonObject ModelJson() const override;
  QTreeWidget* List() const { return list_; }
  // The image of a row's state: 0 nothing, 1 ticked, 2 not ticked, 3 migrated, 4 failed.
  static QIcon RowIcon(int image);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnMigrate();
  void RefreshRows();
  void RefreshHeader();

  CKesLegacyMigratorModel model_;
  QLabel* title_;
  QLabel* text_;
  QTreeWidget* list_;
  QListWidget* console_;
  QPushButton* migrate_;
  QWidget* wait_;
  QLabel* waitText_;
  QPushButton* abort_;
  int passes_ = 0;
};

}  // namespace KES_MIGRATOR
