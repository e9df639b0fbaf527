// The logon brake's file, as the computer keeps it for the agent and its helpers, on arbitrary contents:
// read, used and written back.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/accounts/logonbrake.h"
#include "platform/machine/clock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One folder for the run, removed at its end: the brake replaces its file there, beside the lock its
  // processes share.
  static const struct Folder {
    Folder() {
      std::string pattern = (std::filesystem::temp_directory_path() / "kes-brake-fuzz-XXXXXX").string();
      if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~Folder() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
  } folder;
  if (folder.path.empty()) return 0;
  const std::filesystem::path file = folder.path / "logonbrake";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) return 0;
  }
  const kes::machine::ScopedClock clock(std::make_shared<kes::machine::ManualClock>(133'000'000'000'000'000ULL, 1000));
  {
    // As a helper opens the agent's: the limits come from the file too.
    kes::accounts::LogonBrake brake({}, file, true);
    (void)brake.holdMs("this host", u"S-1-5-21-1-2-3-500");
    if (brake.admit("192.0.2.7", u"S-1-5-21-1-2-3-500") == 0) brake.failed("192.0.2.7", u"S-1-5-21-1-2-3-500");
    if (brake.admit("this host", u"PC01\\ADMINISTRATOR") == 0) brake.succeeded("this host", u"PC01\\ADMINISTRATOR");
    (void)brake.size();
  }
  std::filesystem::remove(file);
  return 0;
}
