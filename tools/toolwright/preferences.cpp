#include "tools/toolwright/preferences.h"

#include "core/profile.h"

namespace Toolwright {

namespace {

int preference(const char16_t* name, int defaultValue) {
  return ReadProfileInt(u"Preferences", name, defaultValue, false);
}

// A central integer setting as a flag. The light client answers -1 for a setting it does not know,
// which is not a switch turned on.
bool flag(IKesCentral& central, KES_SETTING_UID id) { return central.GetSettingInt(id, nullptr) > 0; }

}  // namespace

Preferences ReadPreferences() {
  Preferences p;
  p.slowConnection = preference(u"KesOptSlowCon", p.slowConnection);
  p.testConnectivity = preference(u"bTest_Connectivity", p.testConnectivity);
  p.connectivityTimeoutMs = preference(u"Test_Connectivity_TimeOut", p.connectivityTimeoutMs);
  p.promptInstall = preference(u"PromptSrvInstall", p.promptInstall);
  p.promptUpdate = preference(u"PromptSrvUpdate", p.promptUpdate);
  p.promptAltCredentials = preference(u"PromptAltCredentials", p.promptAltCredentials);
  p.communicationPort = preference(u"communicationPort", p.communicationPort) & 0xffff;
  return p;
}

void FillBaseOptions(KESBASE_OPTIONS& options, const Preferences& p, IKesCentral& central) {
  options.appName = QStringLiteral("Kestrava");
  options.iconResource = 128;
  options.testConnectivity = p.testConnectivity;
  options.connectivityTimeoutMs = p.connectivityTimeoutMs;
  options.promptInstallAgent = p.promptInstall;
  options.autoInstallAgent = !p.promptInstall;
  options.promptUpdateAgent = p.promptUpdate;
  options.autoUpdateAgent = !p.promptUpdate;
  options.promptAltCredentials = p.promptAltCredentials;
  options.communicationPort = static_cast<DWORD>(p.communicationPort & 0xffff);
  options.noIPNameResolution = 1;
  options.outputFolder = central.KesAppData_GetOutputDir(QString(), nullptr);
  options.dataFolder = central.KesAppData_GetDataDir(QString(), nullptr);
  options.centralDataFolder = central.GetSettingString(104, nullptr);
}

Services::KCoS::OKCoS_Settings BuildStartupSettings(const KESBASE_OPTIONS& o, IKesCentral& central) {
  Services::KCoS::OKCoS_Settings s;
  const auto text = [&](const char* key, const QString& value) { s.SetStringW(key, value.toStdU16String()); };
  text("AppDName", QStringLiteral("Kestrava"));
  text("DataDir", central.KesAppData_GetDataDir(QString(), nullptr));
  text("DataDirShr", central.KesAppData_GetDataDirShared(QString(), nullptr));
  text("OutDataDir", central.KesAppData_GetOutputDir(QString(), nullptr));
  text("CDRDir", central.GetSettingString(104, nullptr));
  s.SetBool("TestCon", o.testConnectivity != 0);
  s.SetInt32("TestConTO", o.connectivityTimeoutMs);
  s.SetBool("AutoACPrompt", o.promptAltCredentials != 0);
  s.SetBool("AC_NoIPNameRes", true);
  s.SetInt32("ComPort", static_cast<std::int32_t>(o.communicationPort));
  s.SetBool("EnvVarResT", flag(central, 103));
  s.SetBool("TSPathdetect", flag(central, 101));
  s.SetBool("DFSdetect", flag(central, 102));
  s.SetBool("agt_PromptI", o.promptInstallAgent != 0);
  s.SetBool("agt_PromptU", o.promptUpdateAgent != 0);
  s.SetBool("agt_AutoI", o.autoInstallAgent != 0);
  s.SetBool("agt_AutoU", o.autoUpdateAgent != 0);
  return s;
}

}  // namespace Toolwright
