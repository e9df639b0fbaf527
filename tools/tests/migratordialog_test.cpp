// The migrator's dialog offscreen over migration objects of the test: clicks on a row's icon and on its
// text, the migrate button, and what the dialog shows.
#include "tools/migrator/migratordialog.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTest>

#include "outside/kesuiext/messageboxex.h"
#include "outside/kesuiext/screenshotcheck.h"
#include "outside/kesuiext/tests/qtapp.h"
#include "platform/testing/temp_root.h"
#include "tools/migrator/schedulequestion.h"

namespace KES_MIGRATOR {
namespace {

class Counted : public KesLegMigObject {
 public:
  Counted(QString name, unsigned count) : name_(std::move(name)), count_(count) {}
  QString GetName() override { return name_; }
  bool Scan(unsigned* count) override {
    *count = count_;
    return count_ != 0;
  }
  bool Migrate() override { return ++runs != 0; }
  int runs = 0;

 private:
  QString name_;
  unsigned count_;
};

class MigratorDialogTest : public kes::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    kes::testing::testApplication();
  }
};

TEST_F(MigratorDialogTest, AClickOnTheIconTogglesTheTickAndAClickOnTheTextDoesNot) {
  std::vector<std::unique_ptr<KesLegMigObject>> objects;
  objects.push_back(std::make_unique<Counted>(QStringLiteral("Computer Favorites"), 3));
  objects.push_back(std::make_unique<Counted>(QStringLiteral("Custom Controls"), 0));
  auto* favorites = static_cast<Counted*>(objects[0].get());
  CKesLegacyMigrator dialog(MigrationContext{}, std::move(objects));
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  QTreeWidget* list = dialog.List();
  const QRect first = list->visualItemRect(list->topLevelItem(0));
  auto image = [&] { return dialog.Model().List().GetItemImage(0); };

  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(first.left() + 150, first.center().y()));
  EXPECT_EQ(image(), CKesLegacyMigratorModel::kTicked);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(first.left() + 8, first.center().y()));
  EXPECT_EQ(image(), CKesLegacyMigratorModel::kUnticked);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(first.left() + 8, first.center().y()));
  EXPECT_EQ(image(), CKesLegacyMigratorModel::kTicked);

  const QRect second = list->visualItemRect(list->topLevelItem(1));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(second.left() + 8, second.center().y()));
  EXPECT_EQ(dialog.Model().List().GetItemImage(1), CKesLegacyMigratorModel::kNothing);
  EXPECT_EQ(list->topLevelItem(1)->text(1), QStringLiteral("--"));

  auto* migrate = dialog.findChild<QPushButton*>("migrate");
  ASSERT_TRUE(migrate && migrate->isEnabled());
  QTest::mouseClick(migrate, Qt::LeftButton);
  EXPECT_EQ(favorites->runs, 1);
  EXPECT_EQ(list->topLevelItem(0)->text(2), QStringLiteral("** done **"));
  EXPECT_EQ(dialog.ModelJson().value("passes").toInt(), 1);

  QString why;
  EXPECT_TRUE(UiHooks::CheckScreenshot(&dialog,
                                       {"Kestrava v8 - Migrator", "Kestrava v7 Object Migrator",
                                        "One or more Kestrava v7 objects were detected. Select the objects to migrate "
                                        "to Kestrava v8 and click on Migrate...",
                                        "Legacy Objects", "Found", "Status", "Computer Favorites", "3 objects",
                                        "** done **", "Custom Controls", "--", "Migrate Selected Objects", "Close"},
                                       &why))
      << why.toStdString();
}

