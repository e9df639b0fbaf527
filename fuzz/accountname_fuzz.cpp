// Arbitrary text (UTF-8) through the splitter of the account names the user and group methods take:
// a text splits into its two fields around its one backslash, or is all name of the domain "."; what
// splits has neither part empty nor holding a separator of the bind string; the rest is refused with
// both parts empty.
#include <cstdint>
#include <string>

#include "scopeaction/objects/accountbind.h"

namespace {

bool Clean(const QString& part) {
  return !part.isEmpty() && !part.contains(u'/') && !part.contains(u'\\') && !part.contains(u',') &&
         !part.contains(QChar(0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString account = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  QString domain = QStringLiteral("x"), name = QStringLiteral("y");
  const HRESULT hr = SA_SplitAccountName(account, &domain, &name);
  if (hr == E_INVALIDARG) {
    if (!domain.isEmpty() || !name.isEmpty()) __builtin_trap();
    const qsizetype slash = account.indexOf(u'\\');
    const bool splits = slash < 0 ? Clean(account) : Clean(account.left(slash)) && Clean(account.mid(slash + 1));
    if (splits) __builtin_trap();
    return 0;
  }
  if (hr != S_OK || !Clean(domain) || !Clean(name)) __builtin_trap();
  if (domain == u"." && name == account) return 0;
  if (domain + u'\\' + name != account) __builtin_trap();
  return 0;
}
