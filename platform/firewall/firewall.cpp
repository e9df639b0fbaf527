#include "platform/firewall/firewall.h"

#include "platform/machine/facilities.h"
#include "platform/machine/identity.h"
#include "platform/machine/opening.h"
#include "platform/services/services.h"
#include "platform/text/utf.h"

namespace kes::embedded {
extern const std::string_view firewallSeed;
}

namespace kes::firewall {
namespace {

using machine::Arg;
using machine::Column;
using machine::ColumnType;
using machine::Facility;
using machine::Machine;
using machine::Statement;
using machine::Table;
using machine::Transaction;

constexpr Column kProfileColumns[] = {
    {"type", ColumnType::Integer, true},
    {"enabled", ColumnType::Boolean, false, false, "true"},
    {"exceptionsNotAllowed", ColumnType::Boolean, false, false, "false"},
    {"inboundEcho", ColumnType::Boolean, false, false, "false"},
};
constexpr Column kStateColumns[] = {
    {"currentProfile", ColumnType::Integer, false, false, "0"},
};
constexpr Column kPortColumns[] = {
    {"profile", ColumnType::Integer, true},
    {"port", ColumnType::Integer, true},
    {"protocol", ColumnType::Integer, true},
    {"name", ColumnType::Text, false, false, "\"\""},
    {"enabled", ColumnType::Boolean, false, false, "true"},
};
constexpr Table kTables[] = {
    {"firewall_profile", kProfileColumns},
    {"firewall_state", kStateColumns},
    {"firewall_port", kPortColumns},
};
constexpr Facility kFacility{"firewall", 1, kTables};

bool validType(LONG type) {
  return type == NET_FW_PROFILE2_DOMAIN || type == NET_FW_PROFILE2_PRIVATE || type == NET_FW_PROFILE2_PUBLIC;
}
bool validPort(LONG port, LONG protocol) {
  return port >= 1 && port <= 65535 && (protocol == NET_FW_IP_PROTOCOL_TCP || protocol == NET_FW_IP_PROTOCOL_UDP);
}
std::u16string number(std::int64_t n) { return text::toUtf16(std::to_string(n)); }
HRESULT fromWin32(DWORD code) { return HRESULT_FROM_WIN32(code); }

}  // namespace

const Facility& firewallFacility() { return machine::seededFacility<kFacility, embedded::firewallSeed>(); }
[[maybe_unused]] const bool firewallFacilityRegistered = machine::registerFacility(firewallFacility);

DWORD Firewall::open(std::u16string_view computer, Firewall& out) { return machine::openHandle(computer, out); }

Firewall::Firewall(machine::Machine machine) : machine_(std::move(machine)) {
  if (!machine_) return;
  OSVERSIONINFOEXW version{};
  versionError_ = machine::ComputerIdentity(machine_).getVersionEx(version);
  service_ = version.dwMajorVersion >= 6 ? u"MpsSvc" : u"SharedAccess";
}

HRESULT Firewall::serviceRunning() const {
  if (!machine_) return E_HANDLE;
  if (versionError_) return fromWin32(versionError_);
  services::ServiceManager scm;
  services::Service service;
  SERVICE_STATUS_PROCESS status{};
  if (services::ServiceManager::open(machine_, SC_MANAGER_CONNECT, scm) ||
      scm.openService(service_, SERVICE_QUERY_STATUS, service) ||
      service.status(status) || status.dwCurrentState != SERVICE_RUNNING)
    return kFirewallServiceDown;
  return S_OK;
}

HRESULT Firewall::currentProfileType(LONG& out) const {
  out = NET_FW_PROFILE2_PRIVATE;
  if (const HRESULT hr = serviceRunning()) return hr;
  LONG seeded = 0;
  const DWORD err = machine_.read(firewallFacility(), "CurrentProfileTypes", {}, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare("SELECT currentProfile FROM firewall_state");
    if (q.next()) seeded = static_cast<LONG>(q.integer(0));
    return q.error();
  });
  if (err) return fromWin32(err);
  if (validType(seeded)) {
    out = seeded;
    return S_OK;
  }
  machine::ComputerIdentity identity(machine_);
  machine::IdentityRecord record;
  if (const DWORD readErr = identity.read(record)) return fromWin32(readErr);
  out = record.joinStatus == NetSetupDomainName ? NET_FW_PROFILE2_DOMAIN : NET_FW_PROFILE2_PRIVATE;
  return S_OK;
}

HRESULT Firewall::profile(LONG type, FirewallProfile& out, bool seenRunning) const {
  out = FirewallProfile{};
  if (!validType(type)) return E_INVALIDARG;
  if (!seenRunning)
    if (const HRESULT hr = serviceRunning()) return hr;
  return fromWin32(machine_.read(firewallFacility(), "Profile", number(type), [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare("SELECT enabled, exceptionsNotAllowed, inboundEcho FROM firewall_profile WHERE type = ?");
    q.bind(1, type);
    out.type = type;
    if (!q.next()) return q.error();  // a profile a seed left out has the defaults
    out.enabled = q.integer(0) != 0;
    out.exceptionsNotAllowed = q.integer(1) != 0;
    out.inboundEcho = q.integer(2) != 0;
    return q.run();
  }));
}

