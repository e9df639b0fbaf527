// A driver INF file from arbitrary bytes: decoded and parsed; a parsed file's class GUID is well formed and
// every model names at least one hardware id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/devices/devices.h"
#include "platform/devices/inf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kes::devices;
  std::u16string text;
  if (decodeInfText(std::span<const std::uint8_t>(data, size), text) != 0) return 0;
  InfFile inf;
  if (parseInf(text, inf) != 0) return 0;
  std::u16string guid;
  if (inf.className.empty() || !normalizeClassGuid(inf.classGuid, guid)) std::abort();
  for (const InfModel& model : inf.models) {
    if (model.hardwareIds.empty()) std::abort();
    if (inf.model(model.hardwareIds.front()) == nullptr) std::abort();
  }
  return 0;
}
