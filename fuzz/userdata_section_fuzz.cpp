// Sections of a user's "KesNTUser.dat" from arbitrary bytes: the first byte picks the section, the rest
// is the file. No line read may hold a line end, nor be longer than one read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collectors/userdata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kSections[] = {kes::collectors::kLoginHistorySection,
                                                   kes::collectors::kTracingSection, "x", ""};
  const std::string_view section = kSections[data[0] % 4];
  const std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
  for (const std::string& line : kes::collectors::ReadDataFileSection(file, section))
    if (line.size() > 511 || line.find('\n') != std::string::npos) std::abort();
  return 0;
}
