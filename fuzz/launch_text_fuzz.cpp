// The texts the launcher and the process monitor take apart, from arbitrary bytes: program and argument
// splitting, Windows command-line splitting, arguments derived from a command line and an image path,
// %VARIABLE% expansion and program kinds on a computer of a scratch network. The first byte picks the
// splitting point between two texts; one input in eight also goes to the computer, whose store and
// folders make those calls slow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "collectors/launch.h"
#include "collectors/processes.h"
#include "platform/machine/machine.h"
#include "platform/text/utf.h"

namespace {

// A network root of its own, removed when the process ends.
struct ScratchNetwork {
  ScratchNetwork() {
    char pattern[] = "/tmp/kes-launch-fuzz-XXXXXX";
    if (const char* made = ::mkdtemp(pattern)) {
      root = made;
      std::filesystem::create_directories(root / "hosts" / "FUZZPC" / "drive_c" / "Windows" / "System32");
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kes::collectors;
  static ScratchNetwork network;
  if (size == 0) return 0;
  const std::u16string text = kes::text::toUtf16(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  const std::size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);

  std::u16string program, arguments;
  if (SplitProgramAndArguments(text, program, arguments) && program.size() + arguments.size() > text.size())
    std::abort();
  (void)SplitWindowsArguments(text);
  const std::u16string derived = DeriveProcessArguments(text.substr(0, cut), text.substr(cut));
  if (derived.size() > cut) std::abort();

  if (network.computer && data[0] % 8 == 0) {
    (void)ExpandPathVariables(network.computer, text);
    std::u16string path = text.substr(0, std::min<std::size_t>(text.size(), 512));
    (void)ResolveProgramPath(network.computer, path);
  }
  return 0;
}
