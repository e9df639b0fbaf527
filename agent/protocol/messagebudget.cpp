#include "agent/protocol/messagebudget.h"

namespace kes::agent {

bool MessageBudget::Take(const std::u16string& account, std::size_t bytes, bool admin) {
  std::lock_guard hold(lock_);
  if (!Room(account, bytes, admin)) return false;
  taken_ += bytes;
  accounts_[account] += bytes;
  return true;
}

bool MessageBudget::Fits(const std::u16string& account, std::size_t bytes, bool admin) const {
  std::lock_guard hold(lock_);
  return Room(account, bytes, admin);
}

bool MessageBudget::Room(const std::u16string& account, std::size_t bytes, bool admin) const {
  const auto found = accounts_.find(account);
  const std::size_t held = found == accounts_.end() ? 0 : found->second;
  const std::size_t whole = admin ? total_ : total_ - reserved_;
  return taken_ <= whole && bytes <= whole - taken_ && bytes <= perAccount_ - held;
}

void MessageBudget::Give(const std::u16string& account, std::size_t bytes) {
  std::lock_guard hold(lock_);
  const auto found = accounts_.find(account);
  if (found == accounts_.end()) return;
  taken_ -= bytes;
  if ((found->second -= bytes) == 0) accounts_.erase(found);
}

std::size_t MessageBudget::Taken() const {
  std::lock_guard hold(lock_);
  return taken_;
}

std::size_t MessageBudget::Taken(const std::u16string& account) const {
  std::lock_guard hold(lock_);
  const auto found = accounts_.find(account);
  return found == accounts_.end() ? 0 : found->second;
}

}  // namespace kes::agent
