// What Probewright asks of the central-client library: the servers found and used, the settings' header
// values, the last connection status and every setting with its value and source. The settings view and
// the report read only this, so their texts are tested without a network.
#pragma once

#include <QString>
#include <vector>

#include "agent/central/locator.h"
#include "outside/kescentral/catalogue.h"

namespace kes::tester {

using kes::agent::central::KESCENTRAL_SERVERINFO;

class CentralView {
 public:
  virtual ~CentralView() = default;
  // Non-zero when the library has central servers.
  virtual bool IsCentralServerActive() = 0;
  // An empty host: no server could be contacted.
  virtual KESCENTRAL_SERVERINFO GetUsedCentralServer() = 0;
  virtual KESCENTRAL_SERVERINFO GetDetectedPrimaryServer() = 0;
  virtual std::vector<KESCENTRAL_SERVERINFO> GetDetectedCentralServers() = 0;
  // The DNS names of the last pass, one per line.
  virtual QString GetUsedSRVDnsNames() = 0;
  virtual DWORD GetLastConnectionStatus() = 0;
  virtual DWORD GetUniSettingsVersionId() = 0;
  virtual DWORD GetClientRefreshInterval() = 0;
  // False when the server has the settings distribution switched off.
  virtual bool IsFeatureOn_SettingsDist() = 0;
  // Every catalogue row, internal ones too.
  virtual std::vector<UNIVERSAL_SETTING> GetAllSettingsInfo() = 0;
  virtual QString GetSettingString(KES_SETTING_UID id, SETTING_VALUE_TYPE* source) = 0;
  // The central database these settings give every program of the computer: its file, or its ODBC
  // server and database.
  virtual QString GetCentralDatabase() = 0;
};

}  // namespace kes::tester
