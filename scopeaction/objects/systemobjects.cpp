#include "core/textchars.h"
#include "scopeaction/objects/systemobjects.h"

namespace {

using W = CoreObjects::TextChars;

constexpr int kValueRow = 1;

}  // namespace

HRESULT SA_ComputerEnvVariable::SetObjectProperty(SAO_MEMBER* member) {
  if (!member) return E_INVALIDARG;
  const int row = getObjectMemberIndex(member);
  const HRESULT hr =
      row == kValueRow && m_pChild ? m_pChild->exec_SetValue(member->GetValueAsString()) : SA_E_UNKNOWN_MEMBER;
  Services::KCoS::Operator::OQryResult status;
  status.SetListRetcode(retcode::FromHRESULT(hr));
  member->SetObjectStatus(status);
  return hr;
}

HRESULT SA_ComputerEnvVariable::Run(CKesComputerEnvVariable& child, int row, const SAO_MEMBER&) {
  return row == 0 ? child.exec_DeleteObject() : SA_E_UNKNOWN_MEMBER;
}

HRESULT SA_ComputerNetworkMap::Run(CKesComputerNetworkMap& child, int row, const SAO_MEMBER&) {
  switch (row) {
    case 0: return child.exec_DeleteObject();
    case 1: return child.exec_SetPersistent();
    case 2: return child.exec_SetNonPersistent();
    default: return SA_E_UNKNOWN_MEMBER;
  }
}

HRESULT SA_ComputerPrinter::Run(CKesComputerPrinter& child, int row, const SAO_MEMBER& member) {
  switch (row) {
    case 0: return child.exec_DeleteObject();
    case 1: return child.exec_Share(GetMethodArgument(member, 0).GetValueAsString());
    case 2: return child.exec_UnShare();
    default: return SA_E_UNKNOWN_MEMBER;
  }
}

void SA_ComputerProcess::ReadAttribute(int row, SAO_MEMBER* member) {
  const std::vector<SA_CHILD_ROW>* rows = SA_GetChildTables().Rows(className_);
  if (!m_pChild || !rows || row < 0 || static_cast<std::size_t>(row) >= rows->size()) return;
  const CKesComputerProcess& p = *m_pChild;
  const std::string& key = (*rows)[static_cast<std::size_t>(row)].key;
  if ((*rows)[static_cast<std::size_t>(row)].reading == SCR_FIELD) {
    const std::pair<const char*, DWORD> fields[] = {
        {"PID", p.m_dwPID},           {"ParentPID", p.m_dwParentPID},   {"SessionID", p.m_dwSessionID},
        {"BasePriority", p.m_dwBasePriority}, {"PageFaults", p.m_dwPageFaults}, {"CPUUsage", p.m_dwCPUUsage},
        {"WorkingSetKB", p.m_dwWorkingSetKB}, {"IOWritesKB", p.m_dwIOWritesKB}, {"HandleCount", p.m_dwHandleCount},
        {"UserObjects", p.m_dwUserObjects},   {"GDIObjects", p.m_dwGDIObjects},
    };
    for (const auto& [name, value] : fields)
      if (key == name) member->SetValue(static_cast<long>(value));
    return;
  }
  if (key == "CreationTime") {
    KESTIMESTAMP stamp;
    p.get_CreationTime(stamp);
    member->SetValue(stamp);
    return;
  }
  using Getter = HRESULT (CKesComputerProcess::*)(QString&) const;
  const std::pair<const char*, Getter> getters[] = {
      {"Name", &CKesComputerProcess::get_Name},
      {"UserID", &CKesComputerProcess::get_UserID},
      {"BinaryPath", &CKesComputerProcess::get_BinaryPath},
      {"CmdLineParams", &CKesComputerProcess::get_CmdLineParams},
      {"WindowsTitle", &CKesComputerProcess::get_WindowsTitle},
      {"ProductName", &CKesComputerProcess::get_ProductName},
      {"ProductDescription", &CKesComputerProcess::get_ProductDescription},
      {"ProductVersion", &CKesComputerProcess::get_ProductVersion},
      {"ProductCompanyName", &CKesComputerProcess::get_ProductCompanyName},
  };
  for (const auto& [name, getter] : getters)
    if (key == name) {
      QString text;
      (p.*getter)(text);
      member->SetValue(W(text));
    }
}

HRESULT SA_ComputerProcess::Run(CKesComputerProcess& child, int row, const SAO_MEMBER&) {
  return row == 0 ? child.exec_DeleteObject() : SA_E_UNKNOWN_MEMBER;
}

HRESULT SA_ComputerStartupProgram::Run(CKesComputerProcessStartup& child, int row, const SAO_MEMBER&) {
  switch (row) {
    case 0: return child.exec_DeleteObject();
    case 1: return child.exec_Disable();
    case 2: return child.exec_ReEnable();
    default: return SA_E_UNKNOWN_MEMBER;
  }
}

HRESULT SA_ComputerProgram::Run(CKesComputerProgram& child, int row, const SAO_MEMBER&) {
  switch (row) {
    case 0: return child.exec_UnInstall();
    case 1: return child.exec_Repair();
    default: return SA_E_UNKNOWN_MEMBER;
  }
}

HRESULT SA_ComputerService::Run(CKesComputerService& child, int row, const SAO_MEMBER& member) {
  switch (row) {
    case 0:
      return child.exec_DeleteObject();
    case 1:
    case 2: {
      // Both arguments, or the invalid-argument exception before anything is asked of the service.
      const auto timeout = static_cast<unsigned long>(GetMethodArgument(member, 1).GetValue64());
      const int wait = GetMethodArgument(member, 0).GetValue() != 0 ? 1 : 0;
      return row == 1 ? child.exec_Start(wait, timeout) : child.exec_Stop(wait, timeout);
    }
    case 3:
      return child.exec_Restart(static_cast<unsigned long>(GetMethodArgument(member, 0).GetValue64()));
    default:
      return SA_E_UNKNOWN_MEMBER;
  }
}

HRESULT SA_ComputerShare::Run(CKesComputerShare& child, int row, const SAO_MEMBER&) {
  return row == 0 ? child.exec_DeleteObject() : SA_E_UNKNOWN_MEMBER;
}
