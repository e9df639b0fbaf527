#include "platform/amt/amt.h"

#include "platform/machine/facilities.h"
#include "platform/machine/opening.h"
#include "platform/power/power.h"
#include "platform/text/utf.h"
#include "platform/wmi/provider.h"
#include "platform/wmi/service.h"

namespace kes::embedded {
extern const std::string_view amtSeed;
}

namespace kes::amt {
namespace {

using machine::Arg;
using machine::Column;
using machine::ColumnType;
using machine::Statement;
using machine::Table;
using machine::Transaction;

constexpr Column kAmtColumns[] = {
    {"present", ColumnType::Boolean, false, false, "false"},
    {"ready", ColumnType::Boolean, false, false, "false"},
    {"tls", ColumnType::Boolean, false, false, "false"},
    {"firmware", ColumnType::Text, false, false, "\"\""},
    {"capabilities", ColumnType::Integer, false, false, "0"},
    {"address", ColumnType::Text, false, false, "\"\""},
    {"mac", ColumnType::Text, false, false, "\"\""},
    {"portalUrl", ColumnType::Text, false, false, "\"\""},
    {"mountedImage", ColumnType::Text, false, false, "\"\""},
    {"bootTarget", ColumnType::Text, false, false, "\"\""},
};
constexpr Table kTables[] = {{"amt", kAmtColumns}};

DWORD oneRow(Transaction& tx) {
  Statement q = tx.prepare("SELECT COUNT(*) FROM amt");
  if (!q.next()) return q.error() ? q.error() : ERROR_FILE_CORRUPT;
  return q.integer(0) == 1 ? ERROR_SUCCESS : ERROR_FILE_CORRUPT;
}

constexpr machine::Facility kFacility{"amt", 1, kTables, {}, nullptr, nullptr, oneRow};

DWORD readRow(Transaction& tx, AmtRecord& out) {
  Statement q = tx.prepare(
      "SELECT present, ready, tls, firmware, capabilities, address, mac, portalUrl, mountedImage, bootTarget FROM amt");
  if (!q.next()) return q.error() ? q.error() : ERROR_FILE_CORRUPT;
  out.present = q.integer(0) != 0;
  out.ready = q.integer(1) != 0;
  out.tls = q.integer(2) != 0;
  out.firmware = q.text(3);
  out.capabilities = static_cast<DWORD>(q.integer(4));
  out.address = q.text(5);
  out.mac = q.text(6);
  out.portalUrl = q.text(7);
  out.mountedImage = q.text(8);
  out.bootTarget = q.text(9);
  return ERROR_SUCCESS;
}

DWORD setBootTarget(Transaction& tx, std::u16string_view target) {
  return tx.prepare("UPDATE amt SET bootTarget = ?").bind(1, target).run();
}

class MeSystemView final : public wmi::Provider {
 public:
  std::vector<const machine::Facility*> facilities() const override { return {&amtFacility()}; }
  HRESULT enumerate(const machine::Machine& m, const wmi::ClassDef&, std::vector<wmi::PropertyValues>& out) const override {
    AmtRecord r;
    if (const DWORD err = Amt(m).read(r)) return wmi::toHresult(err);
    if (!r.present) return WBEM_S_NO_ERROR;
    out.push_back({{u"Name", wmi::CimValue::string(u"Intel(r) AMT")},
                   {u"FWVersion", wmi::CimValue::string(r.firmware)},
                   {u"EnabledCapabilities", wmi::CimValue::uint(r.capabilities)}});
    return WBEM_S_NO_ERROR;
  }
};

class EthernetPortView final : public wmi::Provider {
 public:
  std::vector<const machine::Facility*> facilities() const override { return {&amtFacility()}; }
  HRESULT enumerate(const machine::Machine& m, const wmi::ClassDef&, std::vector<wmi::PropertyValues>& out) const override {
    AmtRecord r;
    if (const DWORD err = Amt(m).read(r)) return wmi::toHresult(err);
    if (!r.present) return WBEM_S_NO_ERROR;
    out.push_back({{u"InstanceID", wmi::CimValue::string(u"Intel(r) AMT Ethernet Port Settings 0")},
                   {u"IPAddress", r.address.empty() ? wmi::CimValue::null(CIM_STRING) : wmi::CimValue::string(r.address)},
                   {u"MACAddress", r.mac.empty() ? wmi::CimValue::null(CIM_STRING) : wmi::CimValue::string(r.mac)}});
    return WBEM_S_NO_ERROR;
  }
};

}  // namespace

const machine::Facility& amtFacility() { return machine::seededFacility<kFacility, embedded::amtSeed>(); }
[[maybe_unused]] const bool amtFacilityRegistered = machine::registerFacility(amtFacility);

DWORD Amt::open(std::u16string_view computer, Amt& out) { return machine::openHandle(computer, out); }

DWORD Amt::read(AmtRecord& out) const {
  out = {};
  if (!machine_) return ERROR_INVALID_HANDLE;
  return machine_.read(amtFacility(), "Read", {}, [&](Transaction& tx) { return readRow(tx, out); });
}

DWORD Amt::operate(std::string_view op, std::u16string_view by, const std::vector<Arg>& extra,
                   DWORD (*body)(const machine::Machine&, Transaction&, const AmtRecord&)) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  std::vector<Arg> args = {{u"by", std::u16string(by)}};
  args.insert(args.end(), extra.begin(), extra.end());
  return machine_.write(amtFacility(), op, {}, args, [&](Transaction& tx) -> DWORD {
    AmtRecord r;
    if (const DWORD err = readRow(tx, r)) return err;
    if (!r.present) return ERROR_NOT_SUPPORTED;
    if (!r.ready) return ERROR_NOT_READY;
    return body(machine_, tx, r);
  });
}

