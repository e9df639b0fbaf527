#include "scopeaction/reports/fill.h"

namespace nsScopeActionReportGenerator {

QString FillPlaceholders(const QString& text, std::initializer_list<Placeholder> values) {
  QString out;
  out.reserve(text.size());
  qsizetype done = 0;
  for (qsizetype at = text.indexOf(u"[*"); at >= 0; at = text.indexOf(u"[*", at)) {
    const Placeholder* best = nullptr;
    qsizetype bestLength = 0;
    for (const Placeholder& value : values) {
      const QStringView name(value.first);
      if (name.size() > bestLength && QStringView(text).mid(at).startsWith(name)) {
        best = &value;
        bestLength = name.size();
      }
    }
    if (!best) {
      at += 2;
      continue;
    }
    out += QStringView(text).mid(done, at - done);
    out += best->second;
    at += bestLength;
    done = at;
  }
  out += QStringView(text).mid(done);
  return out;
}

}  // namespace nsScopeActionReportGenerator
