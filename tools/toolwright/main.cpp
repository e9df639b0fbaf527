// toolwright: one administrator tool per process (see ktaskmanapp.h and the README).
#include <QApplication>
#include <QStringList>

#include <cstdio>
#include <string>

#include "outside/kesuiext/messageboxdlg.h"
#include "outside/kesuiext/uihooks.h"
#include "platform/startup/startcheck.h"
#include "tools/toolwright/ktaskmanapp.h"

namespace {

constexpr char kUsage[] =
    "usage: toolwright /taskman | /rcmd | /fileman [TARGET] [/m:TARGET]\n"
    "       toolwright [/m:TARGET]\n"
    "       toolwright /ipscn | /migrate | --help\n"
    "TARGET is host, host:port or [IPv6]:port, then after a blank what the tool takes besides.\n"
    "Exit status: 0 the tool ran or a running Toolwright took the request, 1 the start-up ended it,\n"
    "2 a malformed command line, 50 a tool this build does not carry, 78 an environment it cannot use\n"
    "(KESTRAVA_ROOT, KESTRAVA_COMPUTERNAME, KESTRAVA_USER, KESTRAVA_KESBASE_LINK or KESTRAVA_NOW naming what is\n"
    "not there).\n";

}  // namespace

int main(int argc, char** argv) {
  QStringList args;
  for (int i = 1; i < argc; ++i) args.push_back(QString::fromLocal8Bit(argv[i]));
  for (const QString& arg : args)
    if (arg == QStringLiteral("--help") || arg == QStringLiteral("-h") || arg.compare(QStringLiteral("/help"), Qt::CaseInsensitive) == 0 ||
        arg == QStringLiteral("/?")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  if (kes::startup::environmentRefused("toolwright")) return kes::startup::kExitEnvironment;
  if (!UiHooks::DisplayAvailable()) {
    std::fprintf(stderr, "%s\n", UiHooks::NoDisplayLine("toolwright").toLocal8Bit().constData());
    return CKTaskManApp::kExitStartup;
  }
  UiHooks::QuietPlatformNotes();
  int qtArgc = 1;
  char name[] = "Toolwright";
  char* qtArgv[] = {name, nullptr};
  QApplication application(qtArgc, qtArgv);
  QString error;
  if (!UiHooks::Install(&error)) {
    std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
    return UiHooks::kScriptFailedExit;
  }
  CMessageBoxExDlg::InstallPresenter();
  Toolwright::RegisterBuiltInTools();
  CKTaskManApp app;
  const int code = app.InitInstance(args.join(u' '));
  app.ExitInstance();
  return code;
}
