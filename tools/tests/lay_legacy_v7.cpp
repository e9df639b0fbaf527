// lay-legacy-v7: lays the previous generation's objects of tools/tests/legacy-v7 into this computer of
// KESTRAVA_ROOT for the session user, as the demo shows the migrator. Exit 0, or 1 with the reason.
#include <QCoreApplication>

#include <cstdio>

#include "database/connection.h"
#include "platform/text/utf.h"
#include "scopeaction/scopewright/scopewright.h"
#include "tools/tests/legacyv7.h"

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  KestravaDL::SetScriptFolder(QStringLiteral(KES_MIGRATOR_DBSCRIPTS));
  ScopewrightLibrary library;
  library.Start({});
  const retcode rc = library.ConnectCentralServices();
  if (!rc.IsSuccess()) {
    std::fprintf(stderr, "lay-legacy-v7: the central services did not start: %s\n", kes::text::toUtf8(rc.GetText()).c_str());
    return 1;
  }
  const std::string failed = KES_MIGRATOR::testing::LayLegacyV7(*library.Central());
  library.Shutdown();
  if (!failed.empty()) {
    std::fprintf(stderr, "lay-legacy-v7: %s\n", failed.c_str());
    return 1;
  }
  std::printf("Kestrava v7 objects laid into %s\n", qPrintable(qEnvironmentVariable("KESTRAVA_ROOT")));
  return 0;
}
