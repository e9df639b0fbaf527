#include "agent/central/identity.h"

#include <filesystem>

#include "collectors/accounts.h"
#include "platform/accounts/token.h"
#include "platform/machine/identity.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"

namespace kes::agent::central {

namespace {

// Program names and their product codes, first match wins.
struct ProductName {
  const char16_t* part;
  DWORD code;
};
constexpr ProductName kProductNames[] = {
    {u"agentwright", 5}, {u"kessrv", 5}, {u"kestarms", 5}, {u"kescpl", 5}, {u"kestarmc", 2}, {u"zilex", 3},
};

std::u16string ExecutablePath() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::u16string() : exe.u16string();
}

}  // namespace

DWORD GetProcessProductCode(std::u16string_view path) {
  // The folder as it is spelled: the file system tells case apart, the names below do not.
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::path(path).parent_path() / "kestrava", ec)) return 1;
  const std::u16string name = text::toLower(std::filesystem::path(path).filename().u16string());
  for (const ProductName& entry : kProductNames)
    if (name.find(entry.part) != std::u16string::npos) return entry.code;
  return 0;
}

CentralIdentity CollectCentralIdentity(const machine::Machine& computer) {
  CentralIdentity identity;
  identity.productCode = GetProcessProductCode(ExecutablePath());
  identity.programVersion = kProgramVersion;
  if (const accounts::TokenPtr token = accounts::processToken()) {
    identity.owner = token->domain().empty() ? token->name() : token->domain() + u"\\" + token->name();
    identity.session = token->sessionId();
  }

  const machine::ComputerIdentity facts(computer);
  OSVERSIONINFOEXW version{};
  if (facts.getVersionEx(version) == ERROR_SUCCESS) {
    identity.version = (version.dwMinorVersion << 16) | (version.dwMajorVersion & 0xFFFF);
    identity.suite = version.wSuiteMask;
    identity.productType = version.wProductType;
  }
  WKSTA_INFO_101 workstation;
  if (facts.netWkstaGetInfo(workstation) != ERROR_SUCCESS) return identity;
  identity.computer = workstation.wki101_computername;
  identity.domain = workstation.wki101_langroup;

  const std::u16string account = identity.domain.empty()
                                     ? identity.computer
                                     : text::formatW(u"%s\\%s$", identity.domain.c_str(), identity.computer.c_str());
  std::u16string controller;
  if (!identity.domain.empty()) facts.netGetAnyDCName(identity.domain, controller);
  // Asked of the controller first; a lookup that fails there is made on the computer.
  collectors::GetAccountSIDString(computer, account, identity.sid, nullptr, controller);
  return identity;
}

int CentralDataFrame::BuildFrameText() {
  if (!identity_ || !identity_->Valid()) return KesCSFrame_Base::BuildFrameText();
  const std::vector<CSFrameData> own = items_;
  const CentralIdentity& id = *identity_;
  AddDataString(id.computer, u"C_SN");
  AddDataString(id.domain, u"C_DN");
  AddDataString(id.sid, u"C_SID");
  AddDataUInt(id.version, u"C_VS");
  AddDataUInt(id.suite, u"C_ST");
  AddDataUInt(id.productType, u"C_PD");
  AddDataUInt(id.productCode, u"C_PI");
  AddDataString(id.programVersion, u"C_PV");
  AddDataString(id.owner, u"C_OW");
  AddDataUInt(id.session, u"C_SI");
  const int result = KesCSFrame_Base::BuildFrameText();
  items_ = own;
  return result;
}

}  // namespace kes::agent::central
