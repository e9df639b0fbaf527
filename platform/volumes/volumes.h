// The drives of a simulated computer: one volume per letter (type, device type, file system, serial,
// label, sizes, quota, model, bus, a substituted folder), each with its drive_<x> folder in the machine
// root, answered as GetLogicalDriveStrings, GetDriveType, GetVolumeInformation and GetDiskFreeSpaceEx
// answer. Kept in the `volumes` facility; the Linux host's C: takes its sizes from statvfs of drive_c.
// Volumes is a small copyable handle; every operation is thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/win32/volumes.h"

namespace kes::volumes {

// The `volumes` facility: table volume.
const machine::Facility& volumeFacility();

struct Volume {
  char16_t letter = u'C';
  UINT type = DRIVE_FIXED;
  DWORD deviceType = FILE_DEVICE_DISK;
  std::u16string fileSystem;
  DWORD serial = 0;
  std::u16string label;
  ULONGLONG totalBytes = 0;
  ULONGLONG freeBytes = 0;
  ULONGLONG userFreeBytes = 0;  // free to the caller: less than freeBytes under a quota
  bool quota = false;
  bool media = true;  // a removable or optical drive without a medium is not ready
  std::u16string model;
  std::u16string bus;
  std::u16string subst;  // the folder a substituted drive stands for ("C:\Data"), else empty
};

// GetVolumeInformation's answer.
struct VolumeInformation {
  std::u16string label;
  DWORD serial = 0;
  DWORD maxComponentLength = 255;
  DWORD flags = 0;
  std::u16string fileSystem;
};

// GetDiskFreeSpaceEx's answer.
struct DiskSpace {
  ULONGLONG freeBytesAvailable = 0;
  ULONGLONG totalBytes = 0;
  ULONGLONG totalFreeBytes = 0;
};

// Where a share of a computer lies: the Windows path of its folder on that computer
// (ERROR_BAD_NET_NAME for no such share). The drive shares "X$" and ADMIN$ need none.
using ShareResolver =
    std::function<DWORD(std::u16string_view computer, std::u16string_view share, std::u16string& path)>;
// The network-management store plugs in here; without one only the drive shares resolve.
void setShareResolver(ShareResolver resolver);

class Volumes {
 public:
  Volumes() = default;
  explicit Volumes(machine::Machine machine) : machine_(std::move(machine)) {}
  // This computer when empty (Machine::open's codes).
  static DWORD open(std::u16string_view computer, Volumes& out);
  const machine::Machine& machine() const { return machine_; }

  // In letter order; the Linux host's C: with its live sizes.
  DWORD list(std::vector<Volume>& out) const;
  // GetLogicalDriveStrings: "C:\", "D:\" ...
  DWORD logicalDriveStrings(std::vector<std::u16string>& out) const;
  // GetDriveType of a root ("C:", "C:\", "c:/"; DRIVE_REMOTE for a share's "\\HOST\SHARE\"):
  // DRIVE_NO_ROOT_DIR for anything else or a letter without a volume; DRIVE_UNKNOWN when the store cannot
  // be read.
  UINT driveType(std::u16string_view root) const;
  // GetVolumeInformation of a root: ERROR_INVALID_NAME for no root, ERROR_PATH_NOT_FOUND for a letter
  // without a volume, ERROR_NOT_READY for a drive without a medium.
  DWORD volumeInformation(std::u16string_view root, VolumeInformation& out) const;
  // GetDiskFreeSpaceEx of any path on a drive ("C:", "C:\A") or a share ("\\HOST\SHARE\A"):
  // ERROR_BAD_PATHNAME for a path on neither, ERROR_PATH_NOT_FOUND for a letter without a volume,
  // ERROR_NOT_READY for a drive without a medium, the network codes for unknown computers and shares.
  DWORD diskFreeSpace(std::u16string_view path, DiskSpace& out) const;

 private:
  DWORD volume(char16_t letter, Volume& out) const;
  machine::Machine machine_;
};

}  // namespace kes::volumes
