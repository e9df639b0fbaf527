// The actions of the computer's child objects: each child method binds a computer object by the child's
// computer name and runs its row there, so a child's action takes the same checks, account and journal
// entry as any other action of the computer.
#include "outside/kesbase/objects/computer.h"
#include "outside/kesbase/widetext.h"

using namespace kescomputer;
using kesbase::ToWide;
namespace op = Services::KCoS::Operator;

namespace {

std::u16string field(const CoreObjects::ODataObject& record, const char* key) {
  return op::ReadText(record, key).GetWString();
}

// A user variable names its owner or is marked as no system variable; a record marked as neither is a
// system variable.
bool userVariable(const op::OEnvVariable& variable) {
  if (!field(variable, "ownerUser").empty()) return true;
  return variable.CountProperty("IsSystemVar") > 0 && !variable.GetIsSystemVar();
}

// A queue of the computer, not a user's connection to another's.
bool localQueue(const op::OPrinter& printer) { return printer.GetIsLocal() && field(printer, "ownerUser").empty(); }

template <typename Fn>
HRESULT onComputer(const QString& computer, Fn&& act) {
  CKesComputer parent;
  if (const HRESULT hr = parent.BindResolve(ToWide(computer).c_str()); FAILED(hr)) return hr;
  return act(parent);
}

}  // namespace

// --- the computer's rows -----------------------------------------------------------------------------

HRESULT CKesComputer::exec_ChildEnvVariable_DeleteObject(op::OEnvVariable variable) {
  const bool user = userVariable(variable);
  const std::u16string name = field(variable, "Name"), owner = field(variable, "ownerUser");
  return RunAction(ComputerMemberRow(M_exec_ChildEnvVariable_DeleteObject), {{u"name", name}, {u"owner", owner}},
                   [&](ActionScope& s) {
                     if (name.empty()) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
                     return s.link->EnvDelete(user, owner, name);
                   });
}

HRESULT CKesComputer::exec_ChildEnvVariable_SetValue(op::OEnvVariable variable, const char16_t* value) {
  const bool user = userVariable(variable);
  const std::u16string name = field(variable, "Name"), owner = field(variable, "ownerUser"), wanted = ArgText(value);
  return RunAction(ComputerMemberRow(M_exec_ChildEnvVariable_SetValue),
                   {{u"name", name}, {u"owner", owner}, {u"value", wanted}}, [&](ActionScope& s) {
                     if (name.empty()) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
                     return s.link->EnvSet(user, owner, name, wanted);
                   });
}

HRESULT CKesComputer::exec_ChildNetworkMap_DeleteObject(op::OMacDrive map) {
  const std::u16string drive = field(map, "DevName"), owner = field(map, "ownerUser");
  return RunAction(ComputerMemberRow(M_exec_ChildNetworkMap_DeleteObject), {{u"drive", drive}, {u"user", owner}},
                   [&](ActionScope& s) { return s.link->DriveMapRemove(owner, drive, false); });
}

HRESULT CKesComputer::exec_ChildNetworkMap_SetPersistent(op::OMacDrive map) {
  const std::u16string drive = field(map, "DevName"), owner = field(map, "ownerUser");
  return RunAction(ComputerMemberRow(M_exec_ChildNetworkMap_SetPersistent), {{u"drive", drive}, {u"user", owner}},
                   [&](ActionScope& s) { return s.link->DriveMapPersist(owner, drive, true); });
}

HRESULT CKesComputer::exec_ChildNetworkMap_SetNonPersistent(op::OMacDrive map) {
  const std::u16string drive = field(map, "DevName"), owner = field(map, "ownerUser");
  return RunAction(ComputerMemberRow(M_exec_ChildNetworkMap_SetNonPersistent), {{u"drive", drive}, {u"user", owner}},
                   [&](ActionScope& s) { return s.link->DriveMapPersist(owner, drive, false); });
}

HRESULT CKesComputer::exec_ChildPrinter_DeleteObject(op::OPrinter printer) {
  const std::u16string name = field(printer, "Name"), owner = field(printer, "ownerUser");
  const bool local = localQueue(printer);
  return RunAction(ComputerMemberRow(M_exec_ChildPrinter_DeleteObject), {{u"printer", name}, {u"user", owner}},
                   [&](ActionScope& s) {
                     return local ? s.link->PrinterRemove(name) : s.link->PrinterDisconnect(owner, name);
                   });
}

HRESULT CKesComputer::exec_ChildPrinter_Share(op::OPrinter printer, const char16_t* shareName) {
  const std::u16string name = field(printer, "Name"), share = ArgText(shareName);
  return RunAction(ComputerMemberRow(M_exec_ChildPrinter_Share), {{u"printer", name}, {u"share", share}},
                   [&](ActionScope& s) {
                     if (share.empty()) return HRESULT_FROM_WIN32(ERROR_INVALID_SHARENAME);
                     return s.link->PrinterShare(name, share);
                   });
}

