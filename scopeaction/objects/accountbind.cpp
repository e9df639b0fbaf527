#include "scopeaction/objects/accountbind.h"

#include "outside/kesbase/objects/rootobject.h"
#include "outside/kesbase/uxnet.h"

HRESULT GetUNCAccountBindString(const CKesRootObject& object, const QString& account, QString* bind) {
  if (!bind) return E_INVALIDARG;
  bind->clear();
  QString domain = account.section(u'\\', 0, 0);
  QString name = account.section(u'\\', 1, 1);
  if (name.isEmpty()) {
    if (account.isEmpty()) return E_INVALIDARG;
    name = account;
    domain = QStringLiteral(".");
  }
  HRESULT result = S_OK;
  if (domain == u".") {
    ADSNETOBJECT container;
    result = object.get_ParentContainer(&container);
    if (SUCCEEDED(result))
      domain = container.m_NTName + (container.m_Type == ADSNETOBJECT_COMPUTER ? QStringLiteral(",computer") : QString());
  }
  *bind = QStringLiteral("WinNT://") + domain + u'/' + name;
  return result;
}
