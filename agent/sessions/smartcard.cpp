#include "agent/sessions/smartcard.h"

#include <cstdarg>
#include <cstdio>

#include "collectors/files.h"
#include "collectors/launch.h"
#include "platform/devices/devices.h"
#include "platform/devices/inf.h"
#include "platform/text/utf.h"

namespace kes::agent::sessions {
namespace {

constexpr std::size_t kMaxPath = 259;
constexpr std::size_t kMaxHardwareIds = 10;
constexpr std::size_t kMinHardwareId = 3;

std::uint32_t Load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The setup functions' errors: Win32 codes as HRESULTs, SetupAPI's own codes as they are.
DWORD SetupResult(DWORD code) { return code >= 1 && code <= 15299 ? 0x80070000u | code : code; }

std::u16string DriverFile(const machine::Machine& computer, std::u16string_view extension) {
  return collectors::GetModuleFolder(computer, false) + u"\\" + std::u16string(kReaderDriverName) +
         std::u16string(extension);
}

}  // namespace

DWORD ChannelResult(DWORD code) {
  if (code == 0 || (code & 0x80000000u)) return code;
  return 0x80070000u | (code & 0xFFFFu);
}

DWORD ParseRawBlock(std::span<const std::uint8_t> bytes, RawBlock& out) {
  out = RawBlock{};
  if (bytes.size() < RawBlock::kMinimum) return ERROR_INVALID_PARAMETER;
  const std::uint32_t length = Load32(bytes.data() + 12);
  if (length < RawBlock::kMinimum || length > bytes.size()) return ERROR_INVALID_PARAMETER;
  const std::span<const std::uint8_t> block = bytes.first(length);
  const std::uint32_t command = Load32(block.data() + 8);
  if (command == RawBlock::kCardRemoved) {
    out.command = command;
    return ERROR_SUCCESS;
  }
  if (command != RawBlock::kCardConnected || block.size() < RawBlock::kConnectMinimum) return ERROR_INVALID_PARAMETER;
  const std::uint32_t cardLength = Load32(block.data() + 20);
  if (cardLength > RawBlock::kCardDataMax || 24 + static_cast<std::size_t>(cardLength) > block.size())
    return ERROR_INVALID_PARAMETER;
  out.command = command;
  out.cardData.assign(block.begin() + 24, block.begin() + 24 + cardLength);
  return ERROR_SUCCESS;
}

DWORD ReadReaderAnswer(const KesCSFrame& result, std::vector<std::uint8_t>& answer) {
  answer.clear();
  const std::int32_t length = result.Items().empty() ? 0 : result.GetDataInt(0);
  if (length == 0) return ERROR_SUCCESS;
  if (length < 0 || static_cast<std::size_t>(length) > devices::kReaderAnswerMax) return ERROR_INSUFFICIENT_BUFFER;
  if (result.Items().size() < 2 || result.GetDataBinary(1, nullptr, 0) < static_cast<std::size_t>(length))
    return ERROR_INVALID_DATA;
  answer.resize(static_cast<std::size_t>(length));
  // An answer whose text is not hex throughout never reaches the driver as the bytes read before the fault.
  if (result.GetDataBinary(1, answer.data(), answer.size()) != answer.size()) {
    answer.clear();
    return ERROR_INVALID_DATA;
  }
  return ERROR_SUCCESS;
}

std::vector<std::u16string> SplitMultiString(const std::vector<std::u16string>& entries) {
  std::vector<std::u16string> out;
  for (const auto& entry : entries) {
    if (out.size() == kMaxHardwareIds) break;
    if (entry.size() >= kMinHardwareId) out.push_back(entry);
  }
  return out;
}

std::u16string GetReaderInfPath(const machine::Machine& computer) { return DriverFile(computer, u".inf"); }

bool AreReaderDriverFilesPresent(const machine::Machine& computer) {
  const std::u16string folder = collectors::GetModuleFolder(computer, false);
  if (folder.empty()) return false;
  for (const std::u16string& path : {DriverFile(computer, u".sys"), DriverFile(computer, u".inf"),
                                     folder + u"\\" + std::u16string(kReaderCoInstaller)})
    if (!collectors::FileSystemObjectExists(computer, path) || collectors::IsDirectory(computer, path)) return false;
  return true;
}

DWORD FindVirtualDriver(const machine::Machine& computer, std::u16string& interfacePath) {
  interfacePath.clear();
  const devices::DeviceManager manager(computer);
  std::vector<std::u16string> classes;
  if (const DWORD err = manager.classGuidsFromName(kReaderSetupClass, classes)) {
    ReaderDebugPrint("SetupDiClassGuidsFromNameEx failed - %x\n", err);
    return ERROR_DEV_NOT_EXIST;
  }
  for (const std::u16string& guid : classes) {
    std::vector<devices::DeviceInterface> interfaces;
    if (const DWORD err = manager.interfaces(guid, interfaces)) {
      ReaderDebugPrint("SetupDiGetClassDevsEx failed - %x\n", err);
      continue;
    }
    for (const auto& iface : interfaces) {
      registry::Value ids;
      std::vector<std::u16string> list;
      if (const DWORD err = manager.registryProperty(iface.instanceId, SPDRP_HARDWAREID, ids)) {
        ReaderDebugPrint("VRDRCGetDeviceProperty failed - %x\n", err);
        continue;
      }
      if (ids.toMultiString(list)) continue;
      for (const auto& id : SplitMultiString(list))
        if (text::equalsNoCase(id, devices::kVirtualReaderHardwareId)) {
          interfacePath = iface.path;
          return ERROR_SUCCESS;
        }
    }
  }
  return ERROR_DEV_NOT_EXIST;
}

bool IsVirtualReaderInstalled(const machine::Machine& computer) {
  std::u16string path;
  return FindVirtualDriver(computer, path) == ERROR_SUCCESS;
}

DWORD InstallVirtualReader(const machine::Machine& computer, std::u16string_view infPath) {
  if (IsVirtualReaderInstalled(computer)) return ERROR_SUCCESS;
  if (infPath.size() > kMaxPath) return kPathTooLongHr;
  devices::InfFile inf;
  if (const DWORD err = devices::readInf(computer, infPath, inf)) return SetupResult(err);
  const devices::DeviceManager manager(computer);
  std::u16string instanceId;
  if (const DWORD err =
          manager.registerRootDevice(inf.classGuid, {std::u16string(devices::kVirtualReaderHardwareId)}, instanceId))
    return SetupResult(err);
  bool needReboot = false;
  if (const DWORD err = manager.updateDriver(devices::kVirtualReaderHardwareId, inf, true, needReboot))
    return SetupResult(err);
  return needReboot ? kNeedsRestartHr : ERROR_SUCCESS;
}

void ReaderDebugPrint(const char* format, ...) {
  char line[255];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fputs(line, stdout);
  std::fflush(stdout);
}

DWORD GetSmartCardReaderState(KesCSFrame& frame, const machine::Machine& computer) {
  frame.RemoveAllData();
  frame.AddDataUInt(AreReaderDriverFilesPresent(computer) ? 1 : 0);
  return ERROR_SUCCESS;
}

}  // namespace kes::agent::sessions
