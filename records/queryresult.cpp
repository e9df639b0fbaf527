#include "records/queryresult.h"

namespace Services::KCoS::Operator {
namespace {

constexpr HRESULT kNotStored = static_cast<HRESULT>(0x803D0003);

retcode StoredOrNone(const CoreObjects::ODataObject& bag, const char* flag, const char* key) {
  return bag.GetBool(flag) ? bag.GetRetcode(key) : retcode::FromHRESULT(kNotStored);
}

}  // namespace

void OQryResult::SetListRetcode(const retcode& rc) {
  SetRetcode("lrc", rc);
  SetBool("lrcs", true);
}

void OQryResult::SetInventoryRetcode(const retcode& rc) {
  SetRetcode("irc", rc);
  SetBool("ircs", true);
}

retcode OQryResult::GetListRetcode() const { return StoredOrNone(*this, "lrcs", "lrc"); }
retcode OQryResult::GetInventoryRetcode() const { return StoredOrNone(*this, "ircs", "irc"); }

bool OQryResult::Succeeded() const { return GetListRetcode().IsSuccess() || GetInventoryRetcode().IsSuccess(); }

}  // namespace Services::KCoS::Operator
