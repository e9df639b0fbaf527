#include "platform/printers/printers.h"

#include <algorithm>

#include "platform/machine/facilities.h"
#include "platform/machine/opening.h"
#include "platform/netapi/shares.h"
#include "platform/registry/helpers.h"
#include "platform/services/services.h"
#include "platform/text/utf.h"

namespace kes::embedded {
extern const std::string_view printersSeed;
}

namespace kes::printers {
namespace {

using machine::Column;
using machine::ColumnType;
using machine::Facility;
using machine::Machine;
using machine::Statement;
using machine::Table;
using machine::Transaction;
using registry::Hive;
using registry::Key;

constexpr Column kPrinterColumns[] = {
    {"name", ColumnType::Text, true, true},
    {"comment", ColumnType::Text, false, false, "\"\""},
    {"location", ColumnType::Text, false, false, "\"\""},
    {"model", ColumnType::Text, false, false, "\"\""},
    {"manufacturer", ColumnType::Text, false, false, "\"\""},
    {"status", ColumnType::Integer, false, false, "0"},
    {"jobs", ColumnType::Integer, false, false, "0"},
    {"startTime", ColumnType::Integer, false, false, "0"},
    {"untilTime", ColumnType::Integer, false, false, "0"},
    {"offline", ColumnType::Boolean, false, false, "false"},
    {"paused", ColumnType::Boolean, false, false, "false"},
    {"fax", ColumnType::Boolean, false, false, "false"},
};
constexpr Table kTables[] = {
    {"printer", kPrinterColumns, true},
};
constexpr Facility kFacility{"printers", 1, kTables};

constexpr std::u16string_view kDeviceValue = u"Device";
constexpr std::u16string_view kDeviceSuffix = u",winspool,Ne00:";

DWORD serviceRunning(std::u16string_view computer, std::u16string_view name) {
  services::ServiceManager scm;
  services::Service service;
  SERVICE_STATUS_PROCESS status{};
  if (services::ServiceManager::open(computer, SC_MANAGER_CONNECT, scm) ||
      scm.openService(name, SERVICE_QUERY_STATUS, service) || service.status(status) ||
      status.dwCurrentState != SERVICE_RUNNING)
    return RPC_S_SERVER_UNAVAILABLE;
  return ERROR_SUCCESS;
}

std::u16string connectionKeyName(std::u16string_view server, std::u16string_view share) {
  return u",," + std::u16string(server) + u"," + std::u16string(share);
}

// ",,SERVER,Share" back to its server and share.
bool splitConnectionKeyName(std::u16string_view name, std::u16string& server, std::u16string& share) {
  if (!name.starts_with(u",,")) return false;
  name.remove_prefix(2);
  const std::size_t comma = name.find(u',');
  if (comma == std::u16string_view::npos || comma == 0 || comma + 1 == name.size()) return false;
  server = name.substr(0, comma);
  share = name.substr(comma + 1);
  return true;
}

std::u16string printerPath(std::u16string_view server, std::u16string_view share) {
  return u"\\\\" + std::u16string(server) + u"\\" + std::u16string(share);
}

Printer readPrinter(Statement& q, std::u16string_view server) {
  Printer p;
  p.name = q.text(0);
  p.comment = q.text(1);
  p.location = q.text(2);
  p.model = q.text(3);
  p.manufacturer = q.text(4);
  p.status = static_cast<DWORD>(q.integer(5));
  p.jobs = static_cast<DWORD>(q.integer(6));
  p.startTime = static_cast<DWORD>(q.integer(7));
  p.untilTime = static_cast<DWORD>(q.integer(8));
  p.offline = q.integer(9) != 0;
  p.paused = q.integer(10) != 0;
  p.fax = q.integer(11) != 0;
  p.server = server;
  p.local = true;
  return p;
}

constexpr std::string_view kPrinterSelect =
    "SELECT name, comment, location, model, manufacturer, status, jobs, startTime, untilTime, offline, paused, fax "
    "FROM printer";

// The print shares of a computer: each printer's share name.
DWORD printShares(const Machine& machine, std::vector<std::pair<std::u16string, std::u16string>>& out) {
  out.clear();
  std::vector<SHARE_INFO_2> shares;
  if (const DWORD err = netapi::ShareServer(machine).list(shares)) return err;
  for (const SHARE_INFO_2& s : shares)
    if ((s.shi2_type & STYPE_MASK) == STYPE_PRINTQ) out.emplace_back(s.shi2_path, s.shi2_netname);
  return ERROR_SUCCESS;
}

void applyShares(Printer& p, const std::vector<std::pair<std::u16string, std::u16string>>& shares) {
  for (const auto& [printer, share] : shares)
    if (text::equalsNoCase(printer, p.name)) {
      p.shared = true;
      p.shareName = share;
      return;
    }
}

DWORD userHive(const Machine& machine, const accounts::Sid& user, REGSAM access, Key& out) {
  if (!user) return ERROR_INVALID_PARAMETER;
  registry::Registry reg;
  if (const DWORD err = machine.registry(reg)) return err;
  return reg.openKey(Hive::Users, user.text(), access, out);
}

// The user's default printer's name, empty when there is none.
std::u16string readDefault(const Key& hive) {
  Key windows;
  if (hive.openKey(kUserWindowsKey, KEY_READ, windows)) return {};
  const std::u16string device = windows.readString(kDeviceValue);
  return device.substr(0, device.find(u','));
}

// The connections below a key, in name order.
DWORD readConnections(const Key& parent, std::u16string_view subKey, std::vector<std::pair<std::u16string, std::u16string>>& out) {
  out.clear();
  Key key;
  const DWORD err = parent.openKey(subKey, KEY_READ, key);
  if (err == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (err) return err;
  std::vector<std::u16string> names;
  if (const DWORD listErr = registry::RegEnumSubKeyNames(key, names)) return listErr;
  for (const auto& name : names) {
    std::u16string server, share;
    if (splitConnectionKeyName(name, server, share)) out.emplace_back(std::move(server), std::move(share));
  }
  return ERROR_SUCCESS;
}

// A connection as its server's queue describes it.
Printer describeConnection(std::u16string_view server, std::u16string_view share) {
  Printer p;
  p.name = printerPath(server, share);
  p.server = server;
  p.shareName = share;
  p.shared = true;
  Printers remote;
  SHARE_INFO_2 info;
  Printer queue;
  if (Printers::open(server, remote) || netapi::ShareServer(remote.machine()).get(share, info) ||
      (info.shi2_type & STYPE_MASK) != STYPE_PRINTQ || remote.printer(info.shi2_path, queue)) {
    p.offline = true;
    p.status = PRINTER_STATUS_SERVER_UNKNOWN;
    return p;
  }
  p.comment = queue.comment;
  p.location = queue.location;
  p.model = queue.model;
  p.manufacturer = queue.manufacturer;
  p.status = queue.status;
  p.jobs = queue.jobs;
  p.startTime = queue.startTime;
  p.untilTime = queue.untilTime;
  p.offline = queue.offline;
  p.paused = queue.paused;
  p.fax = queue.fax;
  return p;
}

}  // namespace

const Facility& printersFacility() { return machine::seededFacility<kFacility, embedded::printersSeed>(); }
[[maybe_unused]] const bool printersFacilityRegistered = machine::registerFacility(printersFacility);

bool splitPrinterPath(std::u16string_view path, std::u16string& server, std::u16string& share) {
  server.clear();
  share.clear();
  if (!path.starts_with(u"\\\\")) return false;
  path.remove_prefix(2);
  const std::size_t slash = path.find(u'\\');
  if (slash == std::u16string_view::npos || slash == 0 || slash + 1 == path.size()) return false;
  const std::u16string_view host = path.substr(0, slash), name = path.substr(slash + 1);
  if (name.find(u'\\') != std::u16string_view::npos || host.find(u',') != std::u16string_view::npos ||
      name.find(u',') != std::u16string_view::npos)
    return false;
  server = host;
  share = name;
  return true;
}

DWORD Printers::open(std::u16string_view computer, Printers& out) { return machine::openHandle(computer, out); }

DWORD Printers::spoolerRunning() const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  return serviceRunning(machine_.name(), u"Spooler");
}

DWORD Printers::printers(const accounts::Sid& user, std::vector<Printer>& out) const {
  out.clear();
  if (const DWORD err = spoolerRunning()) return err;
  std::u16string defaultName;
  if (user) {
    Key hive;
    if (userHive(machine_, user, KEY_READ, hive) == ERROR_SUCCESS) defaultName = readDefault(hive);
  }
  std::vector<std::pair<std::u16string, std::u16string>> shares;
  if (const DWORD err = printShares(machine_, shares)) return err;
  return machine_.read(printersFacility(), "EnumPrinters", {}, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare(std::string(kPrinterSelect) + " ORDER BY name");
    while (q.next()) {
      Printer& p = out.emplace_back(readPrinter(q, machine_.name()));
      applyShares(p, shares);
      p.isDefault = !defaultName.empty() && text::equalsNoCase(defaultName, p.name);
    }
    return q.error();
  });
}

