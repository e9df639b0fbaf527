// The Plug and Play devices of a simulated computer, as SetupAPI and the configuration manager show them:
// the device tree (instance ids compared exactly, parents, present, enabled, problems, status bits), their
// registry properties, device interfaces, setup classes and the processors. Kept in the `devices`
// facility of machine.db; seeding also writes the registry keys that readers of the Enum and Class keys
// expect. DeviceManager is a small copyable handle; every operation is thread-safe and shared with the
// computer's other processes (the agent and the device bridge).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/devices/inf.h"
#include "platform/machine/machine.h"
#include "platform/registry/value.h"
#include "platform/win32/devices.h"

namespace kes::devices {

// The `devices` facility: tables device, device_iface, device_class and processor.
const machine::Facility& deviceFacility();

// The root of the device tree, as CM_Locate_DevNode names it for an empty id.
inline constexpr std::u16string_view kRootDevNode = u"HTREE\\ROOT\\0";

struct Device {
  std::u16string instanceId;
  std::u16string parent;  // the root's id for devices enumerated by the root
  std::u16string classGuid;  // "{4d36e972-...}", empty for a device without a setup class
  std::u16string className;  // from the class table
  std::u16string description;
  std::u16string friendlyName;
  std::u16string manufacturer;
  std::u16string service;
  std::vector<std::u16string> hardwareIds;
  std::u16string driver;  // the driver key below Control\Class, "{guid}\0001"
  ULONGLONG driverDate = 0;  // FILETIME, 0 when none
  std::u16string driverVersion;
  std::u16string driverProvider;
  std::u16string bus;    // the DeviceID of its Win32_Bus, empty when on none
  std::u16string wmiId;  // the DeviceID WMI reports (the instance id unless the fixture says otherwise)
  bool inWmi = true;     // whether Win32_PnPEntity lists it
  bool present = true;
  bool enabled = true;
  ULONG problem = 0;  // as seeded, the problem of an enabled device
  ULONG status = 0;   // as seeded, the status bits of an enabled device
  bool rebootOnRemove = false;
  bool reappearsOnRescan = true;

  // CM_Get_DevNode_Status: a disabled device is stopped, has DN_HAS_PROBLEM and problem CM_PROB_DISABLED.
  ULONG nodeStatus() const;
  ULONG nodeProblem() const;
};

// A device interface: its path, interface class and device.
struct DeviceInterface {
  std::u16string path;
  std::u16string interfaceClass;
  std::u16string instanceId;
};

// A setup class: its GUID, name ("Net") and caption ("Network adapters").
struct DeviceClass {
  std::u16string guid;
  std::u16string name;
  std::u16string caption;
};

// One processor package, as Win32_Processor shows it.
struct Processor {
  std::u16string deviceId;  // "CPU0"
  std::u16string name;      // the brand string
  std::u16string description;  // "Intel64 Family 6 Model 58 Stepping 9"
  std::u16string manufacturer;
  std::u16string processorId;
  std::u16string socket;
  WORD architecture = 9;
  WORD family = 0;
  WORD addressWidth = 64;
  WORD dataWidth = 64;
  DWORD maxClockSpeed = 0;  // MHz
  DWORD extClock = 0;
  DWORD cores = 1;
  DWORD logicalProcessors = 1;
  WORD revision = 0;
  DWORD l2CacheSize = 0;  // KB
  DWORD l3CacheSize = 0;
};

// SetupDiGetClassDevs's answer: the devices in listing order (instance id order).
struct DeviceSet {
  std::vector<Device> devices;
  // SetupDiEnumDeviceInfo: ERROR_NO_MORE_ITEMS past the end.
  DWORD item(DWORD index, const Device*& out) const;
};

// "{...}" of a class GUID given with or without braces; false when it is no GUID.
bool normalizeClassGuid(std::u16string_view text, std::u16string& out);

class DeviceManager {
 public:
  DeviceManager() = default;
  explicit DeviceManager(machine::Machine machine) : machine_(std::move(machine)) {}
  // This computer when empty (Machine::open's codes).
  static DWORD open(std::u16string_view computer, DeviceManager& out);
  const machine::Machine& machine() const { return machine_; }

