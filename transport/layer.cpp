#include "transport/layer.h"

namespace NetworkCom {

void OCredentials::splitUid(std::u16string& domain, std::u16string& user) const {
  std::u16string uid = GetUid();
  std::size_t slash = uid.find(u'\\');
  domain = slash == std::u16string::npos ? std::u16string() : uid.substr(0, slash);
  user = slash == std::u16string::npos ? uid : uid.substr(slash + 1);
}

namespace Support {

retcode CNetComLayerBase::Negotiate(bool, int, CNetComPacket&, CNetComPacket&, int& nextAction) {
  nextAction = NA_FINISHED;
  return retcode::FromHRESULT(0);
}

bool CNetComLayerBase::DecodeIncoming(std::uint32_t, const std::uint8_t*, std::uint32_t,
                                      std::optional<std::vector<std::uint8_t>>&) {
  return true;
}

bool CNetComLayerBase::EncodeOutgoing(std::uint32_t&, std::vector<std::uint8_t>&) { return true; }

}  // namespace Support
}  // namespace NetworkCom
