#include "tools/toolwright/toolcommandline.h"

#include <QStringList>

#include "outside/kescmn/hosttarget.h"

namespace {

// Splits a target into the fields; false for a malformed one.
bool split(const QString& text, ToolTarget& target, QString* error) {
  if (parseHostTargetString(text, &target.host, &target.secondPart, &target.port)) return true;
  if (error)
    *error = QStringLiteral("malformed target \"%1\": give a host, host:port (1-65535) or [IPv6]:port").arg(text);
  return false;
}

}  // namespace

bool ParseToolCommandLine(const QString& text, ToolTarget& target, QString* error) {
  target = ToolTarget{};
  if (text.isNull()) return true;
  const QString lower = text.toLower();
  const auto fail = [&] {
    target = ToolTarget{};
    return false;
  };
  // The rest after a switch; for the task and file managers an "/m:" in front of it is skipped.
  const auto rest = [&](qsizetype at, qsizetype length, bool skipM) {
    QString host = lower.mid(at + length).trimmed();
    if (skipM) {
      const qsizetype q = host.indexOf(QStringLiteral("/m:"));
      if (q >= 0) host = host.mid(q + 3);
    }
    return host.trimmed();
  };
  // The first word alone picks the tool, so a target or path further on that happens to hold a switch's
  // letters never changes it; a word in front that is neither a switch nor "/m:" is refused, not dropped.
  const QString first = lower.trimmed().section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
  const QString firstAsTyped = text.trimmed().section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
  const qsizetype p = lower.indexOf(first);
  if (first.isEmpty() || first.startsWith(QStringLiteral("/m:"))) {
    // No switch: the task manager, on the target the final rule names.
  } else if (first == u"/ipscn") {
    target.kind = ToolKind::IpScanner;
  } else if (first == u"/migrate") {
    target.kind = ToolKind::Migrator;
  } else if (first == u"/rcmd") {
    target.kind = ToolKind::RemoteCommand;
    const QString host = rest(p, 5, true);
    if (host.isEmpty()) {
      if (error) *error = QStringLiteral("/rcmd needs a target");
      return fail();
    }
    if (!split(host, target, error)) return fail();
  } else if (first == u"/fileman" || first == u"/taskman") {
    target.kind = first == u"/fileman" ? ToolKind::FileManager : ToolKind::TaskManager;
    const QString host = rest(p, 8, true);
    if (!host.isEmpty() && !split(host, target, error)) return fail();
  } else if (first.startsWith(u'/') || first.startsWith(u'-')) {
    if (error) *error = QStringLiteral("unknown switch \"%1\" (toolwright --help lists them)").arg(firstAsTyped);
    return fail();
  } else {
    if (error)
      *error = QStringLiteral("\"%1\" is no switch: give /taskman TARGET or /m:TARGET for a target").arg(firstAsTyped);
    return fail();
  }
  // The final rule splits its text the same way, so a port never stays in the host.
  const qsizetype q = lower.indexOf(QStringLiteral("/m:"));
  if (q >= 0) {
    const QString named = lower.mid(q + 3).trimmed();
    target.host.clear();
    if (!named.isEmpty()) {
      ToolTarget m;
      if (!split(named, m, error)) return fail();
      target.host = m.host;
      if (m.port >= 0) target.port = m.port;
      if (!m.secondPart.isEmpty()) target.secondPart = m.secondPart;
    }
  }
  target.host = target.host.trimmed();
  return true;
}

QString ToolTargetText(const ToolTarget& target) { return FormatHostTarget(target.host, target.port); }

QString ToolKindName(ToolKind kind) {
  switch (kind) {
    case ToolKind::TaskManager:
      return QStringLiteral("task manager");
    case ToolKind::IpScanner:
      return QStringLiteral("IP scanner");
    case ToolKind::RemoteCommand:
      return QStringLiteral("remote command");
    case ToolKind::FileManager:
      return QStringLiteral("file manager");
    case ToolKind::Migrator:
      return QStringLiteral("migrator");
  }
  return QString();
}
