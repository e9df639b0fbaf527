#include "platform/devices/devices.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "platform/live/host.h"
#include "platform/machine/facilities.h"
#include "platform/machine/opening.h"
#include "platform/registry/registry.h"
#include "platform/text/utf.h"
#include "platform/win32/time.h"

namespace kes::embedded {
extern const std::string_view devicesSeed;
}

namespace kes::devices {
namespace {

using machine::Arg;
using machine::Column;
using machine::ColumnType;
using machine::Statement;
using machine::Table;
using machine::Transaction;
using registry::Hive;
using registry::Key;
using registry::Registry;

// hardwareIds: the ids separated by ";".
constexpr Column kDeviceColumns[] = {
    {"instanceId", ColumnType::Text, true},
    {"parent", ColumnType::Text},
    {"classGuid", ColumnType::Text, false, true},
    {"description", ColumnType::Text, false, false, "\"\""},
    {"friendlyName", ColumnType::Text, false, false, "\"\""},
    {"manufacturer", ColumnType::Text, false, false, "\"\""},
    {"service", ColumnType::Text, false, false, "\"\""},
    {"hardwareIds", ColumnType::Text, false, false, "\"\""},
    {"driver", ColumnType::Text, false, false, "\"\""},
    {"driverDate", ColumnType::Time},
    {"driverVersion", ColumnType::Text, false, false, "\"\""},
    {"driverProvider", ColumnType::Text, false, false, "\"\""},
    {"bus", ColumnType::Text, false, false, "\"\""},
    {"wmiId", ColumnType::Text},
    {"inWmi", ColumnType::Boolean, false, false, "true"},
    {"present", ColumnType::Boolean, false, false, "true"},
    {"enabled", ColumnType::Boolean, false, false, "true"},
    {"problem", ColumnType::Integer, false, false, "0"},
    // DN_DRIVER_LOADED | DN_STARTED | DN_DISABLEABLE | DN_NT_ENUMERATOR | DN_NT_DRIVER
    {"status", ColumnType::Integer, false, false, "\"0x180200A\""},
    {"rebootOnRemove", ColumnType::Boolean, false, false, "false"},
    {"reappearsOnRescan", ColumnType::Boolean, false, false, "true"},
};

constexpr Column kInterfaceColumns[] = {
    {"path", ColumnType::Text, true, true},
    {"interfaceClass", ColumnType::Text, false, true},
    {"instanceId", ColumnType::Text},
};

constexpr Column kClassColumns[] = {
    {"guid", ColumnType::Text, true, true},
    {"name", ColumnType::Text},
    {"caption", ColumnType::Text, false, false, "\"\""},
};

constexpr Column kProcessorColumns[] = {
    {"deviceId", ColumnType::Text, true, true},
    {"name", ColumnType::Text, false, false, "\"\""},
    {"description", ColumnType::Text, false, false, "\"\""},
    {"manufacturer", ColumnType::Text, false, false, "\"\""},
    {"processorId", ColumnType::Text, false, false, "\"\""},
    {"socket", ColumnType::Text, false, false, "\"\""},
    {"architecture", ColumnType::Integer, false, false, "9"},
    {"family", ColumnType::Integer, false, false, "0"},
    {"addressWidth", ColumnType::Integer, false, false, "64"},
    {"dataWidth", ColumnType::Integer, false, false, "64"},
    {"maxClockSpeed", ColumnType::Integer, false, false, "0"},
    {"extClock", ColumnType::Integer, false, false, "0"},
    {"cores", ColumnType::Integer, false, false, "1"},
    {"logicalProcessors", ColumnType::Integer, false, false, "1"},
    {"revision", ColumnType::Integer, false, false, "0"},
    {"l2CacheSize", ColumnType::Integer, false, false, "0"},
    {"l3CacheSize", ColumnType::Integer, false, false, "0"},
};

constexpr Table kTables[] = {
    {"device", kDeviceColumns},
    {"device_iface", kInterfaceColumns},
    {"device_class", kClassColumns, true},
    {"processor", kProcessorColumns},
};

constexpr std::u16string_view kEnumKey = u"SYSTEM\\CurrentControlSet\\Enum\\";
constexpr std::u16string_view kClassKey = u"SYSTEM\\CurrentControlSet\\Control\\Class\\";
constexpr std::u16string_view kCentralProcessorKey = u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\";

constexpr const char* kDeviceSelect =
    "SELECT d.instanceId, d.parent, d.classGuid, c.name, d.description, d.friendlyName, d.manufacturer, d.service, "
    "d.hardwareIds, d.driver, d.driverDate, d.driverVersion, d.driverProvider, d.bus, d.wmiId, d.inWmi, d.present, "
    "d.enabled, d.problem, d.status, d.rebootOnRemove, d.reappearsOnRescan "
    "FROM device d LEFT JOIN device_class c ON c.guid = d.classGuid";

std::vector<std::u16string> splitIds(std::u16string_view text) {
  std::vector<std::u16string> out;
  while (!text.empty()) {
    const std::size_t end = text.find(u';');
    const std::u16string_view id = text.substr(0, end);
    if (!id.empty()) out.emplace_back(id);
    if (end == std::u16string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

Device readDevice(const Statement& q) {
  Device d;
  d.instanceId = q.text(0);
  d.parent = q.isNull(1) || q.text(1).empty() ? std::u16string(kRootDevNode) : q.text(1);
  d.classGuid = q.text(2);
  d.className = q.text(3);
  d.description = q.text(4);
  d.friendlyName = q.text(5);
  d.manufacturer = q.text(6);
  d.service = q.text(7);
  d.hardwareIds = splitIds(q.text(8));
  d.driver = q.text(9);
  d.driverDate = q.isNull(10) ? 0 : static_cast<ULONGLONG>(q.integer(10));
  d.driverVersion = q.text(11);
  d.driverProvider = q.text(12);
  d.bus = q.text(13);
  d.wmiId = q.isNull(14) || q.text(14).empty() ? d.instanceId : q.text(14);
  d.inWmi = q.integer(15) != 0;
  d.present = q.integer(16) != 0;
  d.enabled = q.integer(17) != 0;
  d.problem = static_cast<ULONG>(q.integer(18));
  d.status = static_cast<ULONG>(q.integer(19));
  d.rebootOnRemove = q.integer(20) != 0;
  d.reappearsOnRescan = q.integer(21) != 0;
  return d;
}

DWORD allDevices(Transaction& tx, std::vector<Device>& out) {
  out.clear();
  Statement q = tx.prepare(std::string(kDeviceSelect) + " ORDER BY d.instanceId");
  while (q.next()) out.push_back(readDevice(q));
  return q.error();
}

// Exactly that id (SQLite's = on a column without collation compares code units).
DWORD findDevice(Transaction& tx, std::u16string_view instanceId, bool presentOnly, Device& out) {
  Statement q = tx.prepare(std::string(kDeviceSelect) + " WHERE d.instanceId = ?");
  q.bind(1, instanceId);
  if (!q.next()) return q.error() ? q.error() : ERROR_NO_SUCH_DEVINST;
  out = readDevice(q);
  const DWORD err = q.run();
  if (err) return err;
  return presentOnly && !out.present ? ERROR_NO_SUCH_DEVINST : ERROR_SUCCESS;
}

DWORD readClasses(Transaction& tx, std::vector<DeviceClass>& out) {
  out.clear();
  Statement q = tx.prepare("SELECT guid, name, caption FROM device_class ORDER BY guid");
  while (q.next()) out.push_back({q.text(0), q.text(1), q.text(2)});
  return q.error();
}

DWORD readProcessors(Transaction& tx, std::vector<Processor>& out) {
  out.clear();
  Statement q = tx.prepare(
      "SELECT deviceId, name, description, manufacturer, processorId, socket, architecture, family, addressWidth, "
      "dataWidth, maxClockSpeed, extClock, cores, logicalProcessors, revision, l2CacheSize, l3CacheSize "
      "FROM processor ORDER BY deviceId");
  while (q.next()) {
    Processor& p = out.emplace_back();
    p.deviceId = q.text(0);
    p.name = q.text(1);
    p.description = q.text(2);
    p.manufacturer = q.text(3);
    p.processorId = q.text(4);
    p.socket = q.text(5);
    p.architecture = static_cast<WORD>(q.integer(6));
    p.family = static_cast<WORD>(q.integer(7));
    p.addressWidth = static_cast<WORD>(q.integer(8));
    p.dataWidth = static_cast<WORD>(q.integer(9));
    p.maxClockSpeed = static_cast<DWORD>(q.integer(10));
    p.extClock = static_cast<DWORD>(q.integer(11));
    p.cores = static_cast<DWORD>(q.integer(12));
    p.logicalProcessors = static_cast<DWORD>(q.integer(13));
    p.revision = static_cast<WORD>(q.integer(14));
    p.l2CacheSize = static_cast<DWORD>(q.integer(15));
    p.l3CacheSize = static_cast<DWORD>(q.integer(16));
  }
  return q.error();
}

// Writes one value when the text is not empty.
DWORD setText(const Key& key, std::u16string_view name, std::u16string_view value) {
  return value.empty() ? ERROR_SUCCESS : key.setString(name, value);
}

DWORD writeClassKey(const Registry& reg, const DeviceClass& c) {
  Key key;
  if (const DWORD err = reg.createKey(Hive::LocalMachine, std::u16string(kClassKey) + c.guid, KEY_WRITE, key)) return err;
  if (const DWORD err = key.setString(u"", c.caption)) return err;
  return key.setString(u"Class", c.name);
}

// "m-d-yyyy", as the driver key keeps the date beside its FILETIME.
std::u16string driverDateText(ULONGLONG fileTime) {
  const std::int64_t days =
      (static_cast<std::int64_t>(fileTime) - win32::kFileTimeUnixEpoch) / (10000000LL * 86400);
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  win32::civilFromDays(days, year, month, day);
  return text::toUtf16(std::to_string(month) + "-" + std::to_string(day) + "-" + std::to_string(year));
}

DWORD writeDeviceKeys(const Registry& reg, const Device& d) {
  Key key;
  if (const DWORD err = reg.createKey(Hive::LocalMachine, std::u16string(kEnumKey) + d.instanceId, KEY_WRITE, key))
    return err;
  for (const auto& [name, value] : {std::pair<std::u16string_view, std::u16string_view>{u"DeviceDesc", d.description},
                                    {u"FriendlyName", d.friendlyName},
                                    {u"Mfg", d.manufacturer},
                                    {u"Service", d.service},
                                    {u"ClassGUID", d.classGuid},
                                    {u"Class", d.className},
                                    {u"Driver", d.driver}})
    if (const DWORD err = setText(key, name, value)) return err;
  if (!d.hardwareIds.empty())
    if (const DWORD err = key.setMultiString(u"HardwareID", d.hardwareIds)) return err;
  if (d.driver.empty()) return ERROR_SUCCESS;
  Key driver;
  if (const DWORD err = reg.createKey(Hive::LocalMachine, std::u16string(kClassKey) + d.driver, KEY_WRITE, driver))
    return err;
  if (d.driverDate) {
    BYTE bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<BYTE>(d.driverDate >> (8 * i));
    if (const DWORD err = driver.setBinary(u"DriverDateData", bytes)) return err;
    if (const DWORD err = driver.setString(u"DriverDate", driverDateText(d.driverDate))) return err;
  }
  if (const DWORD err = setText(driver, u"DriverVersion", d.driverVersion)) return err;
  return setText(driver, u"ProviderName", d.driverProvider);
}

DWORD deleteDeviceKeys(const Registry& reg, std::u16string_view instanceId) {
  Key enumKey;
  const DWORD err = reg.openKey(Hive::LocalMachine, kEnumKey.substr(0, kEnumKey.size() - 1), KEY_ALL_ACCESS, enumKey);
  if (err == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (err) return err;
  const DWORD deleted = enumKey.deleteTree(instanceId);
  if (deleted && deleted != ERROR_FILE_NOT_FOUND) return deleted;
  const DWORD gone = enumKey.deleteKey(instanceId);
  return gone == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : gone;
}

DWORD writeProcessorKeys(const Registry& reg, const std::vector<Processor>& processors) {
  // One key per logical processor, numbered across the packages.
  DWORD index = 0;
  for (const Processor& p : processors)
    for (DWORD i = 0; i < std::max<DWORD>(p.logicalProcessors, 1); ++i, ++index) {
      Key key;
      if (const DWORD err = reg.createKey(Hive::LocalMachine,
                                          std::u16string(kCentralProcessorKey) + text::toUtf16(std::to_string(index)),
                                          KEY_WRITE, key))
        return err;
      if (const DWORD err = key.setString(u"Identifier", p.description)) return err;
      if (const DWORD err = key.setString(u"VendorIdentifier", p.manufacturer)) return err;
      if (const DWORD err = key.setString(u"ProcessorNameString", p.name)) return err;
      if (const DWORD err = key.setDword(u"~MHz", p.maxClockSpeed)) return err;
    }
  return ERROR_SUCCESS;
}

DWORD writeSeededKeys(Transaction& tx) {
  Registry reg;
  if (const DWORD err = tx.machine().registry(reg)) return err;
  std::vector<DeviceClass> classes;
  if (const DWORD err = readClasses(tx, classes)) return err;
  for (const auto& c : classes)
    if (const DWORD err = writeClassKey(reg, c)) return err;
  std::vector<Device> devices;
  if (const DWORD err = allDevices(tx, devices)) return err;
  for (const auto& d : devices)
    if (d.present)
      if (const DWORD err = writeDeviceKeys(reg, d)) return err;
  std::vector<Processor> processors;
  if (const DWORD err = readProcessors(tx, processors)) return err;
  return writeProcessorKeys(reg, processors);
}

std::u16string vendorArchitecture(const std::string& vendor) {
  if (vendor == "GenuineIntel") return u"Intel64";
  if (vendor == "AuthenticAMD") return u"AMD64";
  return u"x64";
}

// The Linux host's processor packages from /proc/cpuinfo; the base rows stay when it cannot be read.
DWORD seedHostProcessors(Transaction& tx) {
  const auto cpus = live::readCpuinfo();
  if (cpus.empty()) return ERROR_SUCCESS;
  std::map<unsigned, std::vector<const live::CpuInfoEntry*>> packages;
  for (const auto& cpu : cpus) packages[cpu.physicalId.value_or(0)].push_back(&cpu);
  if (const DWORD err = tx.exec("DELETE FROM processor")) return err;
  DWORD index = 0;
  for (const auto& [id, logical] : packages) {
    const live::CpuInfoEntry& first = *logical.front();
    std::string description = text::toUtf8(vendorArchitecture(first.vendor));
    if (first.family) description += " Family " + std::to_string(*first.family);
    if (first.model) description += " Model " + std::to_string(*first.model);
    if (first.stepping) description += " Stepping " + std::to_string(*first.stepping);
    const std::int64_t revision = ((first.model.value_or(0) & 0xFF) << 8) | (first.stepping.value_or(0) & 0xFF);
    Statement insert = tx.prepare(
        "INSERT INTO processor(deviceId, name, description, manufacturer, socket, family, addressWidth, dataWidth, "
        "maxClockSpeed, cores, logicalProcessors, revision, l2CacheSize) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    const std::int64_t width = first.longMode ? 64 : 32;
    insert.bind(1, u"CPU" + text::toUtf16(std::to_string(index)))
        .bind(2, text::toUtf16(first.modelName))
        .bind(3, text::toUtf16(description))
        .bind(4, text::toUtf16(first.vendor))
        .bind(5, u"CPU " + text::toUtf16(std::to_string(index)))
        .bind(6, static_cast<std::int64_t>(first.family.value_or(0)))
        .bind(7, width)
        .bind(8, width)
        .bind(9, static_cast<std::int64_t>(std::llround(first.mhz.value_or(0))))
        .bind(10, static_cast<std::int64_t>(first.cores.value_or(1)))
        .bind(11, static_cast<std::int64_t>(logical.size()))
        .bind(12, revision)
        .bind(13, static_cast<std::int64_t>(first.cacheKb.value_or(0)));
    if (const DWORD err = insert.run()) return err;
    ++index;
  }
  return ERROR_SUCCESS;
}

constexpr machine::Facility kFacility{"devices", 1, kTables, {}, seedHostProcessors, nullptr, writeSeededKeys};

bool isHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

// The devices below a devnode (the root holds all), with the devnode itself unless it is the root.
std::set<std::u16string> subtree(const std::vector<Device>& devices, std::u16string_view devnode) {
  std::set<std::u16string> out;
  if (devnode != kRootDevNode) out.emplace(devnode);
  for (bool grew = true; grew;) {
    grew = false;
    for (const Device& d : devices)
      if (!out.contains(d.instanceId) && (devnode == kRootDevNode || out.contains(d.parent))) {
        out.insert(d.instanceId);
        grew = true;
      }
  }
  return out;
}

std::u16string joinIds(const std::vector<std::u16string>& ids) {
  std::u16string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += u';';
    out += id;
  }
  return out;
}

// Four decimal digits, as generated instance ids and driver keys number themselves.
std::u16string fourDigits(unsigned n) {
  std::u16string out = text::toUtf16(std::to_string(n));
  while (out.size() < 4) out.insert(out.begin(), u'0');
  return out;
}

// "\\?\root#smartcardreader#0000#{guid}": the instance id with "#" for "\", lower-cased, and the class.
std::u16string interfacePath(std::u16string_view instanceId, std::u16string_view interfaceClass) {
  std::u16string path = u"\\\\?\\";
  for (char16_t c : text::toLower(instanceId)) path += c == u'\\' ? u'#' : c;
  return path + u"#" + text::toLower(interfaceClass);
}

}  // namespace

const machine::Facility& deviceFacility() { return machine::seededFacility<kFacility, embedded::devicesSeed>(); }
[[maybe_unused]] const bool deviceFacilityRegistered = machine::registerFacility(deviceFacility);

ULONG Device::nodeStatus() const {
  if (enabled) return status;
  return (status & ~(DN_STARTED | DN_DRIVER_LOADED)) | DN_HAS_PROBLEM;
}

ULONG Device::nodeProblem() const { return enabled ? problem : CM_PROB_DISABLED; }

DWORD DeviceSet::item(DWORD index, const Device*& out) const {
  out = nullptr;
  if (index >= devices.size()) return ERROR_NO_MORE_ITEMS;
  out = &devices[index];
  return ERROR_SUCCESS;
}

bool normalizeClassGuid(std::u16string_view text, std::u16string& out) {
  if (text.size() == 38 && text.front() == u'{' && text.back() == u'}') text = text.substr(1, 36);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != u'-' : !isHex(text[i])) return false;
  }
  out = u"{" + std::u16string(text) + u"}";
  return true;
}

DWORD DeviceManager::open(std::u16string_view computer, DeviceManager& out) {
  return machine::openHandle(computer, out);
}

DWORD DeviceManager::getClassDevs(std::u16string_view classGuid, DWORD flags, DeviceSet& out) const {
  out.devices.clear();
  if (!machine_) return ERROR_INVALID_HANDLE;
  std::u16string guid;
  if (!(flags & DIGCF_ALLCLASSES) && !normalizeClassGuid(classGuid, guid)) return ERROR_INVALID_CLASS;
  return machine_.read(deviceFacility(), "GetClassDevs", guid, [&](Transaction& tx) -> DWORD {
    std::vector<Device> devices;
    if (const DWORD err = allDevices(tx, devices)) return err;
    for (auto& d : devices) {
      if ((flags & DIGCF_PRESENT) && !d.present) continue;
      if (!(flags & DIGCF_ALLCLASSES) && !text::equalsNoCase(d.classGuid, guid)) continue;
      out.devices.push_back(std::move(d));
    }
    return ERROR_SUCCESS;
  });
}

DWORD DeviceManager::find(std::u16string_view instanceId, Device& out) const {
  out = Device{};
  if (!machine_) return ERROR_INVALID_HANDLE;
  return machine_.read(deviceFacility(), "Find", instanceId,
                       [&](Transaction& tx) { return findDevice(tx, instanceId, true, out); });
}

DWORD DeviceManager::registryProperty(std::u16string_view instanceId, DWORD property, registry::Value& out) const {
  out = registry::Value{};
  Device d;
  if (const DWORD err = find(instanceId, d)) return err;
  std::u16string_view textValue;
  switch (property) {
    case SPDRP_DEVICEDESC: textValue = d.description; break;
    case SPDRP_SERVICE: textValue = d.service; break;
    case SPDRP_CLASS: textValue = d.className; break;
    case SPDRP_CLASSGUID: textValue = d.classGuid; break;
    case SPDRP_DRIVER: textValue = d.driver; break;
    case SPDRP_MFG: textValue = d.manufacturer; break;
    case SPDRP_FRIENDLYNAME: textValue = d.friendlyName; break;
    case SPDRP_HARDWAREID:
      if (d.hardwareIds.empty()) return ERROR_INVALID_DATA;
      out = registry::Value::multiString(d.hardwareIds);
      return ERROR_SUCCESS;
    default: return ERROR_INVALID_DATA;
  }
  if (textValue.empty()) return ERROR_INVALID_DATA;
  out = registry::Value::string(textValue);
  return ERROR_SUCCESS;
}

DWORD DeviceManager::changeState(std::u16string_view instanceId, DWORD stateChange) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  if (stateChange != DICS_ENABLE && stateChange != DICS_DISABLE && stateChange != DICS_PROPCHANGE)
    return ERROR_INVALID_PARAMETER;
  const std::vector<Arg> args{{u"instanceId", std::u16string(instanceId)},
                              {u"stateChange", text::toUtf16(std::to_string(stateChange))}};
  return machine_.write(deviceFacility(), "ChangeState", instanceId, args, [&](Transaction& tx) -> DWORD {
    Device d;
    if (const DWORD err = findDevice(tx, instanceId, true, d)) return err;
    if (stateChange == DICS_PROPCHANGE) return ERROR_SUCCESS;
    return tx.prepare("UPDATE device SET enabled = ? WHERE instanceId = ?")
        .bind(1, stateChange == DICS_ENABLE ? 1 : 0)
        .bind(2, instanceId)
        .run();
  });
}

DWORD DeviceManager::remove(std::u16string_view instanceId, bool& needReboot) const {
  needReboot = false;
  if (!machine_) return ERROR_INVALID_HANDLE;
  std::set<std::u16string> gone;
  const std::vector<Arg> args{{u"instanceId", std::u16string(instanceId)}};
  const DWORD err = machine_.write(deviceFacility(), "Remove", instanceId, args, [&](Transaction& tx) -> DWORD {
    Device d;
    if (const DWORD e = findDevice(tx, instanceId, true, d)) return e;
    std::vector<Device> devices;
    if (const DWORD e = allDevices(tx, devices)) return e;
    gone = subtree(devices, d.instanceId);
    for (const auto& id : gone)
      if (const DWORD e = tx.prepare("UPDATE device SET present = 0 WHERE instanceId = ?").bind(1, id).run()) return e;
    needReboot = d.rebootOnRemove;
    return ERROR_SUCCESS;
  });
  if (err) return err;
  // The Enum keys follow the committed change; a failure here leaves stale keys, never a lost device.
  Registry reg;
  if (const DWORD e = machine_.registry(reg)) return e;
  for (const auto& id : gone)
    if (const DWORD e = deleteDeviceKeys(reg, id)) return e;
  return ERROR_SUCCESS;
}

DWORD DeviceManager::interfaces(std::u16string_view interfaceClass, std::vector<DeviceInterface>& out) const {
  out.clear();
  if (!machine_) return ERROR_INVALID_HANDLE;
  std::u16string guid;
  if (!normalizeClassGuid(interfaceClass, guid)) return ERROR_INVALID_CLASS;
  return machine_.read(deviceFacility(), "Interfaces", guid, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare(
        "SELECT i.path, i.interfaceClass, i.instanceId FROM device_iface i JOIN device d ON d.instanceId = i.instanceId "
        "WHERE d.present = 1 AND lower(i.interfaceClass) = lower(?) ORDER BY i.path");
    q.bind(1, guid);
    while (q.next()) out.push_back({q.text(0), q.text(1), q.text(2)});
    return q.error();
  });
}

DWORD DeviceManager::classGuidsFromName(std::u16string_view name, std::vector<std::u16string>& out) const {
  out.clear();
  std::vector<DeviceClass> all;
  if (const DWORD err = classes(all)) return err;
  for (const auto& c : all)
    if (text::equalsNoCase(c.name, name)) out.push_back(c.guid);
  return ERROR_SUCCESS;
}

DWORD DeviceManager::classes(std::vector<DeviceClass>& out) const {
  out.clear();
  if (!machine_) return ERROR_INVALID_HANDLE;
  return machine_.read(deviceFacility(), "Classes", {}, [&](Transaction& tx) { return readClasses(tx, out); });
}

DWORD DeviceManager::processors(std::vector<Processor>& out) const {
  out.clear();
  if (!machine_) return ERROR_INVALID_HANDLE;
  return machine_.read(deviceFacility(), "Processors", {}, [&](Transaction& tx) { return readProcessors(tx, out); });
}

CONFIGRET DeviceManager::locateDevNode(std::u16string_view instanceId, ULONG flags, std::u16string& devnode) const {
  devnode.clear();
  if (!machine_) return CR_FAILURE;
  if (flags & ~CM_LOCATE_DEVNODE_PHANTOM) return CR_INVALID_FLAG;
  if (instanceId.empty() || instanceId == kRootDevNode) {
    devnode = kRootDevNode;
    return CR_SUCCESS;
  }
  const DWORD err = machine_.read(deviceFacility(), "LocateDevNode", instanceId, [&](Transaction& tx) -> DWORD {
    Device d;
    if (const DWORD e = findDevice(tx, instanceId, !(flags & CM_LOCATE_DEVNODE_PHANTOM), d)) return e;
    devnode = d.instanceId;
    return ERROR_SUCCESS;
  });
  return err == ERROR_NO_SUCH_DEVINST ? CR_NO_SUCH_DEVNODE : err;
}

CONFIGRET DeviceManager::getDevNodeStatus(std::u16string_view devnode, ULONG& status, ULONG& problem) const {
  status = problem = 0;
  if (!machine_) return CR_FAILURE;
  if (devnode == kRootDevNode) {
    status = DN_ROOT_ENUMERATED | DN_DRIVER_LOADED | DN_STARTED | DN_NT_ENUMERATOR | DN_NT_DRIVER;
    return CR_SUCCESS;
  }
  const DWORD err = machine_.read(deviceFacility(), "GetDevNodeStatus", devnode, [&](Transaction& tx) -> DWORD {
    Device d;
    if (const DWORD e = findDevice(tx, devnode, true, d)) return e;
    status = d.nodeStatus();
    problem = d.nodeProblem();
    return ERROR_SUCCESS;
  });
  return err == ERROR_NO_SUCH_DEVINST ? CR_NO_SUCH_DEVNODE : err;
}

CONFIGRET DeviceManager::getParent(std::u16string_view devnode, std::u16string& parent) const {
  parent.clear();
  if (!machine_) return CR_FAILURE;
  if (devnode == kRootDevNode) return CR_NO_SUCH_DEVNODE;
  const DWORD err = machine_.read(deviceFacility(), "GetParent", devnode, [&](Transaction& tx) -> DWORD {
    Device d;
    if (const DWORD e = findDevice(tx, devnode, true, d)) return e;
    parent = d.parent;
    return ERROR_SUCCESS;
  });
  return err == ERROR_NO_SUCH_DEVINST ? CR_NO_SUCH_DEVNODE : err;
}

CONFIGRET DeviceManager::reenumerate(std::u16string_view devnode, ULONG flags,
                                     std::vector<std::u16string>* returned) const {
  if (returned) returned->clear();
  if (!machine_) return CR_FAILURE;
  constexpr ULONG kKnown = CM_REENUMERATE_SYNCHRONOUS | CM_REENUMERATE_RETRY_INSTALLATION | CM_REENUMERATE_ASYNCHRONOUS;
  if (flags & ~kKnown) return CR_INVALID_FLAG;
  // Which devices come back: a removed device that reappears, once its parent is present (or comes back).
  auto comingBack = [&](Transaction& tx, std::vector<Device>& back) -> DWORD {
    back.clear();
    std::vector<Device> devices;
    if (const DWORD e = allDevices(tx, devices)) return e;
    if (devnode != kRootDevNode) {
      const auto self = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.instanceId == devnode; });
      if (self == devices.end() || !self->present) return ERROR_NO_SUCH_DEVINST;
    }
    const auto below = subtree(devices, devnode);
    std::set<std::u16string> presentIds;
    for (const Device& d : devices)
      if (d.present) presentIds.insert(d.instanceId);
    for (bool grew = true; grew;) {
      grew = false;
      for (const Device& d : devices) {
        if (d.present || !d.reappearsOnRescan || presentIds.contains(d.instanceId) || !below.contains(d.instanceId))
          continue;
        if (d.parent != kRootDevNode && !presentIds.contains(d.parent)) continue;
        presentIds.insert(d.instanceId);
        back.push_back(d);
        grew = true;
      }
    }
    return ERROR_SUCCESS;
  };
  std::vector<Device> back;
  DWORD err = machine_.read(deviceFacility(), "Reenumerate", devnode, [&](Transaction& tx) { return comingBack(tx, back); });
  if (!err && !back.empty()) {
    const std::vector<Arg> args{{u"devnode", std::u16string(devnode)}, {u"flags", text::toUtf16(std::to_string(flags))}};
    err = machine_.write(deviceFacility(), "Reenumerate", devnode, args, [&](Transaction& tx) -> DWORD {
      if (const DWORD e = comingBack(tx, back)) return e;
      for (Device& d : back) {
        if (const DWORD e = tx.prepare("UPDATE device SET present = 1 WHERE instanceId = ?").bind(1, d.instanceId).run())
          return e;
        d.present = true;
      }
      return ERROR_SUCCESS;
    });
  }
  if (err == ERROR_NO_SUCH_DEVINST) return CR_NO_SUCH_DEVNODE;
  if (err) return err;
  Registry reg;
  if (!back.empty())
    if (const DWORD e = machine_.registry(reg)) return e;
  for (const Device& d : back) {
    if (const DWORD e = writeDeviceKeys(reg, d)) return e;
    if (returned) returned->push_back(d.instanceId);
  }
  return CR_SUCCESS;
}

}  // namespace kes::devices

