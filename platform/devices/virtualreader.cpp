#include "platform/devices/virtualreader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>

#include "platform/devices/devices.h"
#include "platform/fs/descriptor.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace kes::devices {
namespace {

constexpr DWORD kNoData = 232;  // ERROR_NO_DATA

std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::int64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return static_cast<std::int64_t>(v);
}

void store64(std::uint8_t* p, std::int64_t value) {
  const auto v = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool isEventFd(std::int64_t fd) {
  if (fd < 0 || fd > 0x7FFFFFFF || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) return false;
  char link[64] = {};
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
  return n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == "anon_inode:[eventfd]";
}

// Waits for the descriptor to be readable: 1 ready, 0 time-out, -1 failure.
int waitReadable(int fd, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int left = timeoutMs < 0 ? -1
                             : static_cast<int>(std::max<std::int64_t>(
                                   0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now())
                                          .count()));
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    return (p.revents & POLLIN) ? 1 : -1;
  }
}

// Consumes an eventfd's count when it is set.
void consume(int fd) {
  if (waitReadable(fd, 0) != 1) return;
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

struct Readers {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<VirtualReader>> byKey;
};

Readers& readers() {
  static Readers* all = new Readers;  // lives to the process's end, past static destructors
  return *all;
}

}  // namespace

std::vector<std::uint8_t> readerRegistration(std::uint32_t operation, int sendEvent, int receiveEvent) {
  std::vector<std::uint8_t> out(kReaderRegistrationSize, 0);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(operation >> (8 * i));
  store64(out.data() + 8, sendEvent);
  store64(out.data() + 16, receiveEvent);
  return out;
}

