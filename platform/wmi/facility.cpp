#include <algorithm>
#include <cstdio>

#include "platform/live/host.h"
#include "platform/machine/facilities.h"
#include "platform/machine/opening.h"
#include "platform/text/utf.h"
#include "platform/wmi/json.h"
#include "platform/wmi/path.h"
#include "platform/wmi/provider.h"
#include "platform/wmi/rows.h"
#include "platform/wmi/service.h"

namespace kes::embedded {
extern const std::string_view wmiSeed;
}

namespace kes::wmi {
namespace {

using machine::Column;
using machine::ColumnType;
using machine::Statement;
using machine::Table;
using machine::Transaction;

constexpr Column kValueColumns[] = {
    {"class", ColumnType::Text, true, true},
    {"instance", ColumnType::Text, true, true},
    {"property", ColumnType::Text, true, true},
    {"namespace", ColumnType::Text, false, true, "\"root\\\\cimv2\""},
    {"value", ColumnType::Text},
};

constexpr Column kMethodColumns[] = {
    {"class", ColumnType::Text, true, true},
    {"instance", ColumnType::Text, true, true},
    {"method", ColumnType::Text, true, true},
    {"namespace", ColumnType::Text, false, true, "\"root\\\\cimv2\""},
    {"returnValue", ColumnType::Integer, false, false, "0"},
};

constexpr Table kTables[] = {{"wmi_value", kValueColumns, true}, {"wmi_method", kMethodColumns, true}};


DWORD putRow(Transaction& tx, std::u16string_view cls, std::u16string_view label, std::u16string_view property,
             std::u16string_view value) {
  return tx.prepare("INSERT OR REPLACE INTO wmi_value(class, instance, property, namespace, value) VALUES(?, ?, ?, ?, ?)")
      .bind(1, cls)
      .bind(2, label)
      .bind(3, property)
      .bind(4, kCimv2)
      .bind(5, value)
      .run();
}

// "MM/DD/YYYY" of the firmware as an ISO date.
std::u16string isoDate(const std::string& dmi) {
  if (dmi.size() != 10 || dmi[2] != '/' || dmi[5] != '/') return {};
  return text::toUtf16(dmi.substr(6, 4) + "-" + dmi.substr(0, 2) + "-" + dmi.substr(3, 2) + "T00:00:00Z");
}

// The Linux host's firmware identity and memory size, over the base rows.
DWORD seedHostHardware(Transaction& tx) {
  const auto dmi = live::readDmi();
  struct Fact {
    std::u16string_view cls;
    std::u16string_view property;
    const char* file;
  };
  static constexpr Fact kFacts[] = {
      {u"Win32_BIOS", u"Manufacturer", "bios_vendor"},
      {u"Win32_BIOS", u"SMBIOSBIOSVersion", "bios_version"},
      {u"Win32_BIOS", u"Caption", "bios_version"},
      {u"Win32_BaseBoard", u"Manufacturer", "board_vendor"},
      {u"Win32_BaseBoard", u"Product", "board_name"},
      {u"Win32_BaseBoard", u"Version", "board_version"},
      {u"Win32_BaseBoard", u"SerialNumber", "board_serial"},
      {u"Win32_ComputerSystemProduct", u"Name", "product_name"},
      {u"Win32_ComputerSystemProduct", u"Vendor", "sys_vendor"},
      {u"Win32_ComputerSystemProduct", u"Version", "product_version"},
      {u"Win32_ComputerSystemProduct", u"IdentifyingNumber", "product_serial"},
      {u"Win32_ComputerSystemProduct", u"UUID", "product_uuid"},
      {u"Win32_ComputerSystemProduct", u"SKUNumber", "product_sku"},
      {u"Win32_ComputerSystem", u"Manufacturer", "sys_vendor"},
      {u"Win32_ComputerSystem", u"Model", "product_name"},
      {u"Win32_SystemEnclosure", u"Manufacturer", "chassis_vendor"},
      {u"Win32_SystemEnclosure", u"SerialNumber", "chassis_serial"},
  };
  for (const Fact& f : kFacts)
    if (const auto it = dmi.find(f.file); it != dmi.end())
      if (const DWORD err = putRow(tx, f.cls, u"0", f.property, text::toUtf16(it->second))) return err;
  if (const auto it = dmi.find("bios_date"); it != dmi.end())
    if (const auto date = isoDate(it->second); !date.empty())
      if (const DWORD err = putRow(tx, u"Win32_BIOS", u"0", u"ReleaseDate", date)) return err;
  if (const auto it = dmi.find("chassis_type"); it != dmi.end())
    if (const auto type = live::parseUnsigned(it->second))
      if (const DWORD err = putRow(tx, u"Win32_SystemEnclosure", u"0", u"ChassisTypes",
                                   u"[" + text::toUtf16(std::to_string(*type)) + u"]"))
        return err;

  // The memory as one module of the whole size.
  const auto total = live::readMeminfo().total;
  if (!total) return ERROR_SUCCESS;
  if (const DWORD err =
          tx.exec("DELETE FROM wmi_value WHERE class IN ('Win32_PhysicalMemory', 'Win32_PhysicalMemoryLocation')"))
    return err;
  const std::u16string bytes = text::toUtf16(std::to_string(*total));
  const std::u16string kb = text::toUtf16(std::to_string(*total >> 10));
  const std::pair<std::u16string_view, std::u16string_view> module[] = {
      {u"Tag", u"Physical Memory 0"}, {u"Capacity", bytes},       {u"DeviceLocator", u"DIMM 0"},
      {u"BankLabel", u"BANK 0"},      {u"FormFactor", u"8"},       {u"MemoryType", u"0"}};
  for (const auto& [property, value] : module)
    if (const DWORD err = putRow(tx, u"Win32_PhysicalMemory", u"0", property, value)) return err;
  if (const DWORD err = putRow(tx, u"Win32_PhysicalMemoryArray", u"0", u"MemoryDevices", u"1")) return err;
  if (const DWORD err = putRow(tx, u"Win32_PhysicalMemoryArray", u"0", u"MaxCapacity", kb)) return err;
  if (const DWORD err = putRow(tx, u"Win32_PhysicalMemoryLocation", u"0", u"GroupComponent",
                               u"root\\cimv2:Win32_PhysicalMemoryArray.Tag=\"Physical Memory Array 0\""))
    return err;
  return putRow(tx, u"Win32_PhysicalMemoryLocation", u"0", u"PartComponent",
                u"root\\cimv2:Win32_PhysicalMemory.Tag=\"Physical Memory 0\"");
}

// Every row must name a class and property of the network's schema with a value of its type.
DWORD checkRows(Transaction& tx) {
  std::shared_ptr<const Schema> schema;
  if (const DWORD err = Schema::network(schema)) return err;
  Statement values = tx.prepare("SELECT namespace, class, property, value FROM wmi_value");
  while (values.next()) {
    const ClassDef* cls = schema->find(values.text(0), values.text(1));
    const PropertyDef* p = cls ? cls->property(values.text(2)) : nullptr;
    if (!p) return ERROR_FILE_CORRUPT;
    CimValue v;
    if (!values.isNull(3) && FAILED(parseCimValue(values.text(3), p->type, p->array, v))) return ERROR_FILE_CORRUPT;
  }
  if (const DWORD err = values.error()) return err;
  Statement methods = tx.prepare("SELECT namespace, class, method FROM wmi_method");
  while (methods.next()) {
    const ClassDef* cls = schema->find(methods.text(0), methods.text(1));
    if (!cls || !cls->method(methods.text(2))) return ERROR_FILE_CORRUPT;
  }
  return methods.error();
}

constexpr machine::Facility kFacility{"wmi", 1, kTables, {}, seedHostHardware, nullptr, checkRows};

void appendJson(std::u16string& out, const CimValue::Element& e) {
  if (const auto* s = std::get_if<std::u16string>(&e)) {
    out += u'"';
    for (std::size_t i = 0; i < s->size(); ++i) {
      const char16_t c = (*s)[i];
      if (c == u'"' || c == u'\\') out += u'\\';
      // Half a surrogate pair is written as its escape: the text's UTF-8, which the reader takes, cannot hold
      // it. A unit that is no half alone here starts a whole pair.
      const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
      if (surrogate && !text::hasLoneSurrogate(std::u16string_view(*s).substr(i, 2))) {
        out += c;
        out += (*s)[++i];
        continue;
      }
      if (c < 0x20 || surrogate) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
        out += text::toUtf16(buf);
        continue;
      }
      out += c;
    }
    out += u'"';
    return;
  }
  if (const auto* b = std::get_if<bool>(&e)) {
    out += *b ? u"true" : u"false";
    return;
  }
  CimValue one;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t>) one = CimValue::sint(v, CIM_SINT64);
        else if constexpr (std::is_same_v<T, std::uint64_t>) one = CimValue::uint(v, CIM_UINT64);
        else if constexpr (std::is_same_v<T, double>) one = CimValue::real(v);
      },
      e);
  out += one.text();
}

}  // namespace

