#include "scopeaction/model/locator.h"

namespace kes::scopeaction {

bool ReachesChildObject(const QString& locator, const QString& childObject) {
  for (qsizetype at = locator.indexOf(childObject); at >= 0; at = locator.indexOf(childObject, at + 1)) {
    const qsizetype after = at + childObject.size();
    if (at >= 1 && locator[at - 1] == u'.' && after < locator.size() && locator[after] == u'.') return true;
  }
  return false;
}

}  // namespace kes::scopeaction
