// Test support: a program run to its end on a network from make-network, as the demo's administrator on
// TESTHOST, its output and errors together.
#pragma once

#include <sys/resource.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <csignal>
#include <filesystem>
#include <string>

namespace kes::testing {

struct DemoOutcome {
  int exit = -1;
  std::string out;
};

struct DemoRunOptions {
  int limitMs = 180000;  // then the program is killed
  QString link;          // KESTRAVA_KESBASE_LINK, when given
  // No file the program writes grows past that many bytes: a write past them fails as on a full disk.
  rlim_t fileLimit = RLIM_INFINITY;
};

inline DemoOutcome RunOnDemoNetwork(const std::filesystem::path& network, const std::string& program,
                                    const QStringList& args, const DemoRunOptions& options = {}) {
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  if (!options.link.isEmpty()) env.insert(QStringLiteral("KESTRAVA_KESBASE_LINK"), options.link);
  env.insert(QStringLiteral("KESTRAVA_ROOT"), QString::fromStdString(network.string()));
  env.insert(QStringLiteral("KESTRAVA_COMPUTERNAME"), QStringLiteral("TESTHOST"));
  env.insert(QStringLiteral("KESTRAVA_USER"), QStringLiteral("KESDEMO\\demoadmin"));
  env.remove(QStringLiteral("KESTRAVA_PROGRAM_DIR"));
  process.setProcessEnvironment(env);
  process.setProcessChannelMode(QProcess::MergedChannels);
  if (options.fileLimit != RLIM_INFINITY) {
    process.setChildProcessModifier([limit = options.fileLimit] {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit size{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &size);
    });
  }
  process.start(QString::fromStdString(program), args);
  DemoOutcome outcome;
  if (!process.waitForFinished(options.limitMs)) {
    process.kill();
    process.waitForFinished();
    outcome.out = "(did not end) ";
  } else if (process.exitStatus() == QProcess::NormalExit) {
    outcome.exit = process.exitCode();
  }
  outcome.out += process.readAll().toStdString();
  return outcome;
}

}  // namespace kes::testing
