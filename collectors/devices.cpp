#include "collectors/devices.h"

#include <string>

#include "platform/accounts/token.h"

namespace kes::collectors {
namespace {

// 1200 for no present device of that id; another failure as it is.
DWORD FindDevice(const machine::Machine& computer, std::u16string_view instanceId, devices::Device& out) {
  const DWORD rc = instanceId.empty() ? ERROR_NO_SUCH_DEVINST : devices::DeviceManager(computer).find(instanceId, out);
  return rc == ERROR_NO_SUCH_DEVINST ? ERROR_BAD_DEVICE : rc;
}

// The parent of the class's first present device.
DWORD FindClassParentDevNode(const devices::DeviceManager& manager, std::u16string_view classGuid,
                             std::u16string& devnode) {
  std::u16string_view bare = classGuid;
  if (!bare.empty() && bare.front() == u'{') bare.remove_prefix(1);
  if (!bare.empty() && bare.back() == u'}') bare.remove_suffix(1);
  std::u16string normalized;
  if (bare.empty() || !devices::normalizeClassGuid(bare, normalized)) return ERROR_INVALID_PARAMETER;
  devices::DeviceSet set;
  if (const DWORD rc = manager.getClassDevs(normalized, DIGCF_PRESENT, set)) return rc;
  const devices::Device* first = nullptr;
  if (const DWORD rc = set.item(0, first)) return rc;
  return manager.getParent(first->instanceId, devnode) == CR_SUCCESS ? ERROR_SUCCESS : ERROR_NO_SUCH_DEVINST;
}

}  // namespace


std::optional<devices::Device> FindDeviceByInstanceId(const machine::Machine& computer,
                                                      std::u16string_view instanceId) {
  devices::Device device;
  if (FindDevice(computer, instanceId, device)) return std::nullopt;
  return device;
}

DWORD ChangeDeviceState(const machine::Machine& computer, std::u16string_view instanceId, bool disable) {
  devices::Device device;
  if (const DWORD rc = FindDevice(computer, instanceId, device)) return rc;
  return devices::DeviceManager(computer).changeState(instanceId, disable ? DICS_DISABLE : DICS_ENABLE);
}

DWORD RemoveDevice(const machine::Machine& computer, std::u16string_view instanceId, bool& needReboot) {
  devices::Device device;
  if (const DWORD rc = FindDevice(computer, instanceId, device)) return rc;
  bool reboot = false;
  const DWORD rc = devices::DeviceManager(computer).remove(instanceId, reboot);
  if (rc == 0 && reboot) needReboot = true;
  return rc;
}

DWORD RescanDevices(const machine::Machine& computer, bool normal, std::u16string_view instanceId,
                    std::u16string_view classGuid) {
  if (const accounts::TokenPtr token = accounts::currentToken()) token->adjustPrivilege(u"SeLoadDriverPrivilege", true);
  const devices::DeviceManager manager(computer);
  std::u16string devnode;
  if (!instanceId.empty()) {
    if (const CONFIGRET cr = manager.locateDevNode(instanceId, 0, devnode)) return cr;
  } else if (!classGuid.empty()) {
    if (const DWORD rc = FindClassParentDevNode(manager, classGuid, devnode)) return rc;
  } else if (const CONFIGRET cr = manager.locateDevNode({}, 0, devnode)) {
    return cr;
  }
  return manager.reenumerate(devnode, normal ? CM_REENUMERATE_NORMAL : CM_REENUMERATE_RETRY_INSTALLATION);
}

}  // namespace kes::collectors
