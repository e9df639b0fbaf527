// Feeds arbitrary text to the WMI classes' path and query helpers. A path that parses takes a computer
// and still parses to the same class with that computer; putting the computer in twice changes nothing;
// a query that parses names its class and a selection.
#include <cstdint>
#include <cstdlib>

#include <QString>
#include <QStringList>

#include "outside/kesbase/wmi/wmi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

  QString nameSpace, className, server;
  if (SUCCEEDED(CWMI_Base::ParsePath(text, nameSpace, className, &server))) {
    if (className.isEmpty()) std::abort();
    QString focused = text;
    if (FAILED(CWMI_Base::SetPathStrFocus(focused, QStringLiteral("WS01")))) std::abort();
    QString ns2, class2, server2;
    if (FAILED(CWMI_Base::ParsePath(focused, ns2, class2, &server2))) std::abort();
    if (server2 != QLatin1String("WS01") || class2 != className || ns2.isEmpty()) std::abort();
    QString twice = focused;
    if (FAILED(CWMI_Base::SetPathStrFocus(twice, QStringLiteral("WS01"))) || twice != focused) std::abort();
    (void)CWMI_Base::GetClassFriendlyName(className);
  } else if (!nameSpace.isEmpty() || !className.isEmpty() || !server.isEmpty()) {
    std::abort();
  }
  QString unchanged = text;
  if (FAILED(CWMI_Base::SetPathStrFocus(unchanged, text)) && unchanged != text) std::abort();

  QString queried;
  QStringList selected;
  if (SUCCEEDED(CWMI_Base::ParseQueryString(text, queried, selected))) {
    if (queried.isEmpty() || selected.isEmpty()) std::abort();
    for (const QString& name : selected)
      if (name != name.toLower()) std::abort();
  } else if (!queried.isEmpty() || !selected.isEmpty()) {
    std::abort();
  }
  (void)CWMI_Base::GetClassFriendlyName(text);
  return 0;
}
