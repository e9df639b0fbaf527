#include "agent/operations/systemhandlers.h"

#include "collectors/scheduledevents.h"

namespace kes::agent::operations {
namespace {

using Services::KCoS::Operator::OPowerActionSettings;

struct Entry {
  std::string_view name;
  SystemHandlers::Handler handler;
};

constexpr Entry kHandlers[] = {
    {"ListInstalledSoftware", &SystemHandlers::ListInstalledSoftware},
    {"InstallSoftware", &SystemHandlers::InstallSoftware},
    {"RepairProduct", &SystemHandlers::RepairProduct},
    {"UpgradeProduct", &SystemHandlers::UpgradeProduct},
    {"UninstallProduct", &SystemHandlers::UninstallProduct},
    {"GetFirewallState", &SystemHandlers::GetFirewallState},
    {"SetFirewallState", &SystemHandlers::SetFirewallState},
    {"GetUpdateSettings", &SystemHandlers::GetUpdateSettings},
    {"SetUpdateSettings", &SystemHandlers::SetUpdateSettings},
    {"GetUpdateHistory", &SystemHandlers::GetUpdateHistory},
    {"SearchUpdates", &SystemHandlers::SearchUpdates},
    {"DownloadUpdates", &SystemHandlers::DownloadUpdates},
    {"InstallUpdates", &SystemHandlers::InstallUpdates},
    {"StartUpdateService", &SystemHandlers::StartUpdateService},
    {"StartBackgroundInstall", &SystemHandlers::StartBackgroundInstall},
    {"StartBackgroundDownload", &SystemHandlers::StartBackgroundDownload},
    {"ListStartupItems", &SystemHandlers::ListStartupItems},
    {"DeleteStartupItem", &SystemHandlers::DeleteStartupItem},
    {"SetStartupItemState", &SystemHandlers::SetStartupItemState},
    {"SetRegistryValue", &SystemHandlers::SetRegistryValue},
    {"DeleteRegistryValue", &SystemHandlers::DeleteRegistryValue},
    {"CreateRegistryKey", &SystemHandlers::CreateRegistryKey},
    {"DeleteRegistryKey", &SystemHandlers::DeleteRegistryKey},
    {"ListRegistryKey", &SystemHandlers::ListRegistryKey},
    {"ImportRegistryFile", &SystemHandlers::ImportRegistryFile},
    {"RunProgram", &SystemHandlers::RunProgram},
    {"AddPrinterConnection", &SystemHandlers::AddPrinterConnection},
    {"RefreshGroupPolicy", &SystemHandlers::RefreshGroupPolicy},
    {"PowerAction", &SystemHandlers::PowerAction},
    {"MessageToConsoleUser", &SystemHandlers::MessageToConsoleUser},
};

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

SystemHandlers::SystemHandlers(machine::Machine computer, SystemHandlerSeams seams)
    : computer_(std::move(computer)), seams_(std::move(seams)), power_(computer_, seams_.routes) {
  if (!seams_.firewallSettings) seams_.firewallSettings = [] { return collectors::FirewallPortSettings(); };
  if (!seams_.firewallState) seams_.firewallState = &ownFirewallState_;
}

bool SystemHandlers::Register(AgentDispatcher& dispatcher) {
  bool all = true;
  for (const Entry& entry : kHandlers) {
    const Handler handler = entry.handler;
    all = dispatcher.Register(entry.name, [this, handler](KesCSFrame& frame, RequestContext& context) {
      return (this->*handler)(frame, context);
    }) && all;
  }
  return all;
}

void SystemHandlers::ProcessScheduledEvents() {
  collectors::ScheduledEventHandlers handlers;
  handlers.runPowerAction = [this](const OPowerActionSettings& settings) -> HRESULT {
    KesCSFrame frame;
    frame.ID = 43;
    frame.AddDataObject(settings, u"inf");
    power_.ProcessPowerAction(frame);
    return static_cast<HRESULT>(frame.resultCode);
  };
  handlers.showPopup = [this](const std::u16string& first, const std::u16string& second,
                              const std::u16string& third) -> HRESULT {
    KesCSFrame frame;
    frame.ID = 49;
    frame.session = -1;
    frame.AddDataString(first);
    frame.AddDataString(second);
    frame.AddDataString(third);
    seams_.routes.ToHelper(frame, host::HelperKind::System, 30000);
    return static_cast<HRESULT>(frame.resultCode);
  };
  collectors::ProcessScheduledEvents(computer_, handlers);
}

DWORD SystemHandlers::AnswerList(KesCSFrame& frame, const char16_t* name,
                                 const std::function<DWORD(CoreObjects::ODataObjectList&)>& collect) {
  frame.RemoveAllData();
  CoreObjects::ODataObjectList list;
  const DWORD rc = collect(list);
  if (rc == 0) frame.AddDataObjectList(list, name);
  return rc;
}

bool IsGuidText(std::u16string_view text, bool braced) {
  if (braced) {
    if (text.size() < 2 || text.front() != u'{' || text.back() != u'}') return false;
    text = text.substr(1, text.size() - 2);
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != u'-' : HexDigit(text[i]) < 0) return false;
  }
  return true;
}

HRESULT ValidateUpdateIds(const std::vector<std::u16string>& ids) {
  if (ids.empty()) return E_INVALIDARG;
  for (const std::u16string& entry : ids) {
    const std::size_t bar = entry.find(u'|');
    if (!IsGuidText(std::u16string_view(entry).substr(0, bar), false)) return E_INVALIDARG;
    if (bar == std::u16string::npos) continue;
    const std::u16string_view revision = std::u16string_view(entry).substr(bar + 1);
    // Up to ten digits, the value a revision number (a LONG) holds; nothing at all is a missing revision.
    if (revision.size() > 10) return E_INVALIDARG;
    std::uint64_t value = 0;
    for (const char16_t c : revision) {
      if (c < u'0' || c > u'9') return E_INVALIDARG;
      value = value * 10 + static_cast<unsigned>(c - u'0');
    }
    if (value > 0x7FFFFFFFull) return E_INVALIDARG;
  }
  return S_OK;
}

bool DecodeValueData(std::u16string_view hex, std::vector<BYTE>& bytes) {
  bytes.clear();
  if (hex.size() % 2 != 0) return false;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) {
      bytes.clear();
      return false;
    }
    bytes.push_back(static_cast<BYTE>(high * 16 + low));
  }
  return true;
}

}  // namespace kes::agent::operations
