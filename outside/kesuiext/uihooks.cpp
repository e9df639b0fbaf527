#include "outside/kesuiext/uihooks.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSpinBox>
#include <QTimer>
#include <QWidget>

#include <unistd.h>

#include <cstdio>

#include "outside/kesuiext/dialogexx.h"
#include "outside/kesuiext/messageboxdlg.h"
#include "outside/kesuiext/screenshotcheck.h"
#include "outside/kesuiext/uiscript.h"
#include "outside/kesuiext/waitprocessing.h"

namespace UiHooks {
namespace {

QString& screenshotDir() {
  static QString dir;
  return dir;
}

bool& shiftFromScript() {
  static bool held = false;
  return held;
}

QWidget* visibleDialog(const QString& name) {
  QWidget* found = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->objectName() == name) found = w;
  return found;
}

QString plainText(QString text) { return text.remove(u'&'); }

// The bytes written whole and the file closed clean: a disk that refuses the rest at the flush is a failure,
// not a file cut short taken for written.
bool WriteWhole(QFile& file, const QByteArray& bytes) {
  const bool written = file.write(bytes) == bytes.size() && file.flush();
  file.close();
  return written && file.error() == QFileDevice::NoError;
}

// Plays the script from a timer of the GUI thread; actions that may open a modal loop are posted, so the
// player keeps running inside it.
class Player : public QObject {
 public:
  explicit Player(UiScript script) : script_(std::move(script)) {
    connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
    timer_.start(20);
    clock_.start();
    WaitProcessing::SetGlobalStepHook([this] { Tick(); });
  }
  ~Player() override { WaitProcessing::SetGlobalStepHook({}); }

 private:
  [[noreturn]] void Fail(const UiStep& s, const QString& why) {
    std::fprintf(stderr, "ui script: line %d: %s\n", s.line, why.toUtf8().constData());
    std::fflush(stderr);
    ::_exit(kScriptFailedExit);
  }
  void Next() {
    ++index_;
    clock_.restart();
  }
  bool TimedOut(const UiStep& s) const { return clock_.elapsed() > s.limitMs; }
  CDialogExx* Current(const UiStep& s) {
    if (!current_) Fail(s, QStringLiteral("no current dialog"));
    return current_.data();
  }
  template <typename T>
  T* Child(const UiStep& s) {
    for (T* w : Current(s)->findChildren<T*>())
      if (w->objectName() == s.name && w->isVisible()) return w;
    return nullptr;
  }

  // The row a number names, else the first whose cells show the text; -1 when there is none.
  static int RowOf(const QAbstractItemView& view, const QString& row) {
    const QAbstractItemModel* model = view.model();
    if (!model) return -1;
    bool number = false;
    const int at = row.toInt(&number);
    if (number) return at >= 0 && at < model->rowCount() ? at : -1;
    for (int r = 0; r < model->rowCount(); ++r)
      for (int c = 0; c < model->columnCount(); ++c)
        if (model->data(model->index(r, c)).toString() == row) return r;
    return -1;
  }

  // The indicator's hook may come while a step runs: one step at a time.
  void Tick() {
    if (ticking_) return;
    ticking_ = true;
    Step();
    ticking_ = false;
  }
  void Step() {
    if (index_ >= script_.steps.size()) {
      timer_.stop();
      return;
    }
    const UiStep& s = script_.steps[index_];
    switch (s.kind) {
      case UiStep::Dialog:
        if (auto* d = dynamic_cast<CDialogExx*>(visibleDialog(s.name))) {
          current_ = d;
          return Next();
        }
        if (TimedOut(s)) Fail(s, QStringLiteral("no dialog %1 showed").arg(s.name));
        return;
      case UiStep::Press: {
        QAbstractButton* button = nullptr;
        for (QAbstractButton* b : Current(s)->findChildren<QAbstractButton*>())
          if (b->isVisible() && (b->objectName() == s.name || plainText(b->text()) == s.name)) button = b;
        if (button && button->isEnabled()) {
          QTimer::singleShot(0, button, [button] { button->click(); });
          return Next();
        }
        if (TimedOut(s)) Fail(s, QStringLiteral("no enabled button %1").arg(s.name));
        return;
      }
      case UiStep::Set:
        if (auto* e = Child<QLineEdit>(s)) {
          e->setText(s.value);
        } else if (auto* p = Child<QPlainTextEdit>(s)) {
          p->setPlainText(s.value);
        } else if (auto* b = Child<QSpinBox>(s)) {
          bool ok = false;
          const int v = s.value.toInt(&ok);
          if (!ok) Fail(s, QStringLiteral("%1 takes a number").arg(s.name));
          b->setValue(v);
        } else if (auto* c = Child<QComboBox>(s)) {
          const int i = c->findText(s.value);
          if (i >= 0)
            c->setCurrentIndex(i);
          else if (c->isEditable())
            c->setCurrentText(s.value);
          else
            Fail(s, QStringLiteral("%1 has no entry %2").arg(s.name, s.value));
        } else {
          Fail(s, QStringLiteral("no field %1").arg(s.name));
        }
        return Next();
      case UiStep::Tick:
        if (auto* b = Child<QAbstractButton>(s); b && b->isCheckable()) {
          b->setChecked(s.flag);
          return Next();
        }
        Fail(s, QStringLiteral("no check box %1").arg(s.name));
      case UiStep::Select: {
        auto* view = Child<QAbstractItemView>(s);
        if (!view && TimedOut(s)) Fail(s, QStringLiteral("no list %1").arg(s.name));
        const int row = view ? RowOf(*view, s.value) : -1;
        if (row >= 0) {
          view->setCurrentIndex(view->model()->index(row, 0));
          view->selectionModel()->select(view->model()->index(row, 0),
                                         QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
          return Next();
        }
        if (TimedOut(s)) Fail(s, QStringLiteral("%1 has no row %2").arg(s.name, s.value));
        return;
      }
      case UiStep::Answer:
        if (auto* box = dynamic_cast<CMessageBoxExDlg*>(visibleDialog(QString::fromLatin1(CMessageBoxExDlg::kName)))) {
          QPointer<CMessageBoxExDlg> target(box);
          const int id = s.number;
          const bool setFooter = s.hasFlag, footer = s.flag;
          bool known = false;
          for (const QJsonValue& b : box->ModelJson().value("buttons").toArray())
            known = known || b.toObject().value("id").toInt() == id;
          if (!known) Fail(s, QStringLiteral("the box has no button %1").arg(id));
          QTimer::singleShot(0, box, [target, id, setFooter, footer] {
            if (target) target->Answer(id, setFooter, footer);
          });
          return Next();
        }
        if (TimedOut(s)) Fail(s, QStringLiteral("no option box showed"));
        return;
      case UiStep::Wait: {
        const QJsonValue v = Current(s)->ModelJson().value(s.name);
        const QString text = v.isArray()     ? QString::number(v.toArray().size())
                             : v.isBool()    ? QString::fromLatin1(v.toBool() ? "true" : "false")
                             : v.isDouble()  ? QString::number(v.toDouble())
                                             : v.toString();
        if (text == s.value) return Next();
        if (TimedOut(s)) Fail(s, QStringLiteral("%1 is %2, not %3").arg(s.name, text, s.value));
        return;
      }
      case UiStep::Dump: {
        QFile f(s.name);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || !WriteWhole(f, QJsonDocument(Current(s)->ModelJson()).toJson()))
          Fail(s, QStringLiteral("cannot write %1").arg(s.name));
        return Next();
      }
      case UiStep::Shot:
        if (screenshotDir().isEmpty()) Fail(s, QStringLiteral("KESTRAVA_SCREENSHOT_DIR is not set"));
        if (!SaveScreenshot(Current(s), screenshotDir(), s.name)) Fail(s, QStringLiteral("cannot save %1").arg(s.name));
        return Next();
      case UiStep::Close: {
        QPointer<CDialogExx> d(Current(s));
        QTimer::singleShot(0, d, [d] {
          if (d) d->reject();
        });
        current_ = nullptr;
        return Next();
      }
      case UiStep::Shift:
        return Next();
    }
  }

