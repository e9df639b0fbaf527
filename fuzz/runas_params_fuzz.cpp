// Reads arbitrary bytes as the text of a run-as file request, and its "params" and "runasMode" objects
// as the agent reads them before it chooses an identity and a route.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/helpers/fileops.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kes::agent;
  if (size > 60000) return 0;
  KesCSFrame_Base frame;
  if (!frame.FromWire(data, size)) return 0;
  const helpers::RunAsRequest request = helpers::ReadRunAsRequest(frame);
  if (request.user.size() > size || request.password.size() > size) std::abort();
  for (const char* key : {"localPath", "srcPath", "destPath", "filter"}) {
    std::u16string text;
    request.params.ReadStringW(text, key);
    if (text.size() > size) std::abort();
  }
  for (const char* flag : {"mkDir", "overwrite", "delSrc", "incSD", "noFail", "failNE", "sysFds", "incSubDir"})
    (void)request.params.GetBool(flag);
  return 0;
}
