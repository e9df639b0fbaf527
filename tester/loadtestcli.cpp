#include "tester/loadtestcli.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "tester/rawclient.h"
#include "tester/settingsviewmodel.h"

namespace kes::tester {

namespace {
bool Number(const QString& text, unsigned minimum, unsigned maximum, unsigned& out) {
  bool ok = false;
  const unsigned value = text.toUInt(&ok);
  if (!ok || value < minimum || value > maximum) return false;
  out = value;
  return true;
}
}  // namespace

bool ParseLoadTestArguments(const QStringList& args, LoadTestOptions& out, QString* message) {
  auto fail = [message](const QString& why) {
    if (message) *message = why;
    return false;
  };
  if (args.isEmpty() || args[0].startsWith(QStringLiteral("--"))) return fail(QStringLiteral("--load-test needs HOST[:PORT]"));
  QString host = args[0];
  unsigned port = kDefaultCentralPort;
  // An IPv6 address has colons of its own: in brackets, or it would be cut at its last one and taken as
  // another host and port.
  qsizetype colon = host.lastIndexOf(u':');
  if (host.startsWith(u'[')) {
    const qsizetype close = host.indexOf(u']');
    if (close < 0 || (close + 1 < host.size() && host[close + 1] != u':'))
      return fail(QStringLiteral("bad address in \"%1\"").arg(host));
    colon = close + 1 < host.size() ? close + 1 : -1;
  } else if (host.count(u':') > 1) {
    return fail(QStringLiteral("an IPv6 address goes in brackets: [ADDRESS]:PORT"));
  }
  if (colon >= 0) {
    if (!Number(host.mid(colon + 1), 0, 65535, port)) return fail(QStringLiteral("bad port in \"%1\"").arg(host));
    host.truncate(colon);
    if (port == 0) port = kDefaultCentralPort;
  }
  if (host.startsWith(u'[')) host = host.mid(1, host.size() - 2);
  if (host.isEmpty()) return fail(QStringLiteral("--load-test needs a host"));
  out.target.host = host.toStdU16String();
  out.target.port = port;
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QString& option = args[i];
    if (option == QStringLiteral("--baseline")) {
      out.baseline = true;
      continue;
    }
    if (i + 1 >= args.size()) return fail(QStringLiteral("%1 needs a value").arg(option));
    const QString value = args[++i];
    unsigned number = 0;
    if (option == QStringLiteral("--threads")) {
      if (!Number(value, 1, kMaxLoad, out.threads)) return fail(QStringLiteral("--threads takes 1 to 64"));
    } else if (option == QStringLiteral("--ttl")) {
      if (!Number(value, 0, kMaxTtlMs, number)) return fail(QStringLiteral("--ttl takes milliseconds"));
      out.target.ttlMs = number < kMinTtlMs ? kMinTtlMs : number;
    } else if (option == QStringLiteral("--seconds")) {
      if (!Number(value, 1, 86400, out.seconds)) return fail(QStringLiteral("--seconds takes 1 to 86400"));
    } else if (option == QStringLiteral("--types")) {
      out.types.clear();
      for (const QString& part : value.split(u',')) {
        if (!Number(part, 0, 3, number)) return fail(QStringLiteral("--types takes 0 to 3, comma-separated"));
        if (number != 0) out.types.push_back(static_cast<KCS_LOADTEST_TYPE>(number));
      }
    } else {
      return fail(QStringLiteral("unknown option \"%1\"").arg(option));
    }
  }
  return true;
}

LoadTestTotals RunLoadTest(const LoadTestOptions& options, TestRequestSender& sender, std::FILE* out) {
  LoadTestTotals totals;
  std::mutex lock;
  LoadTestCounters& counters = totals.engine;
  LoadTestEngine engine(sender, [&](DWORD result, KCS_LOADTEST_TYPE) {
    std::lock_guard hold(lock);
    counters.OnRequestResult(result);
  });
  engine.SetPoolSize(options.threads);
  for (KCS_LOADTEST_TYPE type : options.types) engine.SetTypeTicked(type, true);
  const auto started = std::chrono::steady_clock::now();
  engine.StartTest(options.target);
  auto next = started;
  for (unsigned second = 1; second <= options.seconds; ++second) {
    next += std::chrono::seconds(1);
    std::this_thread::sleep_until(next);
    std::lock_guard hold(lock);
    counters.OnTimer();
    std::fprintf(out, "second %u: processed %u failed %u rate %u\n", second, counters.processed, counters.failed,
                 counters.lastSecond);
    std::fflush(out);
  }
  unsigned processed = 0;
  {
    std::lock_guard hold(lock);
    processed = counters.processed;
  }
  totals.engineRate = processed / std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  engine.StopTest();
  std::lock_guard hold(lock);
  if (counters.lastError) {
    std::fprintf(out, "last error: %s %s\n", counters.ErrorCode().toLocal8Bit().constData(),
                 counters.ErrorText().toLocal8Bit().constData());
  }
  std::fprintf(out, "total: processed %u failed %u rate %.1f/s\n", counters.processed, counters.failed,
               totals.engineRate);
  if (!options.baseline) return totals;

  RawLoadClient raw(sender.Identity(), options.types);
  const auto rawStarted = std::chrono::steady_clock::now();
  raw.Start(options.target, options.threads);
  next = rawStarted;
  unsigned before = 0;
  for (unsigned second = 1; second <= options.seconds; ++second) {
    next += std::chrono::seconds(1);
    std::this_thread::sleep_until(next);
    const unsigned answered = raw.Answered();
    std::fprintf(out, "baseline second %u: answered %u failed %u rate %u\n", second, answered, raw.Failed(),
                 answered - before);
    std::fflush(out);
    before = answered;
  }
  totals.rawAnswered = raw.Answered();
  totals.rawRate =
      totals.rawAnswered / std::chrono::duration<double>(std::chrono::steady_clock::now() - rawStarted).count();
  raw.Stop();
  totals.rawFailed = raw.Failed();
  std::fprintf(out, "baseline: answered %u failed %u rate %.1f/s\n", totals.rawAnswered, totals.rawFailed,
               totals.rawRate);
  std::fprintf(out, "engine %.1f/s, raw client %.1f/s, ratio %.2f\n", totals.engineRate, totals.rawRate,
               totals.rawRate > 0 ? totals.engineRate / totals.rawRate : 0.0);
  return totals;
}

}  // namespace kes::tester
