// The management engine (Intel AMT) of a simulated computer: whether it is there and provisioned, TLS, the
// firmware, capabilities, its own address and portal, and the disk image it has mounted. Its power
// operations act on the computer's power store whatever state the computer is in, as the engine answers
// over the network on its own; each is journalled. A root\Intel_ME view reads this store. Amt is a small
// copyable handle; every operation is thread-safe and shared with the computer's other processes.
#pragma once

#include <string>
#include <string_view>

#include "platform/machine/machine.h"

namespace kes::amt {

// The `amt` facility: one row, table amt.
const machine::Facility& amtFacility();

struct AmtRecord {
  bool present = false;
  bool ready = false;  // provisioned
  bool tls = false;
  std::u16string firmware;  // "8.1.40"
  DWORD capabilities = 0;   // bit 0: AMT enabled
  std::u16string address;
  std::u16string mac;
  std::u16string portalUrl;  // "https://192.168.10.22:16993"
  std::u16string mountedImage;
  std::u16string bootTarget;  // what the last restart booted: "", "bios" or "image"
};

class Amt {
 public:
  Amt() = default;
  explicit Amt(machine::Machine machine) : machine_(std::move(machine)) {}
  // "\\NAME", "NAME" or this computer when empty (Machine::open's codes).
  static DWORD open(std::u16string_view computer, Amt& out);
  const machine::Machine& machine() const { return machine_; }

  DWORD read(AmtRecord& out) const;

  // The operations answer ERROR_NOT_SUPPORTED without a management engine and ERROR_NOT_READY while it is
  // not provisioned. `by` names the caller in the journal.
  DWORD powerOn(std::u16string_view by) const;
  DWORD powerOff(std::u16string_view by) const;
  DWORD restart(std::u16string_view by) const;
  // A restart into the firmware's setup.
  DWORD restartToBios(std::u16string_view by) const;
  // A restart from the mounted image: ERROR_NOT_FOUND when none is mounted.
  DWORD restartToImage(std::u16string_view by) const;
  // ERROR_INVALID_PARAMETER for an empty image path.
  DWORD mount(std::u16string_view image, std::u16string_view by) const;
  DWORD unmount(std::u16string_view by) const;

 private:
  DWORD operate(std::string_view op, std::u16string_view by, const std::vector<machine::Arg>& extra,
                DWORD (*body)(const machine::Machine&, machine::Transaction&, const AmtRecord&)) const;
  machine::Machine machine_;
};

// Registers the root\Intel_ME classes ME_System and AMT_EthernetPortSettings, read from this store.
void registerMeProviders();

}  // namespace kes::amt
