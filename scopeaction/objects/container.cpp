#include "scopeaction/objects/container.h"

#include "core/textchars.h"
#include "platform/text/qstring.h"
#include "scopeaction/objects/computerobject.h"
#include "scopeaction/objects/groupobjects.h"
#include "scopeaction/objects/userobjects.h"

namespace {

using W = CoreObjects::TextChars;

// Objects of the container whose name holds the filter, each given to a new run instance of Scope.
template <typename Scope, typename Kes>
void Adopt(CKesRootObjectList& objects, const char16_t* filter, SA_OBJECT_LIST* list) {
  const QString wanted = filter ? kes::text::toQString(filter).toLower() : QString();
  for (std::size_t i = 0; i < objects.size(); ++i) {
    std::unique_ptr<CKesRootObject> object = objects.take(i);
    auto* typed = dynamic_cast<Kes*>(object.get());
    if (!typed) continue;
    if (!wanted.isEmpty() && !typed->get_Name().toLower().contains(wanted)) continue;
    object.release();
    auto scope = std::make_unique<Scope>(1);
    scope->FromHandle(std::unique_ptr<Kes>(typed));
    list->push_back(std::move(scope));
  }
}

}  // namespace

HRESULT SA_ContainerObject::Bind(const ADSNETOBJECT* object, int flag) {
  if (!object) return E_INVALIDARG;
  const QString path = object->m_Type == ADSNETOBJECT_NTDOMAIN ? QStringLiteral("WinNT://") + object->m_NTName
                                                                : QStringLiteral("LDAP://") + object->m_DN;
  return Bind(W(path), flag);
}

HRESULT SA_ContainerObject::Bind(const char16_t* path, int flag) {
  const HRESULT hr = m_Container.Bind(path, flag);
  if (SUCCEEDED(hr)) m_csName = m_Container.get_Name();
  return hr;
}

HRESULT SA_ContainerObject::GetUserObjects(SA_OBJECT_LIST* list, const char16_t* filter) {
  if (!list) return E_INVALIDARG;
  list->clear();
  CKesRootObjectList objects;
  if (const HRESULT hr = m_Container.get_UserObjects(objects); FAILED(hr)) return hr;
  Adopt<SA_UserDomainObject, CKesUser>(objects, filter, list);
  return S_OK;
}

HRESULT SA_ContainerObject::GetComputerObjects(SA_OBJECT_LIST* list, const char16_t* filter) {
  if (!list) return E_INVALIDARG;
  list->clear();
  CKesRootObjectList objects;
  if (const HRESULT hr = m_Container.get_ComputerObjects(objects); FAILED(hr)) return hr;
  Adopt<SA_ComputerObject, CKesComputer>(objects, filter, list);
  return S_OK;
}

HRESULT SA_ContainerObject::GetGroupObjects(SA_OBJECT_LIST* list, const char16_t* filter) {
  if (!list) return E_INVALIDARG;
  list->clear();
  CKesRootObjectList objects;
  if (const HRESULT hr = m_Container.get_GroupObjects(objects); FAILED(hr)) return hr;
  Adopt<SA_GroupDomainObject, CKesGroup>(objects, filter, list);
  return S_OK;
}
