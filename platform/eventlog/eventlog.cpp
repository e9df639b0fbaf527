#include "platform/eventlog/eventlog.h"

#include "platform/machine/clock.h"
#include "platform/machine/facilities.h"
#include "platform/machine/opening.h"
#include "platform/text/utf.h"

namespace kes::eventlog {
namespace {

using machine::Arg;
using machine::Column;
using machine::ColumnType;
using machine::Facility;
using machine::Machine;
using machine::Statement;
using machine::Table;
using machine::Transaction;

constexpr Column kRecordColumns[] = {
    {"log", ColumnType::Text, true, true},
    {"recordNumber", ColumnType::Integer, true},
    {"timeGenerated", ColumnType::Time},
    {"source", ColumnType::Text, false, true, "\"\""},
    {"type", ColumnType::Integer, false, false, "4"},
    {"category", ColumnType::Integer, false, false, "0"},
    {"eventId", ColumnType::Integer, false, false, "0"},
    // The strings as an event record lays them out: UTF-16LE, each ended by a zero character.
    {"strings", ColumnType::Bytes, false, false, "\"\""},
};
constexpr Table kTables[] = {{"eventlog", kRecordColumns}};
constexpr Facility kFacility{"eventlog", 1, kTables};

constexpr std::size_t kMaxStrings = 256;
constexpr std::u16string_view kApplicationLog = u"Application";

bool knownType(WORD type) {
  return type == EVENTLOG_SUCCESS || type == EVENTLOG_ERROR_TYPE || type == EVENTLOG_WARNING_TYPE ||
         type == EVENTLOG_INFORMATION_TYPE || type == EVENTLOG_AUDIT_SUCCESS || type == EVENTLOG_AUDIT_FAILURE;
}

// A string ends at its first zero character, as the event's reader takes it: one inside would end it there
// and make what follows a string of its own.
std::vector<BYTE> packStrings(const std::vector<std::u16string>& strings) {
  std::vector<BYTE> out;
  for (const auto& whole : strings) {
    const std::u16string_view s = std::u16string_view(whole).substr(0, whole.find(u'\0'));
    for (char16_t c : s) {
      out.push_back(static_cast<BYTE>(c & 0xFF));
      out.push_back(static_cast<BYTE>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
  }
  return out;
}

// A stored block cut short still gives the strings it holds; an odd last byte is dropped.
std::vector<std::u16string> unpackStrings(const std::vector<BYTE>& bytes) {
  std::vector<std::u16string> out;
  std::u16string current;
  bool open = false;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (c == 0) {
      out.push_back(std::move(current));
      current.clear();
      open = false;
    } else {
      current.push_back(c);
      open = true;
    }
  }
  if (open) out.push_back(std::move(current));
  return out;
}

}  // namespace

const Facility& eventLogFacility() { return kFacility; }
[[maybe_unused]] const bool eventLogFacilityRegistered = machine::registerFacility(eventLogFacility);

DWORD EventSource::registerSource(std::u16string_view computer, std::u16string_view source, EventSource& out) {
  out = EventSource{};
  if (source.empty()) return ERROR_INVALID_PARAMETER;
  Machine machine;
  if (const DWORD err = Machine::open(computer, machine)) return err;
  out.machine_ = std::move(machine);
  out.source_ = source;
  return ERROR_SUCCESS;
}

DWORD EventSource::report(WORD type, WORD category, DWORD eventId, const std::vector<std::u16string>& strings,
                          DWORD* recordNumber) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  if (!knownType(type) || strings.size() > kMaxStrings) return ERROR_INVALID_PARAMETER;
  const std::vector<Arg> args{{u"source", source_},
                              {u"type", text::toUtf16(std::to_string(type))},
                              {u"eventId", text::toUtf16(std::to_string(eventId))}};
  return machine_.write(eventLogFacility(), "ReportEvent", source_, args, [&](Transaction& tx) -> DWORD {
    Statement last = tx.prepare("SELECT COALESCE(MAX(recordNumber), 0) FROM eventlog WHERE log = ?");
    last.bind(1, kApplicationLog);
    if (!last.next()) return last.error() ? last.error() : ERROR_INVALID_DATA;
    const std::int64_t number = last.integer(0) + 1;
    if (const DWORD err = last.run()) return err;
    Statement insert = tx.prepare(
        "INSERT INTO eventlog(log, recordNumber, timeGenerated, source, type, category, eventId, strings) "
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, kApplicationLog)
        .bind(2, number)
        .bind(3, static_cast<std::int64_t>(machine::fileTimeNow()))
        .bind(4, source_)
        .bind(5, type)
        .bind(6, category)
        .bind(7, eventId)
        .bindBlob(8, packStrings(strings));
    if (const DWORD err = insert.run()) return err;
    // The oldest records give way, across all logs of the root.
    Statement trim = tx.prepare(
        "DELETE FROM eventlog WHERE rowid <= (SELECT rowid FROM eventlog ORDER BY rowid DESC LIMIT 1 OFFSET ?)");
    trim.bind(1, static_cast<std::int64_t>(kMaxRecords));
    if (const DWORD err = trim.run()) return err;
    if (recordNumber) *recordNumber = static_cast<DWORD>(number);
    return ERROR_SUCCESS;
  });
}

DWORD EventLogReader::open(std::u16string_view computer, EventLogReader& out) { return machine::openHandle(computer, out); }

DWORD EventLogReader::records(std::u16string_view log, std::vector<EventRecord>& out) const {
  out.clear();
  if (!machine_) return ERROR_INVALID_HANDLE;
  return machine_.read(eventLogFacility(), "ReadEventLog", log, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare(
        "SELECT log, recordNumber, timeGenerated, source, type, category, eventId, strings FROM eventlog WHERE log = ? "
        "ORDER BY recordNumber");
    q.bind(1, log);
    while (q.next()) {
      EventRecord& r = out.emplace_back();
      r.log = q.text(0);
      r.recordNumber = static_cast<DWORD>(q.integer(1));
      r.timeGenerated = static_cast<ULONGLONG>(q.integer(2));
      r.source = q.text(3);
      r.type = static_cast<WORD>(q.integer(4));
      r.category = static_cast<WORD>(q.integer(5));
      r.eventId = static_cast<DWORD>(q.integer(6));
      r.strings = unpackStrings(q.blob(7));
    }
    return q.error();
  });
}

}  // namespace kes::eventlog
