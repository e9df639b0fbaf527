// Commands 76 and 79 to 82: installed software, installs, and repair, upgrade and removal of products.
#include "agent/operations/computerhandlers.h"
#include "agent/operations/systemhandlers.h"
#include "collectors/software.h"

namespace kes::agent::operations {
namespace {

using Services::KCoS::Operator::OAppPackageInfo;

constexpr DWORD kSoftwareNoLogonSession = 1365;

}  // namespace

DWORD SystemHandlers::ListInstalledSoftware(KesCSFrame& frame, RequestContext&) {
  return AnswerList(frame, u"prods", [this](auto& list) { return collectors::GetInstalledProducts(computer_, list); });
}

DWORD SystemHandlers::InstallSoftware(KesCSFrame& frame, RequestContext& context) {
  OAppPackageInfo package;
  if (!frame.GetFirstDataObject(package)) {
    frame.RemoveAllData();
    return static_cast<DWORD>(E_INVALIDARG);
  }
  if (!collectors::IsMsiPackage(package.GetPath().GetWString())) {
    seams_.routes.ToHelper(frame, host::HelperKind::System, host::kNoLimit);
    if ((frame.resultCode & 0xFFFFu) != kSoftwareNoLogonSession) return frame.resultCode;
  }
  frame.RemoveAllData();
  return static_cast<DWORD>(collectors::InstallSoftware(computer_, package, context.clientToken));
}

// The product code must be a braced GUID before it reaches Windows Installer or msiexec's command line.
DWORD SystemHandlers::ProductAction(KesCSFrame& frame, std::size_t items,
                                    const std::function<HRESULT(const std::vector<std::u16string>&)>& action) {
  std::vector<std::u16string> texts(items);
  for (std::size_t i = 0; i < items; ++i) texts[i] = frame.GetDataString(i);
  frame.RemoveAllData();
  if (!IsGuidText(texts[1], true)) return ERROR_INVALID_PARAMETER;
  return static_cast<DWORD>(action(texts));
}

DWORD SystemHandlers::RepairProduct(KesCSFrame& frame, RequestContext&) {
  return ProductAction(frame, 3, [this](const std::vector<std::u16string>& t) {
    return collectors::RepairProduct(computer_, t[0], t[1], t[2]);
  });
}

DWORD SystemHandlers::UpgradeProduct(KesCSFrame& frame, RequestContext&) {
  return ProductAction(frame, 5, [this](const std::vector<std::u16string>& t) {
    return collectors::UpgradeProduct(computer_, t[0], t[1], t[2], t[3], t[4]);
  });
}

DWORD SystemHandlers::UninstallProduct(KesCSFrame& frame, RequestContext&) {
  return ProductAction(frame, 3, [this](const std::vector<std::u16string>& t) {
    return collectors::UninstallProduct(computer_, t[0], t[1], t[2]);
  });
}

}  // namespace kes::agent::operations