  UiScript script_;
  std::size_t index_ = 0;
  QTimer timer_;
  QElapsedTimer clock_;
  QPointer<CDialogExx> current_;
  bool ticking_ = false;
};

}  // namespace

namespace {

QtMessageHandler previousHandler = nullptr;

void DropPlatformNotes(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.contains(QLatin1String("XDG_RUNTIME_DIR")) || message.contains(QLatin1String("propagateSizeHints")))
    return;
  if (previousHandler) previousHandler(type, context, message);
}

}  // namespace

void QuietPlatformNotes() {
  if (!previousHandler) previousHandler = qInstallMessageHandler(DropPlatformNotes);
}

bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (!qEnvironmentVariableIsEmpty(name)) return true;
  return false;
}

QString NoDisplayLine(const char* program) {
  return QStringLiteral("%1: no display: set DISPLAY, or QT_QPA_PLATFORM=offscreen with a UI script (README "
                        "\"toolwright, the tools manager\")")
      .arg(QLatin1String(program));
}

bool Install(QString* error) {
  screenshotDir() = qEnvironmentVariable("KESTRAVA_SCREENSHOT_DIR");
  const QString path = qEnvironmentVariable("KESTRAVA_UI_SCRIPT");
  if (path.isEmpty()) return true;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    if (error) *error = QStringLiteral("ui script: %1 cannot be read").arg(path);
    return false;
  }
  UiScript script;
  QString why;
  if (!UiScript::Parse(QString::fromUtf8(f.readAll()), script, why)) {
    if (error) *error = QStringLiteral("ui script: %1 (%2)").arg(why, path);
    return false;
  }
  shiftFromScript() = script.shiftHeld;
  // Owned by the application, so it goes with it.
  (new Player(std::move(script)))->setParent(QCoreApplication::instance());
  return true;
}

bool ShiftHeld() {
  return shiftFromScript() || (QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier);
}

bool SaveScreenshot(QWidget* dialog, const QString& dir, const QString& name) {
  QDir().mkpath(dir);
  const QPixmap picture = dialog->grab();
  const QString base = QDir(dir).filePath(name);
  QJsonArray texts;
  for (const QString& t : VisibleTexts(dialog)) texts.append(t);
  const QJsonObject facts{{"width", picture.width()}, {"height", picture.height()}, {"texts", texts}};
  QFile json(base + QStringLiteral(".json"));
  return picture.save(base + QStringLiteral(".png"), "PNG") &&
         json.open(QIODevice::WriteOnly | QIODevice::Truncate) && WriteWhole(json, QJsonDocument(facts).toJson());
}

void DialogPainted(QWidget* dialog) {
  if (screenshotDir().isEmpty()) return;
  QPointer<QWidget> d(dialog);
  QTimer::singleShot(0, dialog, [d] {
    if (!d) return;
    const QString dir = screenshotDir();
    QString name = d->objectName().isEmpty() ? QStringLiteral("dialog") : d->objectName();
    for (int n = 2; QFile::exists(QDir(dir).filePath(name + QStringLiteral(".png"))); ++n)
      name = d->objectName() + QStringLiteral("-%1").arg(n);
    if (!SaveScreenshot(d, dir, name))
      std::fprintf(stderr, "screenshot: cannot save %s in %s\n", name.toUtf8().constData(), dir.toUtf8().constData());
  });
}

}  // namespace UiHooks
