#include "scopeaction/objects/classes.h"

#include <array>

#include "scopeaction/model/member.h"
#include "scopeaction/model/scope.h"
#include "scopeaction/objects/childtables.h"
#include "scopeaction/objects/computermethods.h"
#include "scopeaction/objects/computerobject.h"
#include "scopeaction/objects/fsobjects.h"
#include "scopeaction/objects/groupobjects.h"
#include "scopeaction/objects/hardwareobjects.h"
#include "scopeaction/objects/historyobjects.h"
#include "scopeaction/objects/resolver.h"
#include "scopeaction/objects/rowtables.h"
#include "scopeaction/objects/systemobjects.h"
#include "scopeaction/objects/userobjects.h"
#include "scopeaction/objects/wmiobjects.h"

namespace {

// A definition instance (flag 0), as dynamic creation by class name makes one.
template <typename T>
std::unique_ptr<SAO_RuntimeObject> Create() {
  return std::make_unique<T>(0);
}

const std::array<SAO_RUNTIME_CLASS, 30> kClasses = {{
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
    {u"SA_ComputerDevice", &Create<SA_ComputerDevice>},
    {u"SA_ComputerBoardDevice", &Create<SA_ComputerBoardDevice>},
    {u"SA_ComputerDrive", &Create<SA_ComputerDrive>},
    {u"SA_ComputerProcessor", &Create<SA_ComputerProcessor>},
    {u"SA_ComputerVideoOutput", &Create<SA_ComputerVideoOutput>},
    {u"SA_ComputerNetAdapter", &Create<SA_ComputerNetAdapter>},
    {u"SA_ComputerEnvVariableSys", &Create<SA_ComputerEnvVariableSys>},
    {u"SA_ComputerEnvVariableUsr", &Create<SA_ComputerEnvVariableUsr>},
    {u"SA_ComputerNetworkMap", &Create<SA_ComputerNetworkMap>},
    {u"SA_ComputerPrinter", &Create<SA_ComputerPrinter>},
    {u"SA_ComputerProcess", &Create<SA_ComputerProcess>},
    {u"SA_ComputerStartupProgram", &Create<SA_ComputerStartupProgram>},
    {u"SA_ComputerProgram", &Create<SA_ComputerProgram>},
    {u"SA_ComputerServiceSrv", &Create<SA_ComputerServiceSrv>},
    {u"SA_ComputerServiceDvc", &Create<SA_ComputerServiceDvc>},
    {u"SA_ComputerShare", &Create<SA_ComputerShare>},
    {u"SA_ComputerFileSys", &Create<SA_ComputerFileSys>},
    {u"SA_ComputerRegistry", &Create<SA_ComputerRegistry>},
    {u"SA_ComputerWMI", &Create<SA_ComputerWMI>},
}};

}  // namespace

LibraryStartup::Step SAO_ScopeObjectsStep() {
  return {"scope objects",
          [] {
            SA_LoadRowTables();
            SA_LoadChildTables();
            SA_LoadComputerMethodTable();
            for (const SAO_RUNTIME_CLASS& objectClass : kClasses) SAO_RegisterObjectClass(&objectClass);
            SAO_Scope::SetScopeResolver(&SAO_ResolveScope);
            SAO_MEMBER::SetWMIMemberTest(&SA_ComputerWMI::IsWMIObjectMember);
          },
          [] {
            SAO_MEMBER::SetWMIMemberTest(nullptr);
            SAO_Scope::SetScopeResolver(nullptr);
            for (const SAO_RUNTIME_CLASS& objectClass : kClasses) SAO_UnregisterObjectClass(objectClass.className);
            SA_UnloadComputerMethodTable();
            SA_UnloadChildTables();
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