HRESULT CKesComputer::exec_ChildPrinter_UnShare(op::OPrinter printer) {
  const std::u16string name = field(printer, "Name");
  return RunAction(ComputerMemberRow(M_exec_ChildPrinter_UnShare), {{u"printer", name}},
                   [&](ActionScope& s) { return s.link->PrinterShare(name, {}); });
}

HRESULT CKesComputer::exec_ChildProcess_DeleteObject(DWORD processId) {
  return RunAction(ComputerMemberRow(M_exec_ChildProcess_DeleteObject), {{u"processId", ArgNumber(processId)}},
                   [&](ActionScope& s) { return s.link->ProcessKill(processId); });
}

namespace {

std::vector<kes::machine::Arg> startupArgs(const op::OWinStartupProgram& entry) {
  return {{u"name", field(entry, "Name")}, {u"type", ArgNumber(entry.GetType())}, {u"path", field(entry, "Path")}};
}

}  // namespace

HRESULT CKesComputer::exec_ChildStartup_DeleteObject(op::OWinStartupProgram entry) {
  return RunAction(ComputerMemberRow(M_exec_ChildStartup_DeleteObject), startupArgs(entry),
                   [&](ActionScope& s) { return s.link->StartupDelete(entry); });
}

HRESULT CKesComputer::exec_ChildStartup_Disable(op::OWinStartupProgram entry) {
  return RunAction(ComputerMemberRow(M_exec_ChildStartup_Disable), startupArgs(entry),
                   [&](ActionScope& s) { return s.link->StartupSetDisabled(entry, true); });
}

HRESULT CKesComputer::exec_ChildStartup_ReEnable(op::OWinStartupProgram entry) {
  return RunAction(ComputerMemberRow(M_exec_ChildStartup_ReEnable), startupArgs(entry),
                   [&](ActionScope& s) { return s.link->StartupSetDisabled(entry, false); });
}

HRESULT CKesComputer::exec_ChildProgram_UnInstall(op::OSoftwareProduct product) {
  return RunAction(ComputerMemberRow(M_exec_ChildProgram_UnInstall),
                   {{u"name", field(product, "Name")}, {u"productCode", field(product, "ProductCode")}},
                   [&](ActionScope& s) { return s.link->ProgramUninstall(product); });
}

HRESULT CKesComputer::exec_ChildProgram_Repair(op::OSoftwareProduct product) {
  return RunAction(ComputerMemberRow(M_exec_ChildProgram_Repair),
                   {{u"name", field(product, "Name")}, {u"productCode", field(product, "ProductCode")}},
                   [&](ActionScope& s) { return s.link->ProgramRepair(product); });
}

HRESULT CKesComputer::exec_ChildService_DeleteObject(const char16_t* name) {
  const std::u16string service = ArgText(name);
  return RunAction(ComputerMemberRow(M_exec_ChildService_DeleteObject), {{u"service", service}},
                   [&](ActionScope& s) { return s.link->ServiceDelete(service); });
}

HRESULT CKesComputer::exec_ChildService_Start(const char16_t* name, int wait, unsigned long timeoutMs) {
  const std::u16string service = ArgText(name);
  return RunAction(ComputerMemberRow(M_exec_ChildService_Start),
                   {{u"service", service}, {u"wait", wait ? u"1" : u"0"}, {u"timeoutMs", ArgNumber(timeoutMs)}},
                   [&](ActionScope& s) {
                     return s.link->ServiceControl(service, ServiceVerb::Start, wait != 0, static_cast<DWORD>(timeoutMs));
                   });
}

HRESULT CKesComputer::exec_ChildService_Stop(const char16_t* name, int wait, unsigned long timeoutMs) {
  const std::u16string service = ArgText(name);
  return RunAction(ComputerMemberRow(M_exec_ChildService_Stop),
                   {{u"service", service}, {u"wait", wait ? u"1" : u"0"}, {u"timeoutMs", ArgNumber(timeoutMs)}},
                   [&](ActionScope& s) {
                     return s.link->ServiceControl(service, ServiceVerb::Stop, wait != 0, static_cast<DWORD>(timeoutMs));
                   });
}

HRESULT CKesComputer::exec_ChildService_Restart(const char16_t* name, unsigned long timeoutMs) {
  const std::u16string service = ArgText(name);
  return RunAction(ComputerMemberRow(M_exec_ChildService_Restart), {{u"service", service}, {u"timeoutMs", ArgNumber(timeoutMs)}},
                   [&](ActionScope& s) {
                     return s.link->ServiceControl(service, ServiceVerb::Restart, true, static_cast<DWORD>(timeoutMs));
                   });
}

HRESULT CKesComputer::exec_ChildShare_DeleteObject(const char16_t* name) {
  const std::u16string share = ArgText(name);
  return RunAction(ComputerMemberRow(M_exec_ChildShare_DeleteObject), {{u"share", share}},
                   [&](ActionScope& s) { return s.link->ShareRemove(share); });
}

// --- the children ------------------------------------------------------------------------------------

HRESULT CKesComputerEnvVariable::exec_DeleteObject() {
  return onComputer(computer(), [&](CKesComputer& c) { return c.exec_ChildEnvVariable_DeleteObject(record()); });
}