DWORD Printers::printer(std::u16string_view name, Printer& out) const {
  out = Printer{};
  if (const DWORD err = spoolerRunning()) return err;
  std::vector<std::pair<std::u16string, std::u16string>> shares;
  if (const DWORD err = printShares(machine_, shares)) return err;
  return machine_.read(printersFacility(), "GetPrinter", name, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare(std::string(kPrinterSelect) + " WHERE name = ?");
    q.bind(1, name);
    if (!q.next()) return q.error() ? q.error() : ERROR_INVALID_PRINTER_NAME;
    out = readPrinter(q, machine_.name());
    applyShares(out, shares);
    return q.run();
  });
}

DWORD Printers::share(std::u16string_view name, std::u16string_view shareName) const {
  Printer p;
  if (const DWORD err = printer(name, p)) return err;
  const netapi::ShareServer server(machine_);
  if (p.shared) {
    if (text::equalsNoCase(p.shareName, shareName)) return ERROR_SUCCESS;
    if (const DWORD err = server.remove(p.shareName)) return err;
  }
  SHARE_INFO_2 share;
  share.shi2_netname = shareName;
  share.shi2_type = STYPE_PRINTQ;
  share.shi2_remark = p.comment;
  share.shi2_max_uses = SHI_USES_UNLIMITED;
  share.shi2_path = p.name;
  return server.add(share);
}

