#include "scopeaction/engine/tests/operatorsession.h"

#include <memory>

#include "core/centralservices.h"
#include "services/operator/operatorservice.h"

namespace kes::testing {
namespace {

std::unique_ptr<Services::KCoS::IKCoS>& Record() {
  static std::unique_ptr<Services::KCoS::IKCoS> record;
  return record;
}

}  // namespace

void StartOperatorSession() {
  using namespace Services::KCoS;
  RegisterServiceFactory(ServiceKind::Operator, []() -> CProxyService* { return CreateOperatorService(); });
  Record() = std::make_unique<IKCoS>();
  SetGlobalIKCoS(Record().get());
}

void StopOperatorSession() {
  using namespace Services::KCoS;
  SetGlobalIKCoS(nullptr);
  Record().reset();
  RegisterServiceFactory(ServiceKind::Operator, nullptr);
}

}  // namespace kes::testing
