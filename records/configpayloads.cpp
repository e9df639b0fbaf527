#include "records/configpayloads.h"

namespace Services::KCoS::Operator {

KeyTable OConfigPayload::Keys() {
  static constexpr RecordKey keys[] = {
      {"ID", CoreObjects::DT_INT32}, {"Type", CoreObjects::DT_INT32}, {"ODefinition", CoreObjects::DT_OBJECT}};
  return keys;
}

OConfigPayload::OConfigPayload(std::int32_t type) {
  SetInt32("ID", 0);
  SetInt32("Type", type);
}

void OConfigPayload::SetDefinitionFlag(const char* name, bool value) {
  ChangeDefinition([&](CoreObjects::ODataObject& d) { d.SetBool(name, value); });
}

void OConfigPayload::SetRunAsMode(const ORunAsMode& mode) {
  ChangeDefinition([&](CoreObjects::ODataObject& d) { d.SetObject("_RMode", mode); });
}

ORunBatch::ORunBatch() : OConfigPayload(kType) {
  CoreObjects::ODataObject d;
  d.SetBool("_Trn", true);
  d.SetBool("_TrnDir", false);
  d.SetOString("_TrnPath", CoreObjects::OString(u"%TEMP%\\Batch"));
  d.SetBool("_DelAftTr", true);
  d.SetBool("_HideWnd", true);
  d.SetInt32("_TOSec", 60);
  d.SetBool("_KillOnTO", false);
  SetObject("ODefinition", d);
}

void OAppInstallPackage::SetPackageInfo(const OAppPackageInfo& package) {
  ChangeDefinition([&](CoreObjects::ODataObject& d) { d.SetObject("pkInfo", package); });
}

}  // namespace Services::KCoS::Operator