HRESULT CKesComputerEnvVariable::exec_SetValue(const QString& value) {
  const std::u16string wanted = ToWide(value);
  return onComputer(computer(),
                    [&](CKesComputer& c) { return c.exec_ChildEnvVariable_SetValue(record(), wanted.c_str()); });
}

HRESULT CKesComputerNetworkMap::exec_DeleteObject() {
  return onComputer(computer(), [&](CKesComputer& c) { return c.exec_ChildNetworkMap_DeleteObject(record()); });
}

HRESULT CKesComputerNetworkMap::exec_SetPersistent() {
  return onComputer(computer(), [&](CKesComputer& c) { return c.exec_ChildNetworkMap_SetPersistent(record()); });
}

HRESULT CKesComputerNetworkMap::exec_SetNonPersistent() {
  return onComputer(computer(), [&](CKesComputer& c) { return c.exec_ChildNetworkMap_SetNonPersistent(record()); });
}

HRESULT CKesComputerPrinter::exec_DeleteObject() {
  return onComputer(computer(), [&](CKesComputer& c) { return c.exec_ChildPrinter_DeleteObject(record()); });
}

HRESULT CKesComputerPrinter::exec_Share(const QString& shareName) {
  const std::u16string share = ToWide(shareName);
  return onComputer(computer(), [&](CKesComputer& c) { return c.exec_ChildPrinter_Share(record(), share.c_str()); });
}

HRESULT CKesComputerPrinter::exec_UnShare() {
  return onComputer(computer(), [&](CKesComputer& c) { return c.exec_ChildPrinter_UnShare(record()); });
}

HRESULT CKesComputerProcess::exec_DeleteObject() {
  const DWORD pid = m_dwPID;
  return onComputer(computer(), [&](CKesComputer& c) { return c.exec_ChildProcess_DeleteObject(pid); });
}

HRESULT CKesComputerProcessStartup::exec_DeleteObject() {
  return onComputer(computer(), [&](CKesComputer& c) { return c.exec_ChildStartup_DeleteObject(record()); });
}

HRESULT CKesComputerProcessStartup::exec_Disable() {
  return onComputer(computer(), [&](CKesComputer& c) { return c.exec_ChildStartup_Disable(record()); });
}

HRESULT CKesComputerProcessStartup::exec_ReEnable() {
  return onComputer(computer(), [&](CKesComputer& c) { return c.exec_ChildStartup_ReEnable(record()); });
}

HRESULT CKesComputerProgram::exec_UnInstall() {
  return onComputer(computer(), [&](CKesComputer& c) { return c.exec_ChildProgram_UnInstall(record()); });
}

HRESULT CKesComputerProgram::exec_Repair() {
  return onComputer(computer(), [&](CKesComputer& c) { return c.exec_ChildProgram_Repair(record()); });
}

HRESULT CKesComputerService::exec_DeleteObject() {
  const std::u16string name = ToWide(get_Name());
  return onComputer(computer(), [&](CKesComputer& c) { return c.exec_ChildService_DeleteObject(name.c_str()); });
}

HRESULT CKesComputerService::exec_Start(int wait, unsigned long timeoutMs) {
  const std::u16string name = ToWide(get_Name());
  return onComputer(computer(), [&](CKesComputer& c) { return c.exec_ChildService_Start(name.c_str(), wait, timeoutMs); });
}

HRESULT CKesComputerService::exec_Stop(int wait, unsigned long timeoutMs) {
  const std::u16string name = ToWide(get_Name());
  return onComputer(computer(), [&](CKesComputer& c) { return c.exec_ChildService_Stop(name.c_str(), wait, timeoutMs); });
}

HRESULT CKesComputerService::exec_Restart(unsigned long timeoutMs) {
  const std::u16string name = ToWide(get_Name());
  return onComputer(computer(), [&](CKesComputer& c) { return c.exec_ChildService_Restart(name.c_str(), timeoutMs); });
}

HRESULT CKesComputerShare::exec_DeleteObject() {
  const std::u16string name = ToWide(get_Name());
  return onComputer(computer(), [&](CKesComputer& c) { return c.exec_ChildShare_DeleteObject(name.c_str()); });
}

QString CKesComputerFileObject::get_FullPath() const {
  QString folder = Text("ObjPath");
  if (!folder.isEmpty() && !folder.endsWith(u'\\')) folder += u'\\';
  return folder + get_Name();
}

HRESULT CKesComputerFileObject::exec_DeleteFileObject(op::ORunAsMode runAs) {
  const std::u16string path = ToWide(get_FullPath());
  return onComputer(computer(), [&](CKesComputer& c) { return c.exec_fileRemoveFile(path.c_str(), runAs); });
}

HRESULT CKesComputerFileObject::exec_DeleteDirObject(int failIfNotEmpty, int allowSystemFolders,
                                                     op::ORunAsMode runAs) {
  const std::u16string path = ToWide(get_FullPath());
  return onComputer(computer(), [&](CKesComputer& c) {
    return c.exec_fileRemoveDirectory(path.c_str(), failIfNotEmpty, allowSystemFolders, runAs);
  });
}