DWORD Printers::unshare(std::u16string_view name) const {
  Printer p;
  if (const DWORD err = printer(name, p)) return err;
  if (!p.shared) return ERROR_SUCCESS;
  return netapi::ShareServer(machine_).remove(p.shareName);
}

DWORD Printers::remove(std::u16string_view name) const {
  Printer p;
  if (const DWORD err = printer(name, p)) return err;
  if (const DWORD err = machine_.write(printersFacility(), "DeletePrinter", p.name, {{u"name", p.name}},
                                       [&](Transaction& tx) {
                                         return tx.prepare("DELETE FROM printer WHERE name = ?").bind(1, p.name).run();
                                       }))
    return err;
  // Its share goes with it; one somebody removed meanwhile is no error.
  const DWORD err = p.shared ? netapi::ShareServer(machine_).remove(p.shareName) : ERROR_SUCCESS;
  return err == NERR_NetNameNotFound ? ERROR_SUCCESS : err;
}

DWORD Printers::connections(const accounts::Sid& user, std::vector<Printer>& out) const {
  out.clear();
  if (const DWORD err = spoolerRunning()) return err;
  Key hive;
  if (const DWORD err = userHive(machine_, user, KEY_READ, hive)) return err;
  const std::u16string defaultName = readDefault(hive);
  std::vector<std::pair<std::u16string, std::u16string>> own, shared;
  if (const DWORD err = readConnections(hive, kUserConnectionsKey, own)) return err;
  registry::Registry reg;
  Key machineKey;
  if (const DWORD err = machine_.registry(reg)) return err;
  if (const DWORD err = reg.openKey(Hive::LocalMachine, {}, KEY_READ, machineKey)) return err;
  if (const DWORD err = readConnections(machineKey, kMachineConnectionsKey, shared)) return err;
  for (const auto& [server, share] : own) {
    Printer& p = out.emplace_back(describeConnection(server, share));
    p.owner = user.text();
  }
  for (const auto& [server, share] : shared) out.emplace_back(describeConnection(server, share)).perMachine = true;
  for (Printer& p : out) p.isDefault = !defaultName.empty() && text::equalsNoCase(defaultName, p.name);
  return ERROR_SUCCESS;
}

DWORD Printers::connect(const accounts::Sid& user, std::u16string_view path, bool allUsers) const {
  if (const DWORD err = spoolerRunning()) return err;
  std::u16string serverName, shareName;
  if (!splitPrinterPath(path, serverName, shareName)) return ERROR_INVALID_PRINTER_NAME;
  Machine server;
  if (Machine::open(serverName, server)) return ERROR_INVALID_PRINTER_NAME;
  if (const DWORD err = serviceRunning(server.name(), u"Spooler")) return err;
  SHARE_INFO_2 info;
  if (netapi::ShareServer(server).get(shareName, info) || (info.shi2_type & STYPE_MASK) != STYPE_PRINTQ)
    return ERROR_INVALID_PRINTER_NAME;
  const std::u16string keyName = connectionKeyName(server.name(), info.shi2_netname);
  Key parent;
  if (allUsers) {
    registry::Registry reg;
    if (const DWORD err = machine_.registry(reg)) return err;
    if (const DWORD err = reg.createKey(Hive::LocalMachine, kMachineConnectionsKey, KEY_WRITE, parent)) return err;
  } else {
    Key hive;
    if (const DWORD err = userHive(machine_, user, KEY_READ | KEY_WRITE, hive)) return err;
    if (const DWORD err = hive.createKey(kUserConnectionsKey, KEY_WRITE, parent)) return err;
  }
  Key connection;
  if (const DWORD err = parent.createKey(keyName, KEY_WRITE, connection)) return err;
  if (const DWORD err = connection.setString(u"Server", u"\\\\" + server.name())) return err;
  return connection.setString(u"Provider", u"win32spl.dll");
}

