#include "services/configuration/accountqueries.h"

#include <mutex>

namespace Services::KCoS::KesConfigManagement {

namespace {

// The answers while no account service is installed: nobody is registered, nobody holds a right.
class NoAccountService : public AccountQueries {
 public:
  KesActManagement::OKesAccount GetCurrentAccount() override { return {}; }
  bool AccountExists(KesActManagement::OKesAccount) override { return false; }
  bool HasRight(KesActManagement::OKesServiceGroup, std::int32_t, KesActManagement::OKesAccount) override {
    return false;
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
  if (!installed) return std::make_shared<NoAccountService>();
  return installed;
}

}  // namespace Services::KCoS::KesConfigManagement
