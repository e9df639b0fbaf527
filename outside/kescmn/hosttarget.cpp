#include "outside/kescmn/hosttarget.h"

namespace {

bool validHost(const QString& host, bool bracketed) {
  if (host.isEmpty() || host.size() > 255) return false;
  for (QChar c : host) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.isSpace()) return false;
    if (QStringView(u"[]/\\\"<>|").contains(c)) return false;
    if (c == u':' && !bracketed) return false;
  }
  return true;
}

bool parsePort(QStringView text, int& port) {
  if (text.isEmpty() || text.size() > 5) return false;
  int v = 0;
  for (QChar c : text) {
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + (c.unicode() - u'0');
  }
  if (v < 1 || v > 65535) return false;
  port = v;
  return true;
}

}  // namespace

bool parseHostTargetString(const QString& text, QString* host, QString* secondPart, int* port) {
  const QString trimmed = text.trimmed();
  qsizetype blank = 0;
  while (blank < trimmed.size() && !trimmed[blank].isSpace()) ++blank;
  const QStringView token = QStringView(trimmed).left(blank);
  const QString second = trimmed.mid(blank).trimmed();
  QString name;
  int number = -1;
  if (token.startsWith(u'[')) {
    const qsizetype close = token.indexOf(u']');
    if (close < 0) return false;
    name = token.mid(1, close - 1).toString();
    const QStringView after = token.mid(close + 1);
    if (!name.contains(u':') || !validHost(name, true)) return false;
    if (!after.isEmpty() && (!after.startsWith(u':') || !parsePort(after.mid(1), number))) return false;
  } else {
    const qsizetype colon = token.indexOf(u':');
    name = (colon < 0 ? token : token.left(colon)).toString();
    if (!validHost(name, false)) return false;
    if (colon >= 0 && !parsePort(token.mid(colon + 1), number)) return false;
  }
  if (host) *host = name;
  if (secondPart) *secondPart = second;
  if (port) *port = number;
  return true;
}

QString FormatHostTarget(const QString& host, int port) {
  if (port <= 0) return host;
  // Joined, not formatted: a host may hold "%1".
  const QString shown = host.contains(u':') ? u'[' + host + u']' : host;
  return shown + u':' + QString::number(port);
}
