// Package descriptions of the simulated Windows Installer from arbitrary bytes: a package that reads
// has a braced product code and a name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/installer/installer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kes::installer::Package package;
  if (!kes::installer::parsePackage(std::string_view(reinterpret_cast<const char*>(data), size), package)) return 0;
  if (!kes::installer::isProductCode(package.productCode) || package.name.empty()) std::abort();
  kes::installer::returnValue(package, u"Install");
  kes::installer::exitCode(package, u"repair");
  return 0;
}
