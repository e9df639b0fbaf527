// Toolwright's command line and the host-target split, from any UTF-8 text. A target that is accepted
// has a host without blanks and a port of -1 or 1 to 65535, and its text for the tools reads back the same;
// a refused one leaves the defaults.
#include <cstdint>
#include <cstdlib>

#include "outside/kescmn/hosttarget.h"
#include "tools/toolwright/toolcommandline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  ToolTarget target;
  QString error;
  const bool ok = ParseToolCommandLine(text, target, &error);
  if (ok && (target.port == 0 || target.port < -1 || target.port > 65535)) std::abort();
  if (!ok && (error.isEmpty() || !target.host.isEmpty() || target.port != -1)) std::abort();
  (void)ToolTargetText(target);

  QString host, second;
  int port = 7;
  if (parseHostTargetString(text, &host, &second, &port)) {
    if (host.isEmpty() || port == 0 || port < -1 || port > 65535) std::abort();
    for (QChar c : host)
      if (c.isSpace()) std::abort();
    // The tools get an IPv6 host without port bare, which is not a target again; every other form is.
    QString again;
    int againPort = 0;
    if ((port > 0 || !host.contains(u':')) &&
        (!parseHostTargetString(FormatHostTarget(host, port), &again, nullptr, &againPort) || again != host ||
         againPort != port))
      std::abort();
  } else if (port != 7) {
    std::abort();
  }
  return 0;
}
