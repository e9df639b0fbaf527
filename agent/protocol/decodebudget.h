// The memory that a peer's messages may make the agent hold at once, in all and per account: a message's
// bytes while they arrive, its decoding, and what its reader keeps of it. A holder takes its share
// before the memory is taken and gives it back once the memory is gone, so a few small blocks or long
// announced lengths cannot make the agent take more than the budget whatever they declare. The last
// part of the whole is kept for administrators, as the connection caps keep places for them.
// Thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace kes::agent {

// The agent's budget: room for a file upload's blocks on many connections at once.
inline constexpr std::size_t kDecodeBudget = 64u << 20;
inline constexpr std::size_t kDecodeBudgetPerAccount = 16u << 20;
// Of the whole, what plain users cannot take: a full share for an administrator whatever they hold.
inline constexpr std::size_t kDecodeBudgetReserved = kDecodeBudgetPerAccount;

class DecodeBudget {
 public:
  DecodeBudget(std::size_t total = kDecodeBudget, std::size_t perAccount = kDecodeBudgetPerAccount,
               std::size_t reserved = kDecodeBudgetReserved)
      : total_(total), perAccount_(perAccount), reserved_(std::min(reserved, total)) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // False, with nothing taken, when the bytes would pass the account's share or the whole (for a plain
  // user, the whole less the administrators' part).
  bool Take(const std::u16string& account, std::size_t bytes, bool admin = false);
  void Give(const std::u16string& account, std::size_t bytes);
  std::size_t Taken() const;
  std::size_t Taken(const std::u16string& account) const;

 private:
  const std::size_t total_, perAccount_, reserved_;
  mutable std::mutex lock_;
  std::size_t taken_ = 0;
  std::map<std::u16string, std::size_t> accounts_;
};

}  // namespace kes::agent
