#include "services/operator/objects/inventoryrecords.h"

namespace Services::KCoS::Operator {

OKesAgentInfo::OKesAgentInfo() { SetvCurrent(kCurrentVersion); }

OKesAgentInfo::OKesAgentInfo(CoreObjects::ODataObject bag) : OInventoryData(std::move(bag)) {
  SetvCurrent(kCurrentVersion);
}

}  // namespace Services::KCoS::Operator