DWORD Printers::disconnect(const accounts::Sid& user, std::u16string_view path, bool allUsers) const {
  if (const DWORD err = spoolerRunning()) return err;
  std::u16string serverName, shareName;
  if (!splitPrinterPath(path, serverName, shareName)) return ERROR_INVALID_PRINTER_NAME;
  Key hive, parent;
  if (user || !allUsers)
    if (const DWORD err = userHive(machine_, user, KEY_READ | KEY_WRITE, hive)) return err;
  if (allUsers) {
    registry::Registry reg;
    if (const DWORD err = machine_.registry(reg)) return err;
    const DWORD err = reg.openKey(Hive::LocalMachine, kMachineConnectionsKey, KEY_READ | KEY_WRITE, parent);
    if (err) return err == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_PRINTER_NAME : err;
  } else {
    const DWORD err = hive.openKey(kUserConnectionsKey, KEY_READ | KEY_WRITE, parent);
    if (err) return err == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_PRINTER_NAME : err;
  }
  const DWORD err = parent.deleteTree(connectionKeyName(serverName, shareName));
  if (err) return err == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_PRINTER_NAME : err;
  if (hive && text::equalsNoCase(readDefault(hive), printerPath(serverName, shareName))) {
    Key windows;
    if (hive.openKey(kUserWindowsKey, KEY_WRITE, windows) == ERROR_SUCCESS) return windows.deleteValue(kDeviceValue);
  }
  return ERROR_SUCCESS;
}

DWORD Printers::setDefault(const accounts::Sid& user, std::u16string_view name) const {
  Key hive;
  if (const DWORD err = spoolerRunning()) return err;
  if (const DWORD err = userHive(machine_, user, KEY_READ | KEY_WRITE, hive)) return err;
  std::u16string chosen;
  Printer local;
  const DWORD localErr = printer(name, local);
  if (localErr == ERROR_SUCCESS) {
    chosen = local.name;
  } else if (localErr != ERROR_INVALID_PRINTER_NAME) {
    return localErr;
  } else {
    std::vector<Printer> connected;
    if (const DWORD err = connections(user, connected)) return err;
    const auto found = std::find_if(connected.begin(), connected.end(),
                                    [&](const Printer& p) { return text::equalsNoCase(p.name, name); });
    if (found == connected.end()) return ERROR_INVALID_PRINTER_NAME;
    chosen = found->name;
  }
  Key windows;
  if (const DWORD err = hive.createKey(kUserWindowsKey, KEY_WRITE, windows)) return err;
  return windows.setString(kDeviceValue, chosen + std::u16string(kDeviceSuffix));
}

DWORD Printers::defaultPrinter(const accounts::Sid& user, std::u16string& out) const {
  out.clear();
  if (const DWORD err = spoolerRunning()) return err;
  Key hive;
  if (const DWORD err = userHive(machine_, user, KEY_READ, hive)) return err;
  out = readDefault(hive);
  return out.empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

DWORD runPrintUi(const machine::Machine& machine, const std::vector<std::u16string>& args, DWORD& exitCode) {
  exitCode = ERROR_INVALID_PARAMETER;
  bool perMachine = false;
  std::u16string name;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::u16string arg = text::toLower(args[i]);
    if (arg == u"/ga") {
      perMachine = true;
    } else if (arg == u"/n" && i + 1 < args.size()) {
      name = args[++i];
    } else if (arg.starts_with(u"/n")) {
      name = args[i].substr(2);
    } else if (arg != u"/q") {
      return ERROR_NOT_SUPPORTED;
    }
  }
  if (!perMachine) return ERROR_NOT_SUPPORTED;
  exitCode = Printers(machine).connect(accounts::Sid(), name, true);
  return ERROR_SUCCESS;
}

}  // namespace kes::printers