namespace kes::devices {

DWORD DeviceManager::registerRootDevice(std::u16string_view classGuid, const std::vector<std::u16string>& hardwareIds,
                                        std::u16string& instanceId) const {
  instanceId.clear();
  if (!machine_) return ERROR_INVALID_HANDLE;
  std::u16string guid;
  if (!normalizeClassGuid(classGuid, guid)) return ERROR_INVALID_CLASS;
  if (hardwareIds.empty()) return ERROR_INVALID_PARAMETER;
  for (const auto& id : hardwareIds)
    if (id.empty() || id.find(u';') != std::u16string::npos) return ERROR_INVALID_PARAMETER;
  Device made;
  const std::vector<Arg> args{{u"classGuid", guid}, {u"hardwareIds", joinIds(hardwareIds)}};
  const DWORD err = machine_.write(deviceFacility(), "RegisterDevice", guid, args, [&](Transaction& tx) -> DWORD {
    std::vector<DeviceClass> known;
    if (const DWORD e = readClasses(tx, known)) return e;
    const auto cls = std::find_if(known.begin(), known.end(),
                                  [&](const DeviceClass& c) { return text::equalsNoCase(c.guid, guid); });
    if (cls == known.end()) return ERROR_INVALID_CLASS;
    const std::u16string prefix = u"ROOT\\" + text::toUpper(cls->name) + u"\\";
    std::vector<Device> devices;
    if (const DWORD e = allDevices(tx, devices)) return e;
    for (unsigned n = 0; n < 10000 && made.instanceId.empty(); ++n) {
      const std::u16string id = prefix + fourDigits(n);
      if (std::none_of(devices.begin(), devices.end(), [&](const Device& d) { return text::equalsNoCase(d.instanceId, id); }))
        made.instanceId = id;
    }
    if (made.instanceId.empty()) return ERROR_NO_MORE_ITEMS;
    made.parent = kRootDevNode;
    made.classGuid = cls->guid;
    made.className = cls->name;
    made.hardwareIds = hardwareIds;
    made.inWmi = true;
    // Until a driver is installed the device is not started and has the install problem.
    made.problem = CM_PROB_FAILED_INSTALL;
    made.status = DN_ROOT_ENUMERATED | DN_DISABLEABLE | DN_NT_ENUMERATOR;
    return tx
        .prepare(
            "INSERT INTO device(instanceId, parent, classGuid, description, friendlyName, manufacturer, service, "
            "hardwareIds, driver, driverVersion, driverProvider, bus, inWmi, present, enabled, problem, status, "
            "rebootOnRemove, reappearsOnRescan) VALUES(?, ?, ?, '', '', '', '', ?, '', '', '', '', 1, 1, 1, ?, ?, 0, 1)")
        .bind(1, made.instanceId)
        .bind(2, made.parent)
        .bind(3, made.classGuid)
        .bind(4, joinIds(hardwareIds))
        .bind(5, static_cast<std::int64_t>(made.problem))
        .bind(6, static_cast<std::int64_t>(made.status))
        .run();
  });
  if (err) return err;
  Registry reg;
  if (const DWORD e = machine_.registry(reg)) return e;
  if (const DWORD e = writeDeviceKeys(reg, made)) return e;
  instanceId = made.instanceId;
  return ERROR_SUCCESS;
}

DWORD DeviceManager::updateDriver(std::u16string_view hardwareId, const InfFile& inf, bool force,
                                  bool& needReboot) const {
  needReboot = false;
  if (!machine_) return ERROR_INVALID_HANDLE;
  const InfModel* model = inf.model(hardwareId);
  if (!model) return ERROR_NO_DRIVER_SELECTED;
  std::vector<Device> updated;
  const std::vector<Arg> args{{u"hardwareId", std::u16string(hardwareId)},
                              {u"classGuid", inf.classGuid},
                              {u"driverVersion", inf.driverVersion},
                              {u"force", force ? u"1" : u"0"}};
  const DWORD err = machine_.write(deviceFacility(), "UpdateDriver", hardwareId, args, [&](Transaction& tx) -> DWORD {
    updated.clear();
    std::vector<Device> devices;
    if (const DWORD e = allDevices(tx, devices)) return e;
    std::vector<Device> matching;
    for (const Device& d : devices)
      if (d.present && std::any_of(d.hardwareIds.begin(), d.hardwareIds.end(),
                                   [&](const std::u16string& id) { return text::equalsNoCase(id, hardwareId); }))
        matching.push_back(d);
    if (matching.empty()) return ERROR_NO_SUCH_DEVINST;
    if (!force && std::all_of(matching.begin(), matching.end(), [&](const Device& d) {
          return !d.driver.empty() && d.driverVersion == inf.driverVersion;
        }))
      return ERROR_NO_MORE_ITEMS;
    std::vector<DeviceClass> known;
    if (const DWORD e = readClasses(tx, known)) return e;
    const auto cls = std::find_if(known.begin(), known.end(),
                                  [&](const DeviceClass& c) { return text::equalsNoCase(c.guid, inf.classGuid); });
    if (cls == known.end()) return ERROR_INVALID_CLASS;
    std::set<std::u16string> keys;
    for (const Device& d : devices)
      if (!d.driver.empty()) keys.insert(text::toLower(d.driver));
    for (Device d : matching) {
      const bool sameClass = text::equalsNoCase(d.classGuid, cls->guid);
      if (!d.driver.empty() && d.rebootOnRemove) needReboot = true;
      if (d.driver.empty() || !sameClass) {
        for (unsigned n = 0; n < 10000; ++n) {
          const std::u16string key = cls->guid + u"\\" + fourDigits(n);
          if (keys.insert(text::toLower(key)).second) {
            d.driver = key;
            break;
          }
        }
      }
      d.classGuid = cls->guid;
      d.className = cls->name;
      d.description = model->description;
      d.manufacturer = model->manufacturer;
      d.service = model->service;
      d.driverProvider = inf.provider;
      d.driverVersion = inf.driverVersion;
      d.driverDate = inf.driverDate;
      d.problem = 0;
      d.status |= DN_DRIVER_LOADED | DN_STARTED | DN_NT_DRIVER;
      Statement update = tx.prepare(
          "UPDATE device SET classGuid = ?, description = ?, manufacturer = ?, service = ?, driver = ?, "
          "driverDate = ?, driverVersion = ?, driverProvider = ?, problem = 0, status = ? WHERE instanceId = ?");
      update.bind(1, d.classGuid)
          .bind(2, d.description)
          .bind(3, d.manufacturer)
          .bind(4, d.service)
          .bind(5, d.driver)
          .bind(6, static_cast<std::int64_t>(d.driverDate))
          .bind(7, d.driverVersion)
          .bind(8, d.driverProvider)
          .bind(9, static_cast<std::int64_t>(d.status))
          .bind(10, d.instanceId);
      if (const DWORD e = update.run()) return e;
      for (const std::u16string& iface : model->interfaces)
        if (const DWORD e = tx.prepare("INSERT OR REPLACE INTO device_iface(path, interfaceClass, instanceId) VALUES(?, ?, ?)")
                                .bind(1, interfacePath(d.instanceId, iface))
                                .bind(2, iface)
                                .bind(3, d.instanceId)
                                .run())
          return e;
      updated.push_back(std::move(d));
    }
    return ERROR_SUCCESS;
  });
  if (err) return err;
  Registry reg;
  if (const DWORD e = machine_.registry(reg)) return e;
  for (const Device& d : updated)
    if (const DWORD e = writeDeviceKeys(reg, d)) return e;
  return ERROR_SUCCESS;
}

}  // namespace kes::devices

namespace kes::devices {

DWORD DeviceManager::interfaceAt(std::u16string_view path, DeviceInterface& out) const {
  out = DeviceInterface{};
  if (!machine_) return ERROR_INVALID_HANDLE;
  bool found = false;
  const DWORD err = machine_.read(deviceFacility(), "InterfaceAt", path, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare(
        "SELECT i.path, i.interfaceClass, i.instanceId FROM device_iface i JOIN device d ON d.instanceId = i.instanceId "
        "WHERE d.present = 1 ORDER BY i.path");
    while (q.next())
      if (!found && text::equalsNoCase(q.text(0), path)) {
        out = {q.text(0), q.text(1), q.text(2)};
        found = true;
      }
    return q.error();
  });
  if (err) return err;
  return found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

}  // namespace kes::devices
