#include "scopeaction/objects/classes.h"

#include <array>

#include "scopeaction/model/scope.h"
#include "scopeaction/objects/computerobject.h"
#include "scopeaction/objects/groupobjects.h"
#include "scopeaction/objects/historyobjects.h"
#include "scopeaction/objects/resolver.h"
#include "scopeaction/objects/rowtables.h"
#include "scopeaction/objects/userobjects.h"

namespace {

// A definition instance (flag 0), as dynamic creation by class name makes one.
template <typename T>
std::unique_ptr<SAO_RuntimeObject> Create() {
  return std::make_unique<T>(0);
}

const std::array<SAO_RUNTIME_CLASS, 11> kClasses = {{
    {u"SA_ComputerObject", &Create<SA_ComputerObject>},
    {u"SA_UserDomainObject", &Create<SA_UserDomainObject>},
    {u"SA_UserLocalObject", &Create<SA_UserLocalObject>},
    {u"SA_GroupDomainObject", &Create<SA_GroupDomainObject>},
    {u"SA_GroupLocalObject", &Create<SA_GroupLocalObject>},
    {u"SA_GroupMemberObject", &Create<SA_GroupMemberObject>},
    {u"SA_ComputerWusUpdate", &Create<SA_ComputerWusUpdate>},
    {u"SA_ComputerWusHistory", &Create<SA_ComputerWusHistory>},
    {u"SA_LoginHistoryUser", &Create<SA_LoginHistoryUser>},
    {u"SA_LoginHistoryComp", &Create<SA_LoginHistoryComp>},
    {u"SA_RMCSessionsHistory", &Create<SA_RMCSessionsHistory>},
}};

}  // namespace

LibraryStartup::Step SAO_ScopeObjectsStep() {
  return {"scope objects",
          [] {
            SA_LoadRowTables();
            for (const SAO_RUNTIME_CLASS& objectClass : kClasses) SAO_RegisterObjectClass(&objectClass);
            SAO_Scope::SetScopeResolver(&SAO_ResolveScope);
          },
          [] {
            SAO_Scope::SetScopeResolver(nullptr);
            for (const SAO_RUNTIME_CLASS& objectClass : kClasses) SAO_UnregisterObjectClass(objectClass.className);
            SA_UnloadRowTables();
          }};
}

std::unique_ptr<SA_baseObject> SA_NewScopeObject(SCOPE_TYPE type) {
  switch (type) {
    case ST_USERS:
      return std::make_unique<SA_UserDomainObject>(1);
    case ST_GROUPS:
      return std::make_unique<SA_GroupDomainObject>(1);
    case ST_COMPUTERS:
      return std::make_unique<SA_ComputerObject>(1);
    default:
      return nullptr;
  }
}
