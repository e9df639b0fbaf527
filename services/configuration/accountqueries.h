// What the configuration service asks of the account service: the current account, whether an account is
// registered and under which ID, and whether it belongs to a service group and holds a right there. By
// default the session's account service answers; a test may install answers of its own. Thread-safe.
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
  static constexpr std::int32_t kNoAdapter = -2;
  // The stored "ID" of the registered account the value names, -1 when none, kNoAdapter when the account
  // service found no free adapter to look; by default the value's own.
  virtual std::int32_t StoredAccountId(KesActManagement::OKesAccount account) {
    return AccountExists(account) ? account.GetInt32("ID") : -1;
  }
  // Whether the account belongs to the group and holds the right there.
  virtual bool HasRight(KesActManagement::OKesServiceGroup group, std::int32_t right,
                        KesActManagement::OKesAccount account) = 0;
};

// Null restores the session's account service.
void SetAccountQueries(std::shared_ptr<AccountQueries> queries);
std::shared_ptr<AccountQueries> GetAccountQueries();

}  // namespace Services::KCoS::KesConfigManagement
