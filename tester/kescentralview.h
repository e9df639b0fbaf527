// CentralView over the central-client library of this computer (the agent's KesCentral): its server
// list, its settings store and the SRV names the locator derives from the computer's facts.
#pragma once

#include <mutex>

#include "agent/central/facade.h"
#include "tester/centralview.h"

namespace kes::tester {

// The server list's source for Probewright's client: one test server when set, else DNS discovery.
class TestServerLocator {
 public:
  // Fills the list as ClientOptions::locate does.
  bool Locate(const kes::machine::Machine& computer, std::vector<KESCENTRAL_SERVERINFO>& list);
  // An empty host restores discovery.
  void Set(const std::u16string& host, DWORD port);

 private:
  std::mutex lock_;
  KESCENTRAL_SERVERINFO test_;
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
  explicit KesCentralView(kes::agent::central::KesCentral& central) : central_(central) {}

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

 private:
  kes::agent::central::KCentral_ComClient* Client();
  kes::agent::central::KesCentral& central_;
};

}  // namespace kes::tester
