// Test support: the virtual smart-card reader driver's files (its INF, its ".sys" and the WDF
// co-installer) written into a folder of a machine root, and the agent's side of a registered reader
// (two eventfds) for tests that play a program's commands into it.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/fs/winpath.h"

namespace kes::testing {

inline constexpr std::string_view kReaderInf =
    "; The virtual smart-card reader\r\n"
    "[Version]\r\n"
    "Signature = \"$Windows NT$\"\r\n"
    "Class = SmartCardReader\r\n"
    "ClassGuid = {50DD5230-BA8A-11D1-BF5D-0000F805F530}\r\n"
    "Provider = %Maker%\r\n"
    "DriverVer = 03/14/2011,2.1.0.7\r\n"
    "\r\n"
    "[Manufacturer]\r\n"
    "%Maker% = Readers, NTamd64\r\n"
    "\r\n"
    "[Readers.NTamd64]\r\n"
    "%ReaderDesc% = ReaderInstall, ROOT\\HALBROOK-VIRTUAL_READER\r\n"
    "\r\n"
    "[ReaderInstall.Services]\r\n"
    "AddService = KesSCRdrv, 0x00000002, ReaderService\r\n"
    "\r\n"
    "[ReaderInstall.Interfaces]\r\n"
    "AddInterface = {50DD5230-BA8A-11D1-BF5D-0000F805F530}\r\n"
    "\r\n"
    "[Strings]\r\n"
    "Maker = \"Halbrook Systems\"\r\n"
    "ReaderDesc = \"Halbrook Virtual Smart Card Reader\"\r\n";

// The host path of a Windows path on a computer; empty when it has none.
inline std::filesystem::path hostPath(std::u16string_view windowsPath, std::u16string_view computer) {
  const auto result = fs::fromWindowsPath(windowsPath, computer);
  return result ? result.path : std::filesystem::path();
}

inline void writeHostFile(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// "KesSCRdrv.inf", "KesSCRdrv.sys" and "WdfCoInstaller01009.dll" in the folder (a Windows path).
inline void writeReaderDriverFiles(std::u16string_view folder, std::u16string_view computer,
                                   std::string_view inf = kReaderInf) {
  const std::u16string base(folder);
  writeHostFile(hostPath(base + u"\\KesSCRdrv.inf", computer), inf);
  writeHostFile(hostPath(base + u"\\KesSCRdrv.sys", computer), "MZ driver");
  writeHostFile(hostPath(base + u"\\WdfCoInstaller01009.dll", computer), "MZ co-installer");
}

// Two eventfds, closed with the object.
struct EventPair {
  int send = ::eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE);  // one wake-up per command
  int receive = ::eventfd(0, EFD_CLOEXEC);
  EventPair() = default;
  EventPair(const EventPair&) = delete;
  EventPair& operator=(const EventPair&) = delete;
  ~EventPair() {
    ::close(send);
    ::close(receive);
  }
};

}  // namespace kes::testing
