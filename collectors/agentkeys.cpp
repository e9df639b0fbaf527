#include "collectors/agentkeys.h"

#include <map>
#include <memory>

#include "collectors/errortext.h"
#include "core/product.h"
#include "core/trace.h"
#include "platform/eventlog/eventlog.h"
#include "platform/machine/facility.h"
#include "platform/registry/helpers.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"
#include "platform/win32/messages.h"

namespace kes::collectors {

std::u16string AgentKeyPath(std::u16string_view area) {
  const std::u16string sub(area);
  return text::formatW(u"Software\\%s\\%s\\%s", product::kCompanyName, product::kProductKeyName, sub.c_str());
}

std::unique_lock<std::mutex> LockAgentValue(const machine::Machine& computer, std::u16string_view value) {
  static std::mutex* guard = new std::mutex;
  static auto* locks = new std::map<std::u16string, std::unique_ptr<std::mutex>>;
  std::mutex* lock = nullptr;
  {
    std::lock_guard hold(*guard);
    std::unique_ptr<std::mutex>& entry = (*locks)[text::toUtf16(computer.folder().string()) + u"|" + text::toLower(value)];
    if (!entry) entry = std::make_unique<std::mutex>();
    lock = entry.get();
  }
  return std::unique_lock<std::mutex>(*lock);
}

DWORD ReadAgentList(const machine::Machine& computer, std::u16string_view area, std::u16string_view value,
                    std::vector<std::u16string>& out, bool create) {
  out.clear();
  registry::Registry registry;
  registry::Key key;
  if (const DWORD rc = computer.registry(registry)) return rc;
  const std::u16string path = AgentKeyPath(area);
  const DWORD rc = create ? registry.createKey(registry::Hive::LocalMachine, path,
                                               KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, key)
                          : registry.openKey(registry::Hive::LocalMachine, path, KEY_READ, key);
  if (rc) return rc;
  return registry::RegReadStringList(key, value, out);
}

namespace {

// The agent's own registry values as scripted faults name them ("agentkeys", op "write", key the value).
const machine::Facility& AgentKeysFacility() {
  static const machine::Facility facility{.name = "agentkeys", .tables = {}};
  return facility;
}

}  // namespace

DWORD WriteAgentList(const machine::Machine& computer, std::u16string_view area, std::u16string_view value,
                     const std::vector<std::u16string>& items) {
  if (const DWORD rc = computer.read(AgentKeysFacility(), "write", value, [](machine::Transaction&) { return 0u; }))
    return rc;
  registry::Registry registry;
  registry::Key key;
  if (const DWORD rc = computer.registry(registry)) return rc;
  if (const DWORD rc = registry.createKey(registry::Hive::LocalMachine, AgentKeyPath(area),
                                          KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, key))
    return rc;
  return registry::RegWriteStringList(key, value, items);
}

DWORD ReportEventLogEntry(const machine::Machine& computer, std::u16string_view source, WORD type, DWORD eventId,
                          WORD category, const std::vector<std::u16string>& strings) {
  eventlog::EventSource handle;
  DWORD rc = eventlog::EventSource::registerSource(computer.name(), source, handle);
  if (rc == ERROR_SUCCESS) rc = handle.report(type, category, eventId, strings);
  if (rc != ERROR_SUCCESS) {
    const std::u16string name(source);
    TraceLog(u"Failed to register an event for the application %s.\nError %s.", name.c_str(),
             FormatErrorText(rc).c_str());
  }
  return rc;
}

DWORD ReportAgentEvent(const machine::Machine& computer, WORD type, WORD category, DWORD eventId,
                       const std::vector<std::u16string>& strings) {
  return ReportEventLogEntry(computer, product::kProductName, type, eventId, category, strings);
}

DWORD ReportAgentWarningEvent(const machine::Machine& computer, std::u16string_view text) {
  return ReportAgentEvent(computer, eventlog::EVENTLOG_WARNING_TYPE, 2, 6500, {std::u16string(text)});
}

}  // namespace kes::collectors