DWORD Amt::powerOn(std::u16string_view by) const {
  return operate("powerOn", by, {}, [](const machine::Machine& m, Transaction& tx, const AmtRecord&) -> DWORD {
    if (const DWORD err = setBootTarget(tx, u"")) return err;
    return power::Power(m).powerOn(u"amt");
  });
}

DWORD Amt::powerOff(std::u16string_view by) const {
  return operate("powerOff", by, {}, [](const machine::Machine& m, Transaction&, const AmtRecord&) -> DWORD {
    return power::Power(m).powerOff(u"amt");
  });
}

DWORD Amt::restart(std::u16string_view by) const {
  return operate("restart", by, {}, [](const machine::Machine& m, Transaction& tx, const AmtRecord&) -> DWORD {
    if (const DWORD err = setBootTarget(tx, u"")) return err;
    return power::Power(m).reset(u"amt");
  });
}

DWORD Amt::restartToBios(std::u16string_view by) const {
  return operate("restartToBios", by, {}, [](const machine::Machine& m, Transaction& tx, const AmtRecord&) -> DWORD {
    if (const DWORD err = setBootTarget(tx, u"bios")) return err;
    return power::Power(m).reset(u"amt");
  });
}

DWORD Amt::restartToImage(std::u16string_view by) const {
  return operate("restartToImage", by, {}, [](const machine::Machine& m, Transaction& tx, const AmtRecord& r) -> DWORD {
    if (r.mountedImage.empty()) return ERROR_NOT_FOUND;
    if (const DWORD err = setBootTarget(tx, u"image")) return err;
    return power::Power(m).reset(u"amt");
  });
}

DWORD Amt::mount(std::u16string_view image, std::u16string_view by) const {
  if (image.empty()) return ERROR_INVALID_PARAMETER;
  const std::u16string path(image);
  if (!machine_) return ERROR_INVALID_HANDLE;
  std::vector<Arg> args = {{u"by", std::u16string(by)}, {u"image", path}};
  return machine_.write(amtFacility(), "mount", {}, args, [&](Transaction& tx) -> DWORD {
    AmtRecord r;
    if (const DWORD err = readRow(tx, r)) return err;
    if (!r.present) return ERROR_NOT_SUPPORTED;
    if (!r.ready) return ERROR_NOT_READY;
    return tx.prepare("UPDATE amt SET mountedImage = ?").bind(1, path).run();
  });
}

DWORD Amt::unmount(std::u16string_view by) const {
  return operate("unmount", by, {}, [](const machine::Machine&, Transaction& tx, const AmtRecord&) -> DWORD {
    return tx.exec("UPDATE amt SET mountedImage = ''");
  });
}

void registerMeProviders() {
  wmi::registerProvider(u"root\\Intel_ME", u"ME_System", std::make_shared<MeSystemView>());
  wmi::registerProvider(u"root\\Intel_ME", u"AMT_EthernetPortSettings", std::make_shared<EthernetPortView>());
}
[[maybe_unused]] const bool meProvidersAdded = wmi::addBuiltinProviders(registerMeProviders);

}  // namespace kes::amt
