#include "scopeaction/objects/accountbind.h"

#include "outside/kesbase/objects/rootobject.h"
#include "outside/kesbase/uxnet.h"

HRESULT SA_SplitAccountName(const QString& account, QString* domain, QString* name) {
  if (!domain || !name) return E_INVALIDARG;
  *domain = account.section(u'\\', 0, 0);
  *name = account.section(u'\\', 1, 1);
  if (name->isEmpty()) {
    if (account.isEmpty()) {
      domain->clear();
      return E_INVALIDARG;
    }
    *name = account;
    *domain = QStringLiteral(".");
  }
  return S_OK;
}

HRESULT GetUNCAccountBindString(const CKesRootObject& object, const QString& account, QString* bind) {
  if (!bind) return E_INVALIDARG;
  bind->clear();
  QString domain, name;
  if (const HRESULT split = SA_SplitAccountName(account, &domain, &name); FAILED(split)) return split;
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
