// The migrator dialog's model: the eleven migration objects in their order, the list of rows (name,
// "Found", "Status", image 0 nothing to migrate, 1 ticked, 2 not ticked, 3 migrated, 4 failed, and the
// row's object), the header, the console and the wait indicator, and the scan and migration passes. The
// passes run on the GUI thread; the wait indicator lets events in between rows, so its abort button
// works. The dialog widget (migratordialog.h) shows the models and forwards clicks. One thread.
#pragma once

#include <memory>
#include <vector>

#include "outside/kescmn/consolewnd.h"
#include "outside/kesuiext/listctrlex.h"
#include "outside/kesuiext/staticex.h"
#include "outside/kesuiext/waitprocessing.h"
#include "tools/migrator/legmigobject.h"

namespace KES_MIGRATOR {

class CKesLegacyMigratorModel {
 public:
  enum Image { kNothing = 0, kTicked = 1, kUnticked = 2, kMigrated = 3, kFailed = 4 };
  enum Column { kColumnName = 0, kColumnFound = 1, kColumnStatus = 2 };
  static constexpr int kHeaderIcon = 102;

  // The eleven objects over the context; with objects given, those instead (tests).
  explicit CKesLegacyMigratorModel(MigrationContext context,
                                   std::vector<std::unique_ptr<KesLegMigObject>> objects = {});
  ~CKesLegacyMigratorModel();
  CKesLegacyMigratorModel(const CKesLegacyMigratorModel&) = delete;
  CKesLegacyMigratorModel& operator=(const CKesLegacyMigratorModel&) = delete;

  // The dialog's initialisation: the console becomes the receiver, the objects are made and scanned,
  // the header tells what was found, "Console Ready..." goes to the console.
  void OnInitDialog();
  // Fills the rows; whether any object found something.
  bool ScanObjects();
  // A click on a row: on its icon it toggles images 1 and 2; elsewhere nothing changes.
  void OnListClick(int row, CListCtrlEx::HitPart part);
  // Migrates the ticked rows in order until the end or an abort.
  void OnMigrate();
  bool IsMigrateEnabled() const { return migrateEnabled_; }
  // "Migrate Selected Objects" is enabled exactly when something was found.

  CListCtrlEx& List() { return list_; }
  CStaticEx& Header() { return header_; }
  CConsoleWnd& Console() { return console_; }
  WaitProcessing& Wait() { return wait_; }
  const MigrationContext& Context() const { return context_; }

 private:
  void BuildObjectList();

  MigrationContext context_;
  std::vector<std::unique_ptr<KesLegMigObject>> objects_;
  CListCtrlEx list_;
  CStaticEx header_;
  CConsoleWnd console_;
  WaitProcessing wait_;
  bool migrateEnabled_ = false;
};

}  // namespace KES_MIGRATOR
