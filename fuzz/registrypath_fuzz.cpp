// Arbitrary bytes as a registry path of the agent's requests, read as UTF-8 and as UTF-16, parsed on a
// computer of a scratch network: an accepted path names one of the full root names and keeps the rest as
// its sub key (HKEY_CURRENT_USER the session user's hive); a refused one leaves no sub key. One input in
// eight also opens and lists the key and reads a value through the computer's registry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "collectors/registrypath.h"
#include "fuzz/text_input.h"
#include "platform/machine/machine.h"
#include "platform/registry/names.h"
#include "platform/text/utf.h"

namespace {

using kes::registry::Hive;

// A network root of its own, removed when the process ends.
struct ScratchNetwork {
  ScratchNetwork() {
    char pattern[] = "/tmp/kes-regpath-fuzz-XXXXXX";
    if (const char* made = ::mkdtemp(pattern)) {
      root = made;
      std::filesystem::create_directories(root / "hosts" / "FUZZPC");
      ::setenv("KESTRAVA_ROOT", root.c_str(), 1);
      kes::machine::Machine::open(u"FUZZPC", computer);
    }
  }
  ~ScratchNetwork() {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root;
  kes::machine::Machine computer;
};

void check(const kes::machine::Machine& computer, std::u16string_view path, bool deep) {
  Hive root = Hive::ClassesRoot;
  std::u16string subKey = u"stale";
  const DWORD rc = kes::collectors::ParseRegistryPath(computer, path, root, subKey);
  if (rc != 0) {
    if (!subKey.empty()) std::abort();
  } else {
    const std::u16string_view name = kes::registry::hiveName(root);
    const std::u16string upper = kes::text::toUpper(path);
    const bool currentUser = std::u16string_view(upper).starts_with(u"HKEY_CURRENT_USER");
    if (root == Hive::CurrentUser) std::abort();
    if (currentUser) {
      if (root != Hive::Users || subKey.empty()) std::abort();
    } else {
      if (!std::u16string_view(upper).starts_with(name)) std::abort();
      const std::u16string_view rest = path.size() > name.size() ? path.substr(name.size() + 1) : std::u16string_view{};
      if (path.size() > name.size() && path[name.size()] != u'\\') std::abort();
      if (subKey != rest) std::abort();
    }
  }
  if (!deep) return;
  CoreObjects::ODataObjectList list;
  (void)kes::collectors::ListRegistryKey(computer, path, list);
  std::u16string text;
  (void)kes::collectors::RegReadValueTextByPath(computer, path, u"", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ScratchNetwork network;
  if (!network.computer || size == 0) return 0;
  const bool deep = data[0] % 8 == 0;
  check(network.computer, kes::text::toUtf16(std::string_view(reinterpret_cast<const char*>(data), size)), deep);
  const std::u16string wide = kes::fuzz::RawUtf16(data, size);
  check(network.computer, wide, false);
  return 0;
}