const machine::Facility& wmiFacility() { return machine::seededFacility<kFacility, embedded::wmiSeed>(); }
[[maybe_unused]] const bool wmiFacilityRegistered = machine::registerFacility(wmiFacility);

std::u16string storedText(const CimValue& value) {
  if (!value.isArray()) return value.text();
  std::u16string out = u"[";
  for (std::size_t i = 0; i < value.elements().size(); ++i) {
    if (i) out += u", ";
    appendJson(out, value.elements()[i]);
  }
  return out + u"]";
}

namespace {

DWORD readStatic(Transaction& tx, const std::shared_ptr<const ClassDef>& cls, const std::u16string& server,
                 std::vector<StaticInstance>& out) {
  Statement q = tx.prepare(
      "SELECT instance, property, value FROM wmi_value WHERE namespace = ? AND class = ? ORDER BY instance COLLATE WIN");
  q.bind(1, cls->nameSpace).bind(2, cls->name);
  // Each row's texts are read where SQLite holds them: only a new instance's label and a reference made
  // whole are copied, the reference into blocks kept from row to row.
  std::u16string reference, ns, object;
  while (q.next()) {
    const std::u16string_view label = q.textView(0);
    if (out.empty() || !text::equalsNoCase(out.back().label, label))
      out.push_back({std::u16string(label), WmiObject(cls, server, false)});
    const PropertyDef* p = cls->property(q.textView(1));
    if (!p || q.isNull(2)) continue;
    std::u16string_view textValue = q.textView(2);
    if (p->type == CIM_REFERENCE && !textValue.starts_with(u"\\\\")) {
      reference.assign(u"\\\\").append(server).append(u"\\");
      if (!splitPath(textValue, ns, object)) reference.append(cls->nameSpace).append(u":");
      reference.append(textValue);
      textValue = reference;
    }
    CimValue v;
    if (SUCCEEDED(parseCimValue(textValue, p->type, p->array, v)))
      out.back().object.setAt(static_cast<std::size_t>(p - cls->properties.data()), std::move(v));
  }
  return q.error();
}

}  // namespace

