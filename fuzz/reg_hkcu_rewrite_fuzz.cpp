// Arbitrary bytes as a registry file that an import rewrites for the session user: on a copy of the
// fixture network (pat at PC01's console) the rewrite either refuses the file and leaves it byte for byte,
// or leaves text that decodes, holds no "HKEY_CURRENT_USER" and names pat's hive wherever the original
// named the current user.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "collectors/registrypath.h"
#include "platform/accounts/token.h"
#include "platform/machine/machine.h"
#include "platform/registry/regfile.h"

namespace {

constexpr std::u16string_view kCurrentUser = u"HKEY_CURRENT_USER";
constexpr std::u16string_view kPatHive = u"HKEY_USERS\\S-1-5-21-1004336348-1177238915-682003330-1000";

// A copy of the fixture network, removed when the process ends.
struct ScratchNetwork {
  ScratchNetwork() {
    char pattern[] = "/tmp/kes-hkcu-fuzz-XXXXXX";
    if (const char* made = ::mkdtemp(pattern)) {
      root = made;
      std::error_code ec;
      std::filesystem::copy(KES_TEST_NETWORK, root, std::filesystem::copy_options::recursive, ec);
      ::setenv("KESTRAVA_ROOT", root.c_str(), 1);
      kes::accounts::setServiceProcess(true);
      kes::machine::Machine::open(u"PC01", computer);
      file = computer.folder() / "drive_c" / "fuzz.reg";
    }
  }
  ~ScratchNetwork() {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root, file;
  kes::machine::Machine computer;
};

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t Count(std::u16string_view text, std::u16string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::u16string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ScratchNetwork network;
  if (!network.computer) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::ofstream(network.file, std::ios::binary | std::ios::trunc) << bytes;
  std::u16string before;
  const bool decodes = kes::registry::decodeRegFile(bytes, before) == 0;
  const DWORD rc = kes::collectors::MapCurrentUserInRegFile(network.computer, u"C:\\fuzz.reg");
  const std::string after = ReadAll(network.file);
  if (rc != 0 || !decodes || before.find(kCurrentUser) == std::u16string::npos) {
    if (after != bytes) std::abort();
    return 0;
  }
  std::u16string text;
  if (kes::registry::decodeRegFile(after, text) != 0) std::abort();
  if (text.find(kCurrentUser) != std::u16string::npos) std::abort();
  if (Count(text, kPatHive) < Count(before, kCurrentUser)) std::abort();
  return 0;
}
