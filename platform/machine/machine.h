// A machine root of the simulated network (hosts/<NAME>/) and the frame every simulated facility stands
// on: its machine.db store, facilities made and seeded on first use, the journal of changes, scripted
// faults, the id counter, its registry, and the network's other computers. Machine is a small copyable
// handle; all its operations are thread-safe and shared safely with the other processes of the computer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/facility.h"
#include "platform/machine/faults.h"
#include "platform/machine/journal.h"
#include "platform/machine/seed.h"
#include "platform/machine/store.h"
#include "platform/registry/registry.h"

namespace kes::machine {

class Journal;
class Faults;

// The tokens stand on a floor above the machine, so they hand in who may change a store when their code
// is linked in (accounts/token.cpp): until then every change is refused. The rule names the thread's
// token's SID text in `actor` either way (empty without a token).
using WriteAuthorizer = DWORD (*)(std::u16string& actor);
bool authorizeWritesWith(WriteAuthorizer authorizer);

class Machine {
 public:
  using Body = std::function<DWORD(Transaction&)>;

  Machine() = default;
  // This computer when name is empty (its root is made on first use); another computer must have its
  // machine root (ERROR_BAD_NETPATH otherwise). ERROR_INVALID_NAME for a name no computer can have;
  // ERROR_DATABASE_FAILURE when its machine.db is damaged, which is then left as it is. A new root whose
  // system folders cannot all be made (or that the thread's token may not reach) gives that error and is
  // left new: the next open makes them.
  static DWORD open(std::u16string_view name, Machine& out);
  // For a caller done with the computer for a long while (a run's node that has ended): the stores this
  // process keeps open for the computer's next use, its machine and registry stores, close now in the
  // caller's thread, unless a handle still holds them. The next open opens them again.
  static void letGo(std::u16string_view name);
  // The name of every machine root's computer, a renamed one's new name, in name order.
  static DWORD computers(std::vector<std::u16string>& out);

  explicit operator bool() const { return state_ != nullptr; }
  // The computer's name as its root folder spells it.
  const std::u16string& name() const;
  const std::filesystem::path& folder() const;
  // Only the Linux host's own root answers from live data.
  bool live() const;
  Store& store() const;
  Journal journal() const;
  Faults faults() const;
  DWORD registry(registry::Registry& out) const;

  // Makes the facility's tables and fills them on first use (base seed, seed/<name>.json, then on the
  // live root the host seeder), all in one transaction, once however many processes race. A stored
  // schema of another version is refused with ERROR_REVISION_MISMATCH (unless the facility upgrades
  // an older one); a bad seed file with ERROR_FILE_CORRUPT, explained in `error`, leaving nothing made.
  DWORD prepare(const Facility& facility, SeedError* error = nullptr) const;
  // The same for reading: a facility that would start without rows is recorded without its tables, which
  // its first write (or prepare) makes; until then it reads as empty.
  DWORD prepareToRead(const Facility& facility, SeedError* error = nullptr) const;

  // One operation of a facility, in one transaction of its own (or a savepoint of one running on this
  // thread). Either is refused with ERROR_ACCESS_DENIED when the thread's token may not reach the
  // computer (the rule handed in: fs::authorizeComputersWith). Scripted faults are asked first. A write is
  // committed only when the body returns ERROR_SUCCESS, and then with its journal entry, whose actor is the
  // thread's token unless the thread set one; it is refused with ERROR_ACCESS_DENIED when that token may
  // not change stores (the rule handed in: authorizeWritesWith).
  DWORD read(const Facility& facility, std::string_view op, std::u16string_view key, const Body& body) const;
  DWORD write(const Facility& facility, std::string_view op, std::u16string_view key, const std::vector<Arg>& args,
              const Body& body) const;

  // The next number of a per-root counter (1, 2, 3 ...), for process ids, record ids and the like.
  DWORD nextId(std::string_view counter, std::uint64_t& out) const;

 private:
  struct State;
  DWORD prepare(const Facility& facility, SeedError* error, bool tables) const;
  DWORD makeReady(const Facility& facility, SeedError* error, bool tables) const;
  DWORD consumeFault(const Facility& facility, std::string_view op, std::u16string_view key, bool& hit) const;
  std::shared_ptr<const State> state_;
};

// The journal of one machine root.
class Journal {
 public:
  explicit Journal(Machine machine) : machine_(std::move(machine)) {}
  // The entries after `afterSeq`, oldest first.
  DWORD entries(std::int64_t afterSeq, std::vector<JournalEntry>& out) const;
  // The last sequence number given (0 for an empty journal).
  DWORD lastSeq(std::int64_t& out) const;
  // One entry for a change made in a store of its own (the registry), as the thread's actor, or its
  // token when it set none.
  DWORD record(std::string_view facility, std::string_view op, const std::vector<Arg>& args, DWORD result) const;

 private:
  Machine machine_;
};

// The scripted faults of one machine root.
class Faults {
 public:
  explicit Faults(Machine machine) : machine_(std::move(machine)) {}
  DWORD add(const Fault& fault) const;
  DWORD clear() const;
  DWORD list(std::vector<Fault>& out) const;

 private:
  Machine machine_;
};

}  // namespace kes::machine
