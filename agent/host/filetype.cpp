#include "agent/host/filetype.h"

#include <string>

#include "collectors/registrypath.h"
#include "platform/registry/value.h"

namespace kes::agent::host {
namespace {

std::u16string ClassesRoot(bool machineWide) {
  return machineWide ? u"HKEY_LOCAL_MACHINE\\Software\\Classes" : u"HKEY_CURRENT_USER\\Software\\Classes";
}

DWORD SetDefault(const machine::Machine& computer, const std::u16string& path, std::u16string_view text) {
  const registry::Value value = registry::Value::string(text);
  return collectors::RegSetValueByPath(computer, path, {}, value.type, value.data);
}

DWORD Register(const machine::Machine& computer, const std::u16string& extension, const std::u16string& progId,
               const std::u16string& openCommand, const std::u16string& iconText, bool machineWide) {
  if (extension.empty() || progId.empty() || openCommand.empty() || iconText.empty()) return ERROR_INVALID_DATA;
  DeleteFileAssociation(computer, extension, true, false);
  DeleteFileAssociation(computer, extension, false, false);
  const std::u16string root = ClassesRoot(machineWide);
  SetDefault(computer, root + u"\\" + progId + u"\\DefaultIcon", iconText);
  SetDefault(computer, root + u"\\" + progId + u"\\Shell\\Open\\Command", openCommand);
  return SetDefault(computer, root + u"\\" + extension, progId);
}

}  // namespace

DWORD RegisterFileAssociation(const machine::Machine& computer, std::u16string_view extension,
                              std::u16string_view progId, std::u16string_view openCommand,
                              std::u16string_view iconText, bool machineWide, bool async, sync::Thread* worker) {
  std::u16string e(extension), p(progId), o(openCommand), i(iconText);
  if (!async) return Register(computer, e, p, o, i, machineWide);
  sync::Thread thread = sync::Thread::start(
      [computer, e, p, o, i, machineWide] { Register(computer, e, p, o, i, machineWide); });
  if (worker) *worker = thread;
  return ERROR_SUCCESS;
}

DWORD DeleteFileAssociation(const machine::Machine& computer, std::u16string_view extension, bool machineWide,
                            bool) {
  if (extension.empty()) return ERROR_INVALID_DATA;
  return collectors::RegDeleteKeyByPath(computer, ClassesRoot(machineWide) + u"\\" + std::u16string(extension), false);
}

}  // namespace kes::agent::host
