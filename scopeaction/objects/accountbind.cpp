#include "scopeaction/objects/accountbind.h"

#include "outside/kesbase/objects/rootobject.h"
#include "outside/kesbase/uxnet.h"

namespace {

// The bind string takes "/" and the backslash between its names and "," before a class: inside an account's domain
// or name they would name another object (another computer's account, a name cut short), and NUL ends
// the name early where it is passed on. Windows allows none of them in an account or domain name.
bool NamesAnotherObject(const QString& part) {
  return part.isEmpty() || part.contains(u'/') || part.contains(u'\\') || part.contains(u',') ||
         part.contains(QChar(0));
}

}  // namespace

HRESULT SA_SplitAccountName(const QString& account, QString* domain, QString* name) {
  if (!domain || !name) return E_INVALIDARG;
  *domain = account.section(u'\\', 0, 0);
  *name = account.section(u'\\', 1);
  if (name->isEmpty() && !account.contains(u'\\')) {
    *name = account;
    *domain = QStringLiteral(".");
  }
  if (NamesAnotherObject(*domain) || NamesAnotherObject(*name)) {
    domain->clear();
    name->clear();
    return E_INVALIDARG;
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