// Kept per class definition and server: a schema read again gives its classes new definitions, which
// never meet the instances read under the old ones.
DWORD loadStatic(Transaction& tx, const std::shared_ptr<const ClassDef>& cls, const std::u16string& server,
                 std::shared_ptr<const std::vector<StaticInstance>>& out) {
  return tx.memo<std::vector<StaticInstance>>(
      cls, server, [&](std::vector<StaticInstance>& read) { return readStatic(tx, cls, server, read); }, out);
}

DWORD storeStatic(Transaction& tx, const ClassDef& cls, const std::u16string& label, const std::u16string& property,
                  const CimValue& value) {
  Statement put = tx.prepare(
      "INSERT OR REPLACE INTO wmi_value(class, instance, property, namespace, value) VALUES(?, ?, ?, ?, ?)");
  put.bind(1, cls.name).bind(2, label).bind(3, property).bind(4, cls.nameSpace);
  if (value.isNull()) put.bindNull(5);
  else put.bind(5, storedText(value));
  return put.run();
}

DWORD scriptedReturn(Transaction& tx, const ClassDef& cls, const std::u16string& label, const std::u16string& method,
                     std::optional<std::int64_t>& out) {
  out.reset();
  Statement q = tx.prepare(
      "SELECT returnValue FROM wmi_method WHERE namespace = ? AND class = ? AND method = ? AND (instance = ? OR "
      "instance = '') ORDER BY instance DESC LIMIT 1");
  q.bind(1, cls.nameSpace).bind(2, cls.name).bind(3, method).bind(4, label);
  if (q.next()) out = q.integer(0);
  return q.run();
}

}  // namespace kes::wmi
