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
  // A mistyped switch is no target: the first word names a tool, a target, or nothing.
  const QString first = lower.trimmed().section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
  if ((first.startsWith(u'/') || first.startsWith(u'-')) && !first.startsWith(QStringLiteral("/m:"))) {
    static const QStringList known = {QStringLiteral("/taskman"), QStringLiteral("/rcmd"), QStringLiteral("/fileman"),
                                      QStringLiteral("/ipscn"), QStringLiteral("/migrate")};
    if (!known.contains(first)) {
      if (error) *error = QStringLiteral("unknown switch \"%1\" (toolwright --help lists them)").arg(text.trimmed().section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty));
      return fail();
    }
  }
  qsizetype p = -1;
  if (lower.contains(QStringLiteral("/ipscn"))) {
    target.kind = ToolKind::IpScanner;
  } else if (lower.contains(QStringLiteral("/migrate"))) {
    target.kind = ToolKind::Migrator;
  } else if ((p = lower.indexOf(QStringLiteral("/rcmd"))) >= 0) {
    target.kind = ToolKind::RemoteCommand;
    const QString host = rest(p, 5, true);
    if (host.isEmpty()) {
      if (error) *error = QStringLiteral("/rcmd needs a target");
      return fail();
    }
    if (!split(host, target, error)) return fail();
  } else if ((p = lower.indexOf(QStringLiteral("/fileman"))) >= 0 || (p = lower.indexOf(QStringLiteral("/taskman"))) >= 0) {
    target.kind = lower.mid(p, 8) == u"/fileman" ? ToolKind::FileManager : ToolKind::TaskManager;
    const QString host = rest(p, 8, true);
    if (!host.isEmpty() && !split(host, target, error)) return fail();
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
