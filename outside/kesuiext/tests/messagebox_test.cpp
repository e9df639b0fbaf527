#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "outside/kesuiext/messageboxdlg.h"
#include "outside/kesuiext/messageboxex.h"
#include "outside/kesuiext/screenshotcheck.h"
#include "outside/kesuiext/tests/qtapp.h"
#include "outside/kesuiext/uihooks.h"

namespace {

CMessageBoxEx ThreeButtons(bool withCancel) {
  CMessageBoxEx box;
  box.SetTitle(QStringLiteral("Kestrava Initialization\nCreate Database?"));
  box.SetDescription(QStringLiteral("Do you wish to create it now?"));
  box.AddButton(QStringLiteral("Create"), 5, true);
  box.AddButton(QStringLiteral("Review"), 1);
  if (withCancel) box.AddButton(QStringLiteral("Cancel"), 0);
  return box;
}

TEST(MessageBoxModelTest, HoldsTextsButtonsAndChoice) {
  CMessageBoxEx box = ThreeButtons(true);
  EXPECT_EQ(box.Caption(), "Kestrava Initialization");
  EXPECT_EQ(box.Heading(), "Create Database?");
  EXPECT_EQ(box.DefaultId(), 5);
  EXPECT_EQ(box.CloseId(), 0);
  EXPECT_EQ(box.ChosenId(), -1);
  EXPECT_FALSE(box.Choose(7));
  EXPECT_EQ(box.ChosenId(), -1);
  EXPECT_TRUE(box.Choose(1));
  box.AddButton(QStringLiteral("Other"), 9, true);
  EXPECT_EQ(box.DefaultId(), 9);  // one default at a time
  const QJsonObject json = box.ToJson();
  EXPECT_EQ(json.value("chosen").toInt(), 1);
  EXPECT_EQ(json.value("buttons").toArray().size(), 4);
  EXPECT_FALSE(json.contains("footer"));
  EXPECT_EQ(ThreeButtons(false).CloseId(), -1);

  CMessageBoxEx plain;
  plain.SetTitle(QStringLiteral("Only a caption"));
  EXPECT_EQ(plain.Heading(), "");
  EXPECT_EQ(plain.DefaultId(), -1);

  const CMessageBoxEx message = CMessageBoxEx::Message("Kestrava", "Text", CMessageBoxEx::kIconError);
  ASSERT_EQ(message.Buttons().size(), 1u);
  EXPECT_EQ(message.Buttons()[0].id, CMessageBoxEx::kOkId);
  EXPECT_EQ(message.Icon(), 16);
}

TEST(MessageBoxModelTest, WithoutPresenterTheDefaultIsChosen) {
  CMessageBoxEx::SetPresenter({});
  CMessageBoxEx box = ThreeButtons(true);
  EXPECT_EQ(box.ShowMessage(), 5);
  CMessageBoxEx::SetPresenter([](CMessageBoxEx&) { return 1; });
  CMessageBoxEx other = ThreeButtons(true);
  EXPECT_EQ(other.ShowMessage(), 1);
  EXPECT_EQ(other.ChosenId(), 1);
  CMessageBoxEx::SetPresenter({});
}

TEST(MessageBoxDialogTest, ClicksReachTheModel) {
  kes::testing::testApplication();
  CMessageBoxEx box = ThreeButtons(true);
  box.SetFooterCheck(QStringLiteral("Do not ask again"), false);
  CMessageBoxExDlg dialog(box);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  auto* footer = dialog.findChild<QCheckBox*>("footer");
  ASSERT_NE(footer, nullptr);
  QTest::mouseClick(footer, Qt::LeftButton, {}, QPoint(6, footer->height() / 2));
  EXPECT_TRUE(box.FooterChecked());
  auto* review = dialog.findChild<QPushButton*>("button1");
  ASSERT_NE(review, nullptr);
  EXPECT_TRUE(dialog.findChild<QPushButton*>("button5")->isDefault());
  QTest::mouseClick(review, Qt::LeftButton);
  EXPECT_EQ(box.ChosenId(), 1);
  EXPECT_EQ(dialog.result(), 1);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_TRUE(dialog.ModelJson().value("footerChecked").toBool());
}

TEST(MessageBoxDialogTest, EscapeCancelsOnlyWhereACancelButtonIs) {
  kes::testing::testApplication();
  CMessageBoxEx withCancel = ThreeButtons(true);
  CMessageBoxExDlg one(withCancel);
  one.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&one));
  QTest::keyClick(&one, Qt::Key_Escape);
  EXPECT_EQ(withCancel.ChosenId(), 0);
  EXPECT_FALSE(one.isVisible());

  CMessageBoxEx noCancel = ThreeButtons(false);
  CMessageBoxExDlg two(noCancel);
  two.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&two));
  QTest::keyClick(&two, Qt::Key_Escape);
  EXPECT_EQ(noCancel.ChosenId(), -1);
  EXPECT_TRUE(two.isVisible());
}

