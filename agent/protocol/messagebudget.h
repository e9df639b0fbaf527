// The memory that peers' messages may make a server (the agent, its helpers, the central server) hold
// at once, in all and per account: a message's bytes while they arrive, its decoding, the frame's copy
// of its text and the items made from it, and an answer while it is made and sent. A holder takes its
// share before the memory is taken and gives it back once the memory is gone, so a few small blocks,
// countless tiny items or long announced lengths cannot make the server take more than the budget
// whatever they declare. The last part of the whole is kept for administrators, as the connection caps
// keep places for them.
// Thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace kes::agent {

// The agent's budget: room for large requests and answers on a few connections at once.
inline constexpr std::size_t kMessageBudget = 64u << 20;
inline constexpr std::size_t kMessageBudgetPerAccount = 16u << 20;
// Of the whole, what plain users cannot take: a full share for an administrator whatever they hold.
inline constexpr std::size_t kMessageBudgetReserved = kMessageBudgetPerAccount;

// A message up to this size (a 64 KiB file chunk with its count and tag) is a connection's own small
// amount; a larger one is counted against the budget before its bytes are read.
inline constexpr std::uint32_t kUncountedMessage = (64u << 10) + 64;
// What a counted message of length bytes takes from the budget before its bytes are read: the bytes
// as they arrive, then what its reader makes of them (a frame's text and its items) in their place.
constexpr std::size_t MessageShare(std::size_t length) { return 2 * length; }
// The largest message a client who is not an administrator may send: his requests are small, and a file
// he uploads goes in chunks.
inline constexpr std::uint32_t kPlainUserMaxMessage = 4u << 20;

class MessageBudget {
 public:
  MessageBudget(std::size_t total = kMessageBudget, std::size_t perAccount = kMessageBudgetPerAccount,
               std::size_t reserved = kMessageBudgetReserved)
      : total_(total), perAccount_(perAccount), reserved_(std::min(reserved, total)) {}
  MessageBudget(const MessageBudget&) = delete;
  MessageBudget& operator=(const MessageBudget&) = delete;

  // False, with nothing taken, when the bytes would pass the account's share or the whole (for a plain
  // user, the whole less the administrators' part).
  bool Take(const std::u16string& account, std::size_t bytes, bool admin = false);
  // Whether Take would take the bytes now, taking nothing.
  bool Fits(const std::u16string& account, std::size_t bytes, bool admin = false) const;
  void Give(const std::u16string& account, std::size_t bytes);
  std::size_t Taken() const;
  std::size_t Taken(const std::u16string& account) const;

 private:
  bool Room(const std::u16string& account, std::size_t bytes, bool admin) const;  // lock_ held
  const std::size_t total_, perAccount_, reserved_;
  mutable std::mutex lock_;
  std::size_t taken_ = 0;
  std::map<std::u16string, std::size_t> accounts_;
};

}  // namespace kes::agent
