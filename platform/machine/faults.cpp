#include "platform/machine/faults.h"

#include "platform/machine/facilities.h"
#include "platform/machine/machine.h"
#include "platform/text/utf.h"

namespace kes::machine {
namespace {

constexpr Column kFaultColumns[] = {
    {"facility", ColumnType::Text, false, true},           {"op", ColumnType::Text, false, true, "\"\""},
    {"key", ColumnType::Text, false, true, "\"\""},        {"code", ColumnType::Integer, false, false, "31"},
    {"remaining", ColumnType::Integer, false, false, "1"}, {"delayMs", ColumnType::Integer, false, false, "0"},
};

constexpr Table kFaultTables[] = {{"faults", kFaultColumns}};

constexpr Facility kFaultFacility{"faults", 1, kFaultTables};

}  // namespace

const Facility& faultFacility() { return kFaultFacility; }
[[maybe_unused]] const bool faultFacilityRegistered = machine::registerFacility(faultFacility);

DWORD matchFault(Transaction& tx, std::string_view facility, std::string_view op, std::u16string_view key, bool consume,
                 DWORD& code, DWORD& delayMs) {
  code = ERROR_SUCCESS;
  delayMs = 0;
  if (!tx.mayHoldFaults()) return ERROR_SUCCESS;
  Statement q = tx.prepare(
      "SELECT rowid, code, remaining, delayMs FROM faults WHERE facility = ?1 AND COALESCE(op, '') IN ('', ?2) "
      "AND (COALESCE(key, '') = '' OR key = ?3) AND remaining <> 0 ORDER BY rowid LIMIT 1");
  q.bindUtf8(1, facility).bindUtf8(2, op).bind(3, key);
  if (!q.next()) return q.error();
  const std::int64_t row = q.integer(0);
  const auto found = static_cast<DWORD>(q.integer(1));
  const std::int64_t remaining = q.integer(2);
  const auto delay = static_cast<DWORD>(q.integer(3));
  if (const DWORD err = q.run()) return err;
  if (consume && remaining > 0) {
    if (const DWORD err = tx.prepare("UPDATE faults SET remaining = remaining - 1 WHERE rowid = ?").bind(1, row).run())
      return err;
  }
  // Code 0 with a delay only slows the operation down; without one it stands for a general failure.
  code = found != ERROR_SUCCESS ? found : delay ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
  delayMs = delay;
  return ERROR_SUCCESS;
}

DWORD Faults::add(const Fault& fault) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  return machine_.store().transact(machine_, true, [&](Transaction& tx) {
    return tx.prepare("INSERT INTO faults(facility, op, key, code, remaining, delayMs) VALUES(?, ?, ?, ?, ?, ?)")
        .bind(1, fault.facility)
        .bind(2, fault.op)
        .bind(3, fault.key)
        .bind(4, static_cast<std::int64_t>(fault.code))
        .bind(5, static_cast<std::int64_t>(fault.remaining))
        .bind(6, static_cast<std::int64_t>(fault.delayMs))
        .run();
  });
}

DWORD Faults::clear() const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  return machine_.store().transact(machine_, true, [&](Transaction& tx) { return tx.exec("DELETE FROM faults"); });
}

DWORD Faults::list(std::vector<Fault>& out) const {
  out.clear();
  if (!machine_) return ERROR_INVALID_HANDLE;
  return machine_.store().transact(machine_, false, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare("SELECT facility, op, key, code, remaining, delayMs FROM faults ORDER BY rowid");
    while (q.next()) {
      Fault& f = out.emplace_back();
      f.facility = q.text(0);
      f.op = q.text(1);
      f.key = q.text(2);
      f.code = static_cast<DWORD>(q.integer(3));
      f.remaining = static_cast<LONG>(q.integer(4));
      f.delayMs = static_cast<DWORD>(q.integer(5));
    }
    return q.error();
  });
}

}  // namespace kes::machine