// Names and paths in a box's texts are shown as they are written, whatever they hold: no tag is taken for
// markup, none makes a line break or hides what it encloses.
TEST(MessageBoxDialogTest, TextsThatLookLikeMarkupAreShownAsWritten) {
  kes::testing::testApplication();
  const QString name = QStringLiteral("<b>C:\\Temp\\x</b><br>a<br>b<br>c");
  CMessageBoxEx box;
  box.SetTitle(QStringLiteral("Kestrava File Manager\n") + name);
  box.SetDescription(name);
  box.AddButton(QStringLiteral("OK"), CMessageBoxEx::kOkId, true);
  CMessageBoxExDlg dialog(box);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  for (const char* label : {"heading", "description"}) {
    SCOPED_TRACE(label);
    const auto* shown = dialog.findChild<QLabel*>(label);
    ASSERT_NE(shown, nullptr);
    const QFontMetrics metrics(shown->font());
    // One line as wide as the text with its tags.
    EXPECT_GE(shown->width(), metrics.horizontalAdvance(name));
    EXPECT_LT(shown->height(), 2 * metrics.lineSpacing());
  }
}

TEST(MessageBoxDialogTest, TheScreenshotShowsItsTexts) {
  kes::testing::testApplication();
  CMessageBoxEx box = ThreeButtons(true);
  CMessageBoxExDlg dialog(box);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  const QStringList golden{"Kestrava Initialization", "Create Database?", "Do you wish to create it now?",
                           "Create", "Review", "Cancel"};
  QString why;
  EXPECT_TRUE(UiHooks::CheckScreenshot(&dialog, golden, &why)) << why.toStdString();

  QTemporaryDir dir;
  ASSERT_TRUE(UiHooks::SaveScreenshot(&dialog, dir.path(), "box"));
  EXPECT_TRUE(UiHooks::CheckScreenshot(dir.path(), "box", golden, &why)) << why.toStdString();
  EXPECT_FALSE(UiHooks::CheckScreenshot(dir.path(), "box", QStringList{"Kestrava Initialization"}, &why));
  EXPECT_TRUE(why.contains("the texts are"));
  EXPECT_FALSE(UiHooks::CheckScreenshot(dir.path(), "missing", golden, &why));

  // A picture of another size, or a blank one, fails.
  QImage blank(dialog.size(), QImage::Format_RGB32);
  blank.fill(Qt::white);
  ASSERT_TRUE(blank.save(QDir(dir.path()).filePath("box.png")));
  EXPECT_FALSE(UiHooks::CheckScreenshot(dir.path(), "box", golden, &why));
  EXPECT_TRUE(why.contains("blank"));
  ASSERT_TRUE(blank.scaled(10, 10).save(QDir(dir.path()).filePath("box.png")));
  EXPECT_FALSE(UiHooks::CheckScreenshot(dir.path(), "box", golden, &why));
  EXPECT_TRUE(why.contains("the picture is 10x10"));
}

// The hooks as a program installs them: the script answers the box, the screenshot folder gets it.
TEST(UiHooksTest, TheScriptAnswersAndTheFolderGetsThePicture) {
  kes::testing::testApplication();
  QTemporaryDir dir;
  const QString script = QDir(dir.path()).filePath("script");
  const QString dump = QDir(dir.path()).filePath("dump.json");
  QFile f(script);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QStringLiteral("shift\ndialog CMessageBoxEx\nwait chosen -1\ndump %1\nanswer 1 tick\n").arg(dump).toUtf8());
  f.close();
  qputenv("KESTRAVA_UI_SCRIPT", script.toUtf8());
  qputenv("KESTRAVA_SCREENSHOT_DIR", QDir(dir.path()).filePath("shots").toUtf8());
  QString error;
  ASSERT_TRUE(UiHooks::Install(&error)) << error.toStdString();
  EXPECT_TRUE(UiHooks::ShiftHeld());
  CMessageBoxExDlg::InstallPresenter();
  CMessageBoxEx box = ThreeButtons(true);
  box.SetFooterCheck(QStringLiteral("Remember"), false);
  EXPECT_EQ(box.ShowMessage(), 1);
  EXPECT_TRUE(box.FooterChecked());
  EXPECT_TRUE(QFile::exists(dump));
  QString why;
  EXPECT_TRUE(UiHooks::CheckScreenshot(QDir(dir.path()).filePath("shots"), "CMessageBoxEx",
                                       {"Kestrava Initialization", "Create Database?", "Do you wish to create it now?",
                                        "Create", "Review", "Cancel", "Remember"},
                                       &why))
      << why.toStdString();
  CMessageBoxEx::SetPresenter({});
  qunsetenv("KESTRAVA_UI_SCRIPT");
  qunsetenv("KESTRAVA_SCREENSHOT_DIR");
}

TEST(UiHooksTest, AScriptThatIsNotOneIsRefused) {
  QTemporaryDir dir;
  const QString script = QDir(dir.path()).filePath("script");
  QFile f(script);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("press\n");
  f.close();
  qputenv("KESTRAVA_UI_SCRIPT", script.toUtf8());
  QString error;
  EXPECT_FALSE(UiHooks::Install(&error));
  EXPECT_TRUE(error.contains("line 1")) << error.toStdString();
  qputenv("KESTRAVA_UI_SCRIPT", QDir(dir.path()).filePath("absent").toUtf8());
  EXPECT_FALSE(UiHooks::Install(&error));
  qunsetenv("KESTRAVA_UI_SCRIPT");
}

}  // namespace
