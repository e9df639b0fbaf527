// Commands 19 to 22, 99 and 23: the registry by path, as the client.
#include "agent/operations/systemhandlers.h"
#include "collectors/files.h"
#include "collectors/registrypath.h"

namespace kes::agent::operations {

DWORD SystemHandlers::SetRegistryValue(KesCSFrame& frame, RequestContext&) {
  const std::u16string path = frame.GetDataString(0), name = frame.GetDataString(1);
  const auto type = static_cast<DWORD>(frame.GetDataInt(2));
  std::vector<BYTE> data;
  // Data missing or not hexadecimal writes nothing, rather than an empty value.
  const bool readable = frame.Items().size() >= 4 && DecodeValueData(frame.Items()[3].value, data);
  frame.RemoveAllData();
  if (!readable) return ERROR_INVALID_PARAMETER;
  return collectors::RegSetValueByPath(computer_, path, name, type, data);
}

DWORD SystemHandlers::DeleteRegistryValue(KesCSFrame& frame, RequestContext&) {
  const std::u16string path = frame.GetDataString(0), name = frame.GetDataString(1);
  frame.RemoveAllData();
  return collectors::RegDeleteValueByPath(computer_, path, name);
}

DWORD SystemHandlers::CreateRegistryKey(KesCSFrame& frame, RequestContext&) {
  const std::u16string path = frame.GetDataString(0);
  frame.RemoveAllData();
  return collectors::RegCreateKeyByPath(computer_, path);
}

DWORD SystemHandlers::DeleteRegistryKey(KesCSFrame& frame, RequestContext&) {
  const std::u16string path = frame.GetDataString(0);
  const bool emptyOnly = frame.GetDataInt(1) != 0;
  frame.RemoveAllData();
  return collectors::RegDeleteKeyByPath(computer_, path, emptyOnly);
}

DWORD SystemHandlers::ListRegistryKey(KesCSFrame& frame, RequestContext&) {
  const std::u16string path = frame.GetDataString(0);
  return AnswerList(frame, u"inf", [&](auto& list) { return collectors::ListRegistryKey(computer_, path, list); });
}

// The rewrite of the file, the import and the deletion all act as the client, so a client reaches no
// file and no key its own rights do not reach.
DWORD SystemHandlers::ImportRegistryFile(KesCSFrame& frame, RequestContext&) {
  const std::u16string file = frame.GetDataString(0);
  const bool deleteAfter = frame.GetDataInt(1) != 0;
  frame.RemoveAllData();
  if (file.empty()) return ERROR_INVALID_PARAMETER;
  const DWORD rc = collectors::ImportRegistryFile(computer_, file);
  if (deleteAfter) collectors::DeleteOneFile(computer_, file);
  return rc;
}

}  // namespace kes::agent::operations
