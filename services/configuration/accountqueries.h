// What the configuration service asks of the account service: the current account, whether an account is
// registered, and whether it holds a right in a service group. The process has one set of answers, which
// the start-up of the account service (or a test) installs; until then no account is known and no right
// is held. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "services/accounts/accountobjects.h"

namespace Services::KCoS::KesConfigManagement {

class AccountQueries {
 public:
  virtual ~AccountQueries() = default;
  virtual KesActManagement::OKesAccount GetCurrentAccount() = 0;
  virtual bool AccountExists(KesActManagement::OKesAccount account) = 0;
  virtual bool HasRight(KesActManagement::OKesServiceGroup group, std::int32_t right,
                        KesActManagement::OKesAccount account) = 0;
};

// Null restores the answers of an absent account service.
void SetAccountQueries(std::shared_ptr<AccountQueries> queries);
std::shared_ptr<AccountQueries> GetAccountQueries();

}  // namespace Services::KCoS::KesConfigManagement
