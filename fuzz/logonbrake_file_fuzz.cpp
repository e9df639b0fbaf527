// The logon brake's file, as the computer keeps it for the agent and its helpers, on arbitrary contents:
// read, used and written back.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/accounts/logonbrake.h"
#include "platform/machine/clock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("logonbrake", 0);
  if (fd < 0) return 0;
  if (size && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const kes::machine::ScopedClock clock(std::make_shared<kes::machine::ManualClock>(133'000'000'000'000'000ULL, 1000));
  {
    // As a helper opens the agent's: the limits come from the file too.
    kes::accounts::LogonBrake brake({}, "/proc/self/fd/" + std::to_string(fd), true);
    (void)brake.holdMs("this host", u"S-1-5-21-1-2-3-500");
    if (brake.admit("192.0.2.7", u"S-1-5-21-1-2-3-500") == 0) brake.failed("192.0.2.7", u"S-1-5-21-1-2-3-500");
    if (brake.admit("this host", u"PC01\\ADMINISTRATOR") == 0) brake.succeeded("this host", u"PC01\\ADMINISTRATOR");
    (void)brake.size();
  }
  ::close(fd);
  return 0;
}
