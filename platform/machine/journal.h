// What the journal of a machine root keeps: one entry (seq, time, facility, op, args, result, actor) per
// change of its stores, written in the change's own transaction (Machine::write). The actor is a
// per-thread text (the acting account's SID once tokens exist). Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/types.h"

namespace kes::machine {

// One argument of a journalled operation. Values of arguments named like a password are never stored.
struct Arg {
  std::u16string_view name;
  std::u16string value;
};

struct JournalEntry {
  std::int64_t seq = 0;
  ULONGLONG time = 0;  // FILETIME, from the machines' clock
  std::u16string facility;
  std::u16string op;
  std::u16string args;  // a JSON object of the arguments, in their order
  DWORD result = ERROR_SUCCESS;
  std::u16string actor;
};

// The JSON object text of arguments as the journal keeps it, password-like values masked.
std::u16string journalArgs(const std::vector<Arg>& args);
// Whether an argument's name marks a secret ("password", "Pwd", "credp", ...).
bool isSecretName(std::u16string_view name);

// The acting account of this thread's journal entries; empty until set.
const std::u16string& actor();
void setActor(std::u16string actor);

// Sets this thread's actor for its lifetime.
class ScopedActor {
 public:
  explicit ScopedActor(std::u16string actor);
  ~ScopedActor();
  ScopedActor(const ScopedActor&) = delete;
  ScopedActor& operator=(const ScopedActor&) = delete;

 private:
  std::u16string previous_;
};

// While one is alive on a thread, the changes that thread makes write no journal entries of their own:
// the operation holding it journals itself once when it is done (a computer object's action, made of
// several store changes). Nests.
class ScopedJournalFold {
 public:
  ScopedJournalFold();
  ~ScopedJournalFold();
  ScopedJournalFold(const ScopedJournalFold&) = delete;
  ScopedJournalFold& operator=(const ScopedJournalFold&) = delete;
};
bool journalFolded();

}  // namespace kes::machine
