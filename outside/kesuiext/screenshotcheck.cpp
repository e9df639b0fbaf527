#include "outside/kesuiext/screenshotcheck.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QTreeWidget>
#include <QWidget>

#include <set>

namespace UiHooks {
namespace {

void add(QStringList& out, QString text) {
  text.remove(u'&');
  if (!text.trimmed().isEmpty()) out.push_back(text);
}

void collect(const QWidget* w, const QWidget* dialog, QStringList& out) {
  if (w != dialog && !w->isVisibleTo(dialog)) return;
  if (auto* l = qobject_cast<const QLabel*>(w)) add(out, l->text());
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) add(out, b->text());
  if (auto* g = qobject_cast<const QGroupBox*>(w)) add(out, g->title());
  if (auto* e = qobject_cast<const QLineEdit*>(w)) add(out, e->text());
  if (auto* t = qobject_cast<const QTreeWidget*>(w)) {
    if (!t->isHeaderHidden())
      for (int c = 0; c < t->columnCount(); ++c) add(out, t->headerItem()->text(c));
    for (int r = 0; r < t->topLevelItemCount(); ++r)
      for (int c = 0; c < t->columnCount(); ++c) add(out, t->topLevelItem(r)->text(c));
  }
  for (const QObject* child : w->children())
    if (auto* cw = qobject_cast<const QWidget*>(child); cw && !cw->isWindow()) collect(cw, dialog, out);
}

bool notBlank(const QImage& image) {
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) {
      colours.insert(image.pixel(x, y));
      if (colours.size() > 2) return true;
    }
  return false;
}

bool compare(const QImage& image, QSize size, const QStringList& texts, const QStringList& golden, QString* why) {
  const auto fail = [&](const QString& text) {
    if (why) *why = text;
    return false;
  };
  if (image.isNull()) return fail(QStringLiteral("the picture cannot be read"));
  if (image.size() != size)
    return fail(QStringLiteral("the picture is %1x%2, the dialog %3x%4")
                    .arg(image.width()).arg(image.height()).arg(size.width()).arg(size.height()));
  if (!notBlank(image)) return fail(QStringLiteral("the picture is blank"));
  if (texts != golden)
    return fail(QStringLiteral("the texts are [%1], expected [%2]").arg(texts.join(" | "), golden.join(" | ")));
  return true;
}

}  // namespace

QStringList VisibleTexts(const QWidget* dialog) {
  QStringList out;
  add(out, dialog->windowTitle());
  collect(dialog, dialog, out);
  return out;
}

bool CheckScreenshot(const QString& dir, const QString& name, const QStringList& golden, QString* why) {
  const QString base = QDir(dir).filePath(name);
  QFile json(base + QStringLiteral(".json"));
  if (!json.open(QIODevice::ReadOnly)) {
    if (why) *why = QStringLiteral("no %1.json").arg(name);
    return false;
  }
  const QJsonObject facts = QJsonDocument::fromJson(json.readAll()).object();
  QStringList texts;
  for (const QJsonValue& t : facts.value("texts").toArray()) texts.push_back(t.toString());
  const QSize size(facts.value("width").toInt(), facts.value("height").toInt());
  return compare(QImage(base + QStringLiteral(".png")), size, texts, golden, why);
}

bool CheckScreenshot(QWidget* dialog, const QStringList& golden, QString* why) {
  QImage image;
  image.loadFromData([&] {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    dialog->grab().save(&buffer, "PNG");
    return bytes;
  }(), "PNG");
  return compare(image, dialog->grab().size(), VisibleTexts(dialog), golden, why);
}

}  // namespace UiHooks