DWORD VirtualReader::find(const machine::Machine& computer, std::u16string_view interfacePath,
                          std::shared_ptr<VirtualReader>& out) {
  out.reset();
  const DeviceManager manager(computer);
  DeviceInterface iface;
  if (const DWORD err = manager.interfaceAt(interfacePath, iface)) return err;
  registry::Value ids;
  const DWORD err = manager.registryProperty(iface.instanceId, SPDRP_HARDWAREID, ids);
  if (err == ERROR_NO_SUCH_DEVINST) return ERROR_FILE_NOT_FOUND;
  std::vector<std::u16string> list;
  bool reader = false;
  if (!err && !ids.toMultiString(list))
    for (const auto& id : list) reader = reader || text::equalsNoCase(id, kVirtualReaderHardwareId);
  if (!reader) return ERROR_NOT_SUPPORTED;

  const std::string key = computer.folder().string() + "|" + text::toUtf8(text::toLower(iface.path));
  Readers& all = readers();
  std::lock_guard hold(all.lock);
  if (auto existing = all.byKey[key].lock()) {
    out = std::move(existing);
    return ERROR_SUCCESS;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return win32::lastError();
  out.reset(new VirtualReader(pair[0], pair[1]));
  all.byKey[key] = out;
  return ERROR_SUCCESS;
}

VirtualReader::~VirtualReader() {
  dropEvents();
  ::close(agentEnd_);
  ::close(driverEnd_);
}

void VirtualReader::dropEvents() {
  if (sendEvent_ >= 0) ::close(sendEvent_);
  if (receiveEvent_ >= 0) ::close(receiveEvent_);
  sendEvent_ = receiveEvent_ = -1;
}

bool VirtualReader::registered() const {
  std::lock_guard hold(lock_);
  return sendEvent_ >= 0;
}

int VirtualReader::duplicateAgentEnd() const { return ::fcntl(agentEnd_, F_DUPFD_CLOEXEC, 0); }

DWORD VirtualReader::control(DWORD code, std::span<const std::uint8_t> in, std::span<std::uint8_t>, DWORD& returned) {
  returned = 0;
  if (code != kReaderRegistrationCode) return ERROR_INVALID_FUNCTION;
  if (in.size() != kReaderRegistrationSize) return ERROR_INVALID_PARAMETER;
  const std::uint32_t operation = load32(in.data());
  for (std::size_t i = 4; i < in.size(); ++i)
    if ((i < 8 || i >= 24) && in[i] != 0) return ERROR_INVALID_PARAMETER;
  if (operation == kReaderUnregister) {
    std::lock_guard hold(lock_);
    dropEvents();
    return ERROR_SUCCESS;
  }
  if (operation != kReaderRegister) return ERROR_INVALID_PARAMETER;
  const std::int64_t send = load64(in.data() + 8), receive = load64(in.data() + 16);
  if (!isEventFd(send) || !isEventFd(receive)) return ERROR_INVALID_HANDLE;
  const int sendCopy = ::fcntl(static_cast<int>(send), F_DUPFD_CLOEXEC, 0);
  const int receiveCopy = sendCopy < 0 ? -1 : ::fcntl(static_cast<int>(receive), F_DUPFD_CLOEXEC, 0);
  if (receiveCopy < 0) {
    const DWORD err = win32::lastError();
    if (sendCopy >= 0) ::close(sendCopy);
    return err;
  }
  std::lock_guard hold(lock_);
  dropEvents();
  sendEvent_ = sendCopy;
  receiveEvent_ = receiveCopy;
  return ERROR_SUCCESS;
}

DWORD VirtualReader::transmit(std::span<const std::uint8_t> command, std::vector<std::uint8_t>& answer,
                              int timeoutMs) {
  answer.clear();
  if (command.empty() || command.size() > kReaderCommandMax) return ERROR_INVALID_PARAMETER;
  std::lock_guard one(transmitLock_);
  int sendCopy = -1, receiveCopy = -1;
  {
    // Copies, so that an agent unregistering meanwhile cannot close what this command waits on.
    std::lock_guard hold(lock_);
    if (sendEvent_ < 0) return ERROR_NOT_READY;
    sendCopy = ::fcntl(sendEvent_, F_DUPFD_CLOEXEC, 0);
    receiveCopy = ::fcntl(receiveEvent_, F_DUPFD_CLOEXEC, 0);
  }
  const fs::Descriptor sendEvent(sendCopy), receiveEvent(receiveCopy);
  if (sendCopy < 0 || receiveCopy < 0) return win32::lastError();

  // What an earlier command's late answer left behind is not this command's answer.
  std::vector<std::uint8_t> buffer(kReaderAnswerMax + 1);
  while (::recv(driverEnd_, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
  }
  consume(receiveEvent.get());

  if (::send(driverEnd_, command.data(), command.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(command.size()))
    return win32::lastError();
  const std::uint64_t one64 = 1;
  if (::write(sendEvent.get(), &one64, sizeof one64) != sizeof one64) return win32::lastError();
  const int ready = waitReadable(receiveEvent.get(), timeoutMs);
  if (ready == 0) return WAIT_TIMEOUT;
  if (ready < 0) return win32::lastError();
  consume(receiveEvent.get());
  const ssize_t n = ::recv(driverEnd_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) return ERROR_SUCCESS;  // the agent wrote no answer
  if (static_cast<std::size_t>(n) > kReaderAnswerMax) return ERROR_INSUFFICIENT_BUFFER;
  answer.assign(buffer.begin(), buffer.begin() + n);
  return ERROR_SUCCESS;
}

DeviceFile::DeviceFile(DeviceFile&& other) noexcept
    : device_(std::move(other.device_)), fd_(std::exchange(other.fd_, -1)) {}

DeviceFile& DeviceFile::operator=(DeviceFile&& other) noexcept {
  if (this != &other) {
    close();
    device_ = std::move(other.device_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DWORD DeviceFile::open(const machine::Machine& computer, std::u16string_view interfacePath, DeviceFile& out) {
  out.close();
  std::shared_ptr<VirtualReader> device;
  if (const DWORD err = VirtualReader::find(computer, interfacePath, device)) return err;
  const int fd = device->duplicateAgentEnd();
  if (fd < 0) return win32::lastError();
  out.device_ = std::move(device);
  out.fd_ = fd;
  return ERROR_SUCCESS;
}

void DeviceFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  device_.reset();
}

DWORD DeviceFile::control(DWORD code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                          DWORD& returned) const {
  returned = 0;
  if (!device_) return ERROR_INVALID_HANDLE;
  return device_->control(code, in, out, returned);
}

DWORD DeviceFile::read(std::span<std::uint8_t> buffer, DWORD& count) const {
  count = 0;
  if (!device_) return ERROR_INVALID_HANDLE;
  const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kNoData : win32::lastError();
  count = static_cast<DWORD>(n);
  return ERROR_SUCCESS;
}

DWORD DeviceFile::write(std::span<const std::uint8_t> data, DWORD& count) const {
  count = 0;
  if (!device_) return ERROR_INVALID_HANDLE;
  if (data.empty()) return ERROR_SUCCESS;
  const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0) return win32::lastError();
  count = static_cast<DWORD>(n);
  return ERROR_SUCCESS;
}

}  // namespace kes::devices