TEST_F(MigratorDialogTest, TheIndicatorsAbortButtonStopsThePassAndASecondPassFinishesTheRest) {
  std::vector<std::unique_ptr<KesLegMigObject>> objects;
  for (const char* name : {"Computer Favorites", "Alternate Credentials", "Custom Controls", "Custom Actions Objects"})
    objects.push_back(std::make_unique<Counted>(QString::fromLatin1(name), 2));
  std::vector<Counted*> counted;
  for (auto& object : objects) counted.push_back(static_cast<Counted*>(object.get()));
  CKesLegacyMigrator dialog(MigrationContext{}, std::move(objects));
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  auto* abort = dialog.findChild<QPushButton*>("abort");
  ASSERT_NE(abort, nullptr);
  EXPECT_FALSE(abort->isVisible());

  // After the second row the indicator is seen, and its button pressed as a user would.
  int steps = 0;
  QString why;
  bool seen = false;
  dialog.Model().Wait().SetStepHook([&] {
    if (++steps != 2) return;
    ASSERT_TRUE(abort->isVisible() && abort->isEnabled());
    seen = UiHooks::CheckScreenshot(
        &dialog,
        {"Kestrava v8 - Migrator", "Kestrava v7 Object Migrator",
         "One or more Kestrava v7 objects were detected. Select the objects to migrate to Kestrava v8 and click on "
         "Migrate...",
         "Legacy Objects", "Found", "Status", "Computer Favorites", "2 objects", "** done **", "Alternate Credentials",
         "2 objects", "** done **", "Custom Controls", "2 objects", "Custom Actions Objects", "2 objects",
         "Migrating Alternate Credentials...", "Abort", "Migrate Selected Objects", "Close"},
        &why);
    QTest::mouseClick(abort, Qt::LeftButton);
  });
  auto* migrate = dialog.findChild<QPushButton*>("migrate");
  QTest::mouseClick(migrate, Qt::LeftButton);
  EXPECT_TRUE(seen) << why.toStdString();
  EXPECT_EQ(dialog.ModelJson().value("passes").toInt(), 1);
  const CListCtrlEx& rows = dialog.Model().List();
  for (int row = 0; row < 4; ++row) {
    EXPECT_EQ(counted[static_cast<std::size_t>(row)]->runs, row < 2 ? 1 : 0) << row;
    EXPECT_EQ(rows.GetItemImage(row), row < 2 ? CKesLegacyMigratorModel::kMigrated : CKesLegacyMigratorModel::kTicked)
        << row;
    EXPECT_EQ(rows.GetItemText(row, 2), row < 2 ? QStringLiteral("** done **") : QString()) << row;
  }
  EXPECT_FALSE(abort->isVisible());
  EXPECT_TRUE(dialog.List()->isEnabled());

  dialog.Model().Wait().SetStepHook({});
  QTest::mouseClick(migrate, Qt::LeftButton);
  for (int row = 0; row < 4; ++row) {
    EXPECT_EQ(counted[static_cast<std::size_t>(row)]->runs, 1) << row;
    EXPECT_EQ(rows.GetItemImage(row), CKesLegacyMigratorModel::kMigrated) << row;
  }
}

TEST_F(MigratorDialogTest, TheScheduleQuestionIsTheOptionBoxWithItsFooter) {
  std::vector<QJsonObject> shown;
  CMessageBoxEx::SetPresenter([&](CMessageBoxEx& box) {
    shown.push_back(box.ToJson());
    box.SetFooterChecked(true);
    box.Choose(11);
    return 11;
  });
  const ScheduleAnswer answer = AskScheduleQuestion(QStringLiteral("Nightly Cleanup"));
  CMessageBoxEx::SetPresenter({});
  EXPECT_EQ(answer.button, 11);
  EXPECT_TRUE(answer.checked);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].value("caption").toString(), QStringLiteral("Kestrava Migrator")) << QJsonDocument(shown[0]).toJson().toStdString();
  EXPECT_EQ(shown[0].value("heading").toString(), QStringLiteral("The 'Nightly Cleanup' Scope Action is Scheduled."));
  EXPECT_EQ(shown[0].value("description").toString(), QStringLiteral("Do you want to:"));
  EXPECT_EQ(shown[0].value("footer").toString(), QStringLiteral("Do not prompt me anymore..."));

  // Without a presenter the default button answers: remove, nothing remembered.
  const ScheduleAnswer unattended = AskScheduleQuestion(QStringLiteral("Weekly Report"));
  EXPECT_EQ(unattended.button, 10);
  EXPECT_FALSE(unattended.checked);
}

}  // namespace
}  // namespace KES_MIGRATOR