  // SetupDiGetClassDevs: with DIGCF_ALLCLASSES every device, else those of classGuid (ERROR_INVALID_CLASS
  // for a malformed GUID); with DIGCF_PRESENT only present ones.
  DWORD getClassDevs(std::u16string_view classGuid, DWORD flags, DeviceSet& out) const;
  // A present device by its exact instance id; ERROR_NO_SUCH_DEVINST when none.
  DWORD find(std::u16string_view instanceId, Device& out) const;
  // SetupDiGetDeviceRegistryProperty (SPDRP_*): texts as REG_SZ, hardware ids as REG_MULTI_SZ;
  // ERROR_INVALID_DATA when the device has no such property, ERROR_NO_SUCH_DEVINST for no present device.
  DWORD registryProperty(std::u16string_view instanceId, DWORD property, registry::Value& out) const;
  // DIF_PROPERTYCHANGE with DICS_ENABLE, DICS_DISABLE or DICS_PROPCHANGE on a present device.
  DWORD changeState(std::u16string_view instanceId, DWORD stateChange) const;
  // DIF_REMOVE: the device and the devices below it are no longer present and their Enum keys go;
  // needReboot tells DI_NEEDREBOOT.
  DWORD remove(std::u16string_view instanceId, bool& needReboot) const;
  // The interface at a path (compared without case) of a present device; ERROR_FILE_NOT_FOUND when none.
  DWORD interfaceAt(std::u16string_view path, DeviceInterface& out) const;
  // The interfaces of one interface class whose devices are present.
  DWORD interfaces(std::u16string_view interfaceClass, std::vector<DeviceInterface>& out) const;
  // SetupDiClassGuidsFromName: the classes of that name (compared without case), maybe none.
  DWORD classGuidsFromName(std::u16string_view name, std::vector<std::u16string>& out) const;
  DWORD classes(std::vector<DeviceClass>& out) const;
  DWORD processors(std::vector<Processor>& out) const;

  // Installing a device from an INF file. registerRootDevice is SetupDiCreateDeviceInfo with a generated
  // id, its hardware ids and DIF_REGISTERDEVICE in one: a new present device "ROOT\<CLASS NAME>\NNNN" (the
  // first free number) of that setup class under the root, without a driver; ERROR_INVALID_CLASS for a
  // class the computer does not know, ERROR_INVALID_PARAMETER without a hardware id.
  DWORD registerRootDevice(std::u16string_view classGuid, const std::vector<std::u16string>& hardwareIds,
                           std::u16string& instanceId) const;
  // UpdateDriverForPlugAndPlayDevices: every present device with the hardware id (compared without case)
  // takes the INF's driver for it: its class, description, manufacturer, provider, date, version and
  // service, a driver key, and an interface per AddInterface ("\\?\<instance id with # for \>#{guid}").
  // ERROR_NO_DRIVER_SELECTED when the INF has no model for the id, ERROR_NO_SUCH_DEVINST when no present
  // device has it, ERROR_NO_MORE_ITEMS without force when every such device has that driver version already.
  // needReboot: a driver was replaced on a device that cannot be stopped without a restart.
  DWORD updateDriver(std::u16string_view hardwareId, const InfFile& inf, bool force, bool& needReboot) const;

  // The configuration manager. Devnodes are named by instance id; an empty id locates the root.
  // CM_LOCATE_DEVNODE_PHANTOM also finds devices that are not present. CR_NO_SUCH_DEVNODE when none.
  CONFIGRET locateDevNode(std::u16string_view instanceId, ULONG flags, std::u16string& devnode) const;
  CONFIGRET getDevNodeStatus(std::u16string_view devnode, ULONG& status, ULONG& problem) const;
  CONFIGRET getParent(std::u16string_view devnode, std::u16string& parent) const;
  // CM_Reenumerate_DevNode: devices below the devnode that were removed and reappear on a rescan are
  // present again, with their registry keys; `returned` (may be null) names them.
  CONFIGRET reenumerate(std::u16string_view devnode, ULONG flags, std::vector<std::u16string>* returned = nullptr) const;

 private:
  machine::Machine machine_;
};

}  // namespace kes::devices
