// probewright: the settings-distribution tester. With no argument it opens the settings view; with
// --report FILE it writes the report and ends without a window.
#include <QApplication>
#include <QMetaObject>
#include <QPointer>
#include <QRegularExpression>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/retcode.h"
#include "outside/kesuiext/messageboxdlg.h"
#include "outside/kesuiext/uihooks.h"
#include "platform/network/names.h"
#include "platform/startup/startcheck.h"
#include "platform/text/qstring.h"
#include "tester/clienttrace.h"
#include "tester/kescentralview.h"
#include "tester/loadtestcli.h"
#include "tester/probewright/loadtestdlg.h"
#include "tester/probewright/settingsdlg.h"

namespace {

constexpr int kExitNothingProcessed = 1;
constexpr int kExitBadCommandLine = 2;
// How long --report waits for the client's first pass.
constexpr DWORD kReportWaitMs = 15000;

const char kUsage[] =
    "usage: probewright [--report FILE]\n"
    "       probewright --load-test HOST[:PORT] [--threads N] [--types 0,1,2,3] [--ttl MS] [--seconds S]\n"
    "                               [--baseline]\n"
    "  (no option)    open the settings view (hold Shift for the Server Stress Test button)\n"
    "  --report FILE  write the settings report to FILE without a window\n"
    "  --load-test    run the load test without a window: N threads (1-64, default 5) send request\n"
    "                 type 0 and the listed types (1 check for update, 2 remote-control audit, 3 login\n"
    "                 audit) for S seconds (default 10), TTL MS (default 2000, at least 100); a port of\n"
    "                 0 or none is 21160; prints processed, failed and the rate each second\n"
    "  --baseline     then run a raw client (blocking sockets, the same prebuilt requests, the same\n"
    "                 threads) as long, and print both rates and their ratio\n"
    "  --help         this text\n"
    "Exit status: 0, 1 for no display, a report that cannot be written or a load test that processed no\n"
    "request, 2 for a bad command line, 78 for an environment it cannot use (KESTRAVA_ROOT,\n"
    "KESTRAVA_COMPUTERNAME, KESTRAVA_USER, KESTRAVA_KESBASE_LINK or KESTRAVA_NOW naming what is not there).\n";

// The library's trace gives a failure's code alone ("... returned error 9003"): the log adds its text.
QString WithErrorText(const QString& line) {
  static const QRegularExpression code(QStringLiteral("returned error (\\d+)$"));
  const QRegularExpressionMatch match = code.match(line);
  if (!match.hasMatch()) return line;
  std::u16string text;
  FormatSystemErrorText(text, match.captured(1).toUInt());
  const QString words = kes::text::toQString(text).trimmed();
  return words.isEmpty() ? line : line + QStringLiteral(" (") + words + u')';
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "/?" || arg == "/help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  UiHooks::QuietPlatformNotes();
  // After the command line: a bad one is refused as such, whatever the root.
  const auto placeRefused = [] { return kes::startup::environmentRefused("probewright"); };
  QString reportFile;
  if (argc > 1 && std::string_view(argv[1]) == "--load-test") {
    QStringList rest;
    for (int i = 2; i < argc; ++i) rest.push_back(QString::fromLocal8Bit(argv[i]));
    kes::tester::LoadTestOptions options;
    QString message;
    if (!kes::tester::ParseLoadTestArguments(rest, options, &message)) {
      std::fprintf(stderr, "probewright: %s\n%s", message.toLocal8Bit().constData(), kUsage);
      return kExitBadCommandLine;
    }
    if (placeRefused()) return kes::startup::kExitEnvironment;
    kes::machine::Machine computer;
    kes::machine::Machine::open({}, computer);
    kes::tester::TestRequestSender sender(kes::agent::central::CollectCentralIdentity(computer));
    const kes::tester::LoadTestTotals totals = kes::tester::RunLoadTest(options, sender, stdout);
    // A test in which no request was answered measured nothing: a closed port, a wrong host.
    if (totals.engine.processed == 0) {
      std::fprintf(stderr, "probewright: no request was processed (%u failed)%s%s\n", totals.engine.failed,
                   totals.engine.lastError ? ": " : "",
                   totals.engine.lastError ? totals.engine.ErrorText().toLocal8Bit().constData() : "");
      return kExitNothingProcessed;
    }
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    const QString arg = QString::fromLocal8Bit(argv[i]);
    if (arg == QStringLiteral("--help")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == QStringLiteral("--report") && i + 1 < argc) {
      // An empty name would open the window instead, and a second one leave the first unwritten.
      if (argv[i + 1][0] == '\0' || !reportFile.isEmpty()) {
        std::fprintf(stderr, "probewright: --report takes one file name, not empty\n%s", kUsage);
        return kExitBadCommandLine;
      }
      reportFile = QString::fromLocal8Bit(argv[++i]);
      // A name that is no text here would come back as another file's name.
      if (reportFile.toLocal8Bit() != QByteArray(argv[i])) {
        std::fprintf(stderr, "probewright: the report's file name is not text in this locale\n");
        return kExitBadCommandLine;
      }
      continue;
    }
    std::fprintf(stderr, "probewright: unknown or incomplete option \"%s\"\n%s", argv[i], kUsage);
    return kExitBadCommandLine;
  }
  if (placeRefused()) return kes::startup::kExitEnvironment;
  if (reportFile.isEmpty() && !UiHooks::DisplayAvailable()) {
    std::fprintf(stderr, "%s\n", UiHooks::NoDisplayLine("probewright").toLocal8Bit().constData());
    return 1;
  }

  // The central servers are found through dns.json: a damaged one would look like a network without any.
  if (const std::string dns = kes::network::dnsRecordsProblem(); !dns.empty())
    std::fprintf(stderr, "probewright: warning: %s; its central servers are not used until it is mended\n",
                 dns.c_str());
  kes::machine::Machine computer;
  kes::machine::Machine::open({}, computer);
  kes::tester::ProbeCentral probe(computer);
  kes::tester::KesCentralView view(probe.central, probe.locator);

  if (!reportFile.isEmpty()) {
    probe.central.WaitForInitialization(kReportWaitMs);
    QString written;
    const DWORD result = kes::tester::SettingsViewModel::WriteReport(view, reportFile, &written);
    probe.central.Shutdown();
    if (result != 0) {
      std::fprintf(stderr, "probewright: cannot write the report %s: %s\n", reportFile.toLocal8Bit().constData(),
                   kes::tester::StatusText(result).toLocal8Bit().constData());
      return 1;
    }
    std::printf("Report: %s\n", written.toLocal8Bit().constData());
    return 0;
  }

  int qtArgc = 1;
  char name[] = "Probewright";
  char* qtArgv[] = {name, nullptr};
  QApplication application(qtArgc, qtArgv);
  QString error;
  if (!UiHooks::Install(&error)) {
    std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
    return UiHooks::kScriptFailedExit;
  }
  CMessageBoxExDlg::InstallPresenter();
  int code = 0;
  QPointer<kes::tester::CAppSettingTesterDlg> target;
  // The library's trace lines come on its threads: queued to the dialog as log lines (1093).
  kes::tester::ClientTraceFeed trace(computer, [&target](const QString& line) {
    QMetaObject::invokeMethod(qApp, [&target, text = WithErrorText(line)] {
      if (target) target->AppendLogLine(text);
    }, Qt::QueuedConnection);
  });
  {
    kes::tester::CAppSettingTesterDlg dialog(
        view, [&probe](const QString& host, DWORD port) { probe.SetTestCentralServer(host, port); },
        [&computer](QWidget* parent, const QString& host, DWORD port) {
          kes::tester::TestRequestSender sender(kes::agent::central::CollectCentralIdentity(computer));
          kes::tester::CLoadTestDlg loadTest(host, port, sender, parent);
          loadTest.exec();
        });
    target = &dialog;
    // Change notices come on the client's thread: queued to the dialog (1092), after the reports the
    // library wrote meanwhile (1093; a failing pass also leaves a line of its own).
    probe.central.SetChangeCallback(
        [&target, &trace](DWORD change, DWORD) {
          QMetaObject::invokeMethod(qApp, [&target, &trace, change] {
            if (!target) return;
            trace.CollectServiceReports();
            if (change == 1) target->AppendLogLine(QStringLiteral("connection to the central server failing"));
            target->RefreshView();
          }, Qt::QueuedConnection);
        },
        1);
    dialog.exec();
    probe.central.SetChangeCallback({}, 0);
  }
  probe.central.Shutdown();
  return code;
}