HRESULT Firewall::setFlag(std::string_view op, std::string_view column, LONG type, bool value) const {
  if (!validType(type)) return E_INVALIDARG;
  if (const HRESULT hr = serviceRunning()) return hr;
  const std::vector<Arg> args{{u"profile", number(type)}, {u"value", value ? u"1" : u"0"}};
  return fromWin32(machine_.write(firewallFacility(), op, number(type), args, [&](Transaction& tx) -> DWORD {
    if (const DWORD err = tx.prepare("INSERT OR IGNORE INTO firewall_profile(type, enabled, exceptionsNotAllowed, "
                                     "inboundEcho) VALUES(?, 1, 0, 0)")
                              .bind(1, type)
                              .run())
      return err;
    return tx.prepare("UPDATE firewall_profile SET " + std::string(column) + " = ? WHERE type = ?")
        .bind(1, value ? 1 : 0)
        .bind(2, type)
        .run();
  }));
}

HRESULT Firewall::setEnabled(LONG type, bool enabled) const { return setFlag("FirewallEnabled", "enabled", type, enabled); }
HRESULT Firewall::setExceptionsNotAllowed(LONG type, bool notAllowed) const {
  return setFlag("ExceptionsNotAllowed", "exceptionsNotAllowed", type, notAllowed);
}
HRESULT Firewall::setInboundEcho(LONG type, bool allow) const { return setFlag("AllowInboundEcho", "inboundEcho", type, allow); }

HRESULT Firewall::ports(LONG type, std::vector<OpenPort>& out) const {
  out.clear();
  if (!validType(type)) return E_INVALIDARG;
  if (const HRESULT hr = serviceRunning()) return hr;
  return fromWin32(machine_.read(firewallFacility(), "GloballyOpenPorts", number(type), [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare("SELECT port, protocol, name, enabled FROM firewall_port WHERE profile = ? ORDER BY port, protocol");
    q.bind(1, type);
    while (q.next())
      out.push_back({static_cast<LONG>(q.integer(0)), static_cast<LONG>(q.integer(1)), q.text(2), q.integer(3) != 0});
    return q.error();
  }));
}

HRESULT Firewall::port(LONG type, LONG port, LONG protocol, OpenPort& out) const {
  out = OpenPort{};
  if (!validType(type) || !validPort(port, protocol)) return E_INVALIDARG;
  if (const HRESULT hr = serviceRunning()) return hr;
  return fromWin32(machine_.read(firewallFacility(), "Item", number(port), [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare("SELECT name, enabled FROM firewall_port WHERE profile = ? AND port = ? AND protocol = ?");
    q.bind(1, type).bind(2, port).bind(3, protocol);
    if (!q.next()) return q.error() ? q.error() : ERROR_FILE_NOT_FOUND;
    out = OpenPort{port, protocol, q.text(0), q.integer(1) != 0};
    return q.run();
  }));
}

HRESULT Firewall::addPort(LONG type, const OpenPort& port) const {
  if (!validType(type) || !validPort(port.port, port.protocol)) return E_INVALIDARG;
  if (const HRESULT hr = serviceRunning()) return hr;
  const std::vector<Arg> args{{u"profile", number(type)},
                              {u"port", number(port.port)},
                              {u"protocol", number(port.protocol)},
                              {u"name", port.name},
                              {u"enabled", port.enabled ? u"1" : u"0"}};
  return fromWin32(machine_.write(firewallFacility(), "Add", number(port.port), args, [&](Transaction& tx) {
    return tx.prepare("INSERT OR REPLACE INTO firewall_port(profile, port, protocol, name, enabled) VALUES(?, ?, ?, ?, ?)")
        .bind(1, type)
        .bind(2, port.port)
        .bind(3, port.protocol)
        .bind(4, port.name)
        .bind(5, port.enabled ? 1 : 0)
        .run();
  }));
}

HRESULT Firewall::removePort(LONG type, LONG port, LONG protocol) const {
  if (!validType(type) || !validPort(port, protocol)) return E_INVALIDARG;
  if (const HRESULT hr = serviceRunning()) return hr;
  const std::vector<Arg> args{{u"profile", number(type)}, {u"port", number(port)}, {u"protocol", number(protocol)}};
  return fromWin32(machine_.write(firewallFacility(), "Remove", number(port), args, [&](Transaction& tx) -> DWORD {
    Statement del = tx.prepare("DELETE FROM firewall_port WHERE profile = ? AND port = ? AND protocol = ?");
    del.bind(1, type).bind(2, port).bind(3, protocol);
    if (const DWORD err = del.run()) return err;
    return tx.changes() ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  }));
}

}  // namespace kes::firewall
