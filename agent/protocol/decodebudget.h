// The memory that decoding received compressed blocks may hold at once, in all and per account: a block
// takes its share before it is decoded and gives it back once its reader is done with the decoded
// message, so a few small blocks cannot make the agent take more than the budget whatever they declare.
// Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace kes::agent {

// The agent's budget: room for a file upload's blocks on many connections at once.
inline constexpr std::size_t kDecodeBudget = 64u << 20;
inline constexpr std::size_t kDecodeBudgetPerAccount = 16u << 20;

class DecodeBudget {
 public:
  DecodeBudget(std::size_t total = kDecodeBudget, std::size_t perAccount = kDecodeBudgetPerAccount)
      : total_(total), perAccount_(perAccount) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // False, with nothing taken, when the bytes would pass the account's share or the whole.
  bool Take(const std::u16string& account, std::size_t bytes);
  void Give(const std::u16string& account, std::size_t bytes);
  std::size_t Taken() const;

 private:
  const std::size_t total_, perAccount_;
  mutable std::mutex lock_;
  std::size_t taken_ = 0;
  std::map<std::u16string, std::size_t> accounts_;
};

}  // namespace kes::agent
