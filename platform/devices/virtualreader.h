// The virtual smart-card reader as its driver (KesSCRdrv, outside this system) presents it to the processes
// of a computer. The driver lives in the process: each installed reader device (hardware id
// "ROOT\HALBROOK-VIRTUAL_READER") is one VirtualReader object per computer and interface path, made when
// first opened. A program's reader command goes in through VirtualReader::transmit; the agent's side
// opens the device by its interface path (DeviceFile), registers two events with the 64-byte request of
// control code 0x00312400, and on the "send" event reads the command and writes the answer, then sets the
// "receive" event. Commands and answers travel over a socket pair (one message each); the events are
// eventfds whose descriptors the registration carries as 64-bit values.
// Thread-safe: transmit takes one command at a time; any thread may use a DeviceFile it owns.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/win32/types.h"

namespace kes::devices {

inline constexpr std::u16string_view kVirtualReaderHardwareId = u"ROOT\\HALBROOK-VIRTUAL_READER";
// The driver-registration request: 64 bytes in, nothing out.
inline constexpr DWORD kReaderRegistrationCode = 0x00312400;
inline constexpr std::size_t kReaderRegistrationSize = 64;
inline constexpr std::uint32_t kReaderRegister = 1;
inline constexpr std::uint32_t kReaderUnregister = 2;
// The largest command block the driver passes on, and the largest answer it takes back.
inline constexpr std::size_t kReaderCommandMax = 1024;
inline constexpr std::size_t kReaderAnswerMax = 65538;

// The 64-byte registration: operation, then the two event descriptors sign-extended to 64 bits.
std::vector<std::uint8_t> readerRegistration(std::uint32_t operation, int sendEvent, int receiveEvent);

class VirtualReader {
 public:
  // The reader of a present device with the virtual reader's hardware id at that interface path:
  // ERROR_FILE_NOT_FOUND when the computer has no such interface of a present device, ERROR_NOT_SUPPORTED
  // when the device is no virtual reader.
  static DWORD find(const machine::Machine& computer, std::u16string_view interfacePath,
                    std::shared_ptr<VirtualReader>& out);
  ~VirtualReader();
  VirtualReader(const VirtualReader&) = delete;
  VirtualReader& operator=(const VirtualReader&) = delete;

  // A program's command through the reader: the agent's answer (empty when it wrote none).
  // ERROR_NOT_READY while no agent is registered, ERROR_INVALID_PARAMETER for an empty command or one above
  // kReaderCommandMax, WAIT_TIMEOUT when the agent does not answer within timeoutMs.
  DWORD transmit(std::span<const std::uint8_t> command, std::vector<std::uint8_t>& answer, int timeoutMs);
  bool registered() const;

  // The device's control codes: the registration (operation 1 keeps copies of the two events, 2 lets them
  // go); ERROR_INVALID_FUNCTION for another code, ERROR_INVALID_PARAMETER for a malformed request,
  // ERROR_INVALID_HANDLE when a descriptor is no eventfd of this process.
  DWORD control(DWORD code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out, DWORD& returned);
  // A descriptor of the agent's end of the socket pair, for a new handle; -1 with errno on failure.
  int duplicateAgentEnd() const;

 private:
  VirtualReader(int agentEnd, int driverEnd) : agentEnd_(agentEnd), driverEnd_(driverEnd) {}
  void dropEvents();  // under lock_

  const int agentEnd_, driverEnd_;
  mutable std::mutex lock_;     // the events
  std::mutex transmitLock_;     // one command at a time
  int sendEvent_ = -1, receiveEvent_ = -1;  // the driver's own copies
};

// CreateFile on a device interface path: a handle to the device. Movable, closed by its destructor.
class DeviceFile {
 public:
  DeviceFile() = default;
  ~DeviceFile() { close(); }
  DeviceFile(DeviceFile&& other) noexcept;
  DeviceFile& operator=(DeviceFile&& other) noexcept;

  // VirtualReader::find's codes, or the descriptor's error.
  static DWORD open(const machine::Machine& computer, std::u16string_view interfacePath, DeviceFile& out);
  bool isOpen() const { return device_ != nullptr; }
  void close();

  // DeviceIoControl, ReadFile and WriteFile: ERROR_INVALID_HANDLE when closed. A read takes the waiting
  // command (cut to the buffer) or gives ERROR_NO_DATA; an empty write sends nothing.
  DWORD control(DWORD code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out, DWORD& returned) const;
  DWORD read(std::span<std::uint8_t> buffer, DWORD& count) const;
  DWORD write(std::span<const std::uint8_t> data, DWORD& count) const;

 private:
  std::shared_ptr<VirtualReader> device_;
  int fd_ = -1;
};

}  // namespace kes::devices
