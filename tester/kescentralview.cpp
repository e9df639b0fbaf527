#include "tester/kescentralview.h"

#include "agent/central/locator.h"
#include "platform/text/qstring.h"

namespace kes::tester {

namespace central = kes::agent::central;

// The server's answer to a request it does not serve (ID 100) leaves this code.
constexpr DWORD kFeatureOffStatus = 1736;

namespace {
// The network's records, noting every name asked.
class RecordingResolver final : public central::SrvResolver {
 public:
  DWORD QuerySrv(const std::u16string& name, std::u16string& host, WORD& port) override {
    std::u16string shown = name;
    if (!shown.empty() && shown.back() == u'.') shown.pop_back();
    asked.push_back(std::move(shown));
    return network_.QuerySrv(name, host, port);
  }
  std::vector<std::u16string> asked;

 private:
  central::NetworkSrvResolver network_;
};
}  // namespace

bool TestServerLocator::Locate(const kes::machine::Machine& computer, std::vector<KESCENTRAL_SERVERINFO>& list) {
  {
    std::lock_guard hold(lock_);
    if (!test_.host.empty()) {
      list = {test_};
      queries_.clear();
      return true;
    }
  }
  RecordingResolver resolver;
  central::KCentral_ServiceLocator locator(computer, resolver);
  const bool found = locator.ResolveCentralServerName(list);
  std::lock_guard hold(lock_);
  queries_ = std::move(resolver.asked);
  return found;
}

std::vector<std::u16string> TestServerLocator::LastQueries() {
  std::lock_guard hold(lock_);
  return queries_;
}

void TestServerLocator::Set(const std::u16string& host, DWORD port) {
  std::lock_guard hold(lock_);
  test_ = {host, port, {}};
}

namespace {
central::ClientOptions ProbeOptions(TestServerLocator& locator, const kes::machine::Machine& computer) {
  central::ClientOptions options;
  options.locate = [&locator, computer](std::vector<KESCENTRAL_SERVERINFO>& list) {
    return locator.Locate(computer, list);
  };
  return options;
}
}  // namespace

ProbeCentral::ProbeCentral(kes::machine::Machine computer) : central(computer, ProbeOptions(locator, computer)) {}

void ProbeCentral::SetTestCentralServer(const QString& host, DWORD port) {
  locator.Set(host.toStdU16String(), port);
  central.CreateComClient();
  auto* client = central.Client();
  // The pass runs here, so the view is rebuilt once it is done even when nothing else changed (a list
  // of the same length, the same version); the restarted monitor goes on from there.
  client->StopMonitor();
  client->RefreshServerList();
  client->CheckSettingsChange();
  client->NotifyChange(kes::agent::central::kChangeSettings);
  client->StartMonitor();
}

central::KCentral_ComClient* KesCentralView::Client() {
  central_.CreateComClient();
  return central_.Client();
}

bool KesCentralView::IsCentralServerActive() {
  auto* client = Client();
  return client && !client->Servers().empty();
}

KESCENTRAL_SERVERINFO KesCentralView::GetUsedCentralServer() {
  auto* client = Client();
  return client ? client->CurrentServer() : KESCENTRAL_SERVERINFO{};
}

KESCENTRAL_SERVERINFO KesCentralView::GetDetectedPrimaryServer() {
  const auto servers = GetDetectedCentralServers();
  return servers.empty() ? KESCENTRAL_SERVERINFO{} : servers.front();
}

std::vector<KESCENTRAL_SERVERINFO> KesCentralView::GetDetectedCentralServers() {
  auto* client = Client();
  return client ? client->Servers() : std::vector<KESCENTRAL_SERVERINFO>{};
}

QString KesCentralView::GetUsedSRVDnsNames() {
  QString names;
  for (const auto& name : locator_.LastQueries()) names += kes::text::toQString(name) + u'\n';
  return names;
}

DWORD KesCentralView::GetLastConnectionStatus() {
  auto* client = Client();
  return client ? client->LastError() : 0;
}

DWORD KesCentralView::GetUniSettingsVersionId() { return central_.Settings().Version(); }

DWORD KesCentralView::GetClientRefreshInterval() { return central_.Settings().RefreshSeconds(); }

bool KesCentralView::IsFeatureOn_SettingsDist() { return GetLastConnectionStatus() != kFeatureOffStatus; }

std::vector<UNIVERSAL_SETTING> KesCentralView::GetAllSettingsInfo() {
  const auto rows = UniversalSettingsCatalogue();
  return {rows.begin(), rows.end()};
}

QString KesCentralView::GetSettingString(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) {
  return central_.GetSettingString(id, source);
}

QString KesCentralView::GetCentralDatabase() {
  return kes::text::toQString(Services::KCoS::DescribeDatabase(central_.GetCentralDatabaseConfig()));
}

}  // namespace kes::tester
