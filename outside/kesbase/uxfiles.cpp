#include "outside/kesbase/uxfiles.h"

#include <array>
#include <string_view>

namespace Uxfiles {

namespace {

bool IsForbidden(QChar c) {
  static constexpr char16_t kForbidden[] = u"\\/:*?\"<>|";
  return c.unicode() < 0x20 || std::u16string_view(kForbidden).find(c.unicode()) != std::u16string_view::npos;
}

// Windows opens the device whatever extension follows its name, and ignores blanks before the extension.
bool IsDeviceName(const QString& name) {
  static constexpr std::array<QStringView, 4> kDevices = {u"CON", u"PRN", u"AUX", u"NUL"};
  QStringView stem = QStringView(name).left(name.indexOf(u'.') < 0 ? name.size() : name.indexOf(u'.'));
  while (stem.endsWith(u' ')) stem.chop(1);
  for (QStringView device : kDevices)
    if (stem.compare(device, Qt::CaseInsensitive) == 0) return true;
  if (stem.size() != 4) return false;
  const QStringView prefix = stem.left(3);
  const bool port = prefix.compare(QStringView(u"COM"), Qt::CaseInsensitive) == 0 ||
                    prefix.compare(QStringView(u"LPT"), Qt::CaseInsensitive) == 0;
  return port && stem[3] >= u'1' && stem[3] <= u'9';
}

}  // namespace

QString NormalizeNameForFile(const QString& name) {
  QString result = name;
  for (QChar& c : result)
    if (IsForbidden(c)) c = u'_';
  // "." and ".." lose all their dots here and come out as "_".
  while (!result.isEmpty() && (result.back() == u'.' || result.back() == u' ')) result.chop(1);
  if (result.isEmpty()) return QStringLiteral("_");
  if (IsDeviceName(result)) result.prepend(u'_');
  return result;
}

}  // namespace Uxfiles
