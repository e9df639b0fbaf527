// CentralView over the central-client library of this computer (the agent's KesCentral): its server
// list, its settings store and the SRV names its locator asked for in the last pass.
#pragma once

#include <mutex>

#include "agent/central/facade.h"
#include "tester/centralview.h"

namespace kes::tester {

// The server list's source for Probewright's client: one test server when set, else DNS discovery. It
// keeps the SRV names the last pass asked for (none with a test server).
class TestServerLocator {
 public:
  // Fills the list as ClientOptions::locate does.
  bool Locate(const kes::machine::Machine& computer, std::vector<KESCENTRAL_SERVERINFO>& list);
  // An empty host restores discovery.
  void Set(const std::u16string& host, DWORD port);
  // The last pass's SRV names in the order asked, without the root's final dot.
  std::vector<std::u16string> LastQueries();

 private:
  std::mutex lock_;
  KESCENTRAL_SERVERINFO test_;
  std::vector<std::u16string> queries_;
};

// A client of this computer whose server list TestServerLocator decides.
struct ProbeCentral {
  explicit ProbeCentral(kes::machine::Machine computer);
  // Sets or clears the test server and runs a pass at once, on this thread; then tells the change
  // callback (0).
  void SetTestCentralServer(const QString& host, DWORD port);

  TestServerLocator locator;
  kes::agent::central::KesCentral central;
};

class KesCentralView final : public CentralView {
 public:
  // The SRV names are those of the locator's last pass.
  KesCentralView(kes::agent::central::KesCentral& central, TestServerLocator& locator)
      : central_(central), locator_(locator) {}

  bool IsCentralServerActive() override;
  KESCENTRAL_SERVERINFO GetUsedCentralServer() override;
  KESCENTRAL_SERVERINFO GetDetectedPrimaryServer() override;
  std::vector<KESCENTRAL_SERVERINFO> GetDetectedCentralServers() override;
  QString GetUsedSRVDnsNames() override;
  DWORD GetLastConnectionStatus() override;
  DWORD GetUniSettingsVersionId() override;
  DWORD GetClientRefreshInterval() override;
  bool IsFeatureOn_SettingsDist() override;
  std::vector<UNIVERSAL_SETTING> GetAllSettingsInfo() override;
  QString GetSettingString(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) override;
  QString GetCentralDatabase() override;

 private:
  kes::agent::central::KCentral_ComClient* Client();
  kes::agent::central::KesCentral& central_;
  TestServerLocator& locator_;
};

}  // namespace kes::tester
