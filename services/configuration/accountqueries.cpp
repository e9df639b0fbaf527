#include "services/configuration/accountqueries.h"

#include <mutex>

#include "services/accounts/accountservice.h"

namespace Services::KCoS::KesConfigManagement {

namespace {

// The process's account service; while there is none (no session record), nobody is registered and
// nobody holds a right.
class SessionAccountService : public AccountQueries {
 public:
  KesActManagement::OKesAccount GetCurrentAccount() override {
    KesActManagement::IKesActManagerImpl* service = KesActManagement::GetAccountService();
    return service ? service->GetCurrentAccount() : KesActManagement::OKesAccount();
  }
  bool AccountExists(KesActManagement::OKesAccount account) override {
    KesActManagement::IKesActManagerImpl* service = KesActManagement::GetAccountService();
    return service && service->AccountExists(account, nullptr);
  }
  // Without a free adapter the account service answers "registered" and leaves the ID as it was: that
  // says nothing of the account.
  std::int32_t StoredAccountId(KesActManagement::OKesAccount account) override {
    KesActManagement::IKesActManagerImpl* service = KesActManagement::GetAccountService();
    std::int32_t id = -1;
    if (!service || !service->AccountExists(account, &id)) return -1;
    return id == -1 ? kNoAdapter : id;
  }
  // The account service's own HasRight counts a role the group carries for whoever asks.
  bool HasRight(KesActManagement::OKesServiceGroup group, std::int32_t right,
                KesActManagement::OKesAccount account) override {
    KesActManagement::IKesActManagerImpl* service = KesActManagement::GetAccountService();
    return service && service->MemberHasRight(group, right, account);
  }
};

std::mutex lock;
std::shared_ptr<AccountQueries> installed;

}  // namespace

void SetAccountQueries(std::shared_ptr<AccountQueries> queries) {
  std::lock_guard<std::mutex> guard(lock);
  installed = std::move(queries);
}

std::shared_ptr<AccountQueries> GetAccountQueries() {
  std::lock_guard<std::mutex> guard(lock);
  if (!installed) return std::make_shared<SessionAccountService>();
  return installed;
}

}  // namespace Services::KCoS::KesConfigManagement
