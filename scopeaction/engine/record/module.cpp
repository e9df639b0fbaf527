#include "scopeaction/engine/record/module.h"

#include <memory>

#include "scopeaction/model/centralclient.h"

void CScopewrightModule::SetModuleConsoleReceiver(ConsoleReceiver receiver) { SetConsoleReceiver(std::move(receiver)); }

void CScopewrightModule::SetCentralServerPointer(IKesCentral* central) {
  // A handle that never deletes: the host owns the client.
  SAO_SetCentralClient(central ? std::shared_ptr<IKesCentral>(central, [](IKesCentral*) {}) : nullptr);
}

void CScopewrightModule::SetGlobalIKCoS(Services::KCoS::IKCoS* record) { Services::KCoS::SetGlobalIKCoS(record); }

namespace KesCredentials {

bool IsCredentialsPresent(const KESCREDENTIALS& credentials) {
  if (credentials.iSmartCard) return !credentials.csSmartCardAccount.isEmpty();
  return !credentials.csUser.isEmpty() && !credentials.csDomain.isEmpty();
}

QString GetCredentialsHistoryAccount(const KESCREDENTIALS& credentials) {
  if (credentials.iSmartCard) return credentials.csSmartCardAccount;
  if (!credentials.csDomain.isEmpty()) return credentials.csDomain + u'\\' + credentials.csUser;
  return credentials.csUser;
}

QString GetCredentialsNodeAccount(const KESCREDENTIALS& credentials) {
  if (credentials.iSmartCard) return credentials.csUser + QStringLiteral(" (Smart Card)");
  if (!credentials.csDomain.isEmpty()) return credentials.csDomain + u'\\' + credentials.csUser;
  return credentials.csUser;
}

}  // namespace KesCredentials
