// The computer's registry actions: values of the five types the actions write, keys, and .reg imports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "outside/kesbase/objects/computer.h"
#include "outside/kesbase/widetext.h"
#include "platform/fs/beneath.h"
#include "platform/fs/winpath.h"

using namespace kescomputer;

namespace {

// A .reg file larger than this is no registry export.
constexpr std::size_t kMaxRegFile = 64ull * 1024 * 1024;

std::u16string registryWide(const char16_t* value) { return value ? std::u16string(value) : std::u16string(); }

bool isTextType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The bytes a value of that type is stored as, or false for data that type cannot hold.
bool valueBytes(DWORD type, const void* data, DWORD size, std::vector<BYTE>& out) {
  out.clear();
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_BINARY && type != REG_DWORD && type != REG_MULTI_SZ)
    return false;
  if (size > 0 && !data) return false;
  if (type == REG_DWORD && size != sizeof(DWORD)) return false;
  if (isTextType(type) && size % 2 != 0) return false;
  const BYTE* bytes = static_cast<const BYTE*>(data);
  out.assign(bytes, bytes + size);
  if (isTextType(type)) {
    // Texts are kept with their terminating null (two for a list), as Windows writes them.
    const std::size_t wanted = type == REG_MULTI_SZ ? 2 : 1;
    std::size_t nulls = 0;
    while (nulls < wanted && out.size() >= 2 * (nulls + 1) && out[out.size() - 2 * nulls - 1] == 0 &&
           out[out.size() - 2 * nulls - 2] == 0)
      ++nulls;
    out.insert(out.end(), 2 * (wanted - nulls), 0);
  }
  return true;
}

}  // namespace

HRESULT CKesComputer::exec_registrySetValue(const char16_t* key, const char16_t* valueName, DWORD type,
                                            const void* data, DWORD size) {
  std::vector<BYTE> bytes;
  if (!valueBytes(type, data, size, bytes)) return LeaveAction(E_INVALIDARG);
  return Act(M_exec_registrySetValue, {{u"key", registryWide(key)}, {u"value", registryWide(valueName)}, {u"type", ArgNumber(type)}},
             [&](ComputerLink& link) { return link.SetRegistryValue(registryWide(key), registryWide(valueName), type, bytes); });
}

HRESULT CKesComputer::exec_registrySetMZStringValue(const char16_t* key, const char16_t* valueName,
                                                    const QStringList& values) {
  std::vector<BYTE> bytes;
  for (const QString& value : values) {
    // An empty item would end the list early.
    if (value.isEmpty()) return LeaveAction(E_INVALIDARG);
    const std::u16string item = kesbase::ToWide(value) + u'\0';
    const BYTE* raw = reinterpret_cast<const BYTE*>(item.data());
    bytes.insert(bytes.end(), raw, raw + item.size() * sizeof(char16_t));
  }
  bytes.insert(bytes.end(), 2, 0);
  return Act(
      M_exec_registrySetMZStringValue,
      {{u"key", registryWide(key)}, {u"value", registryWide(valueName)}, {u"type", ArgNumber(REG_MULTI_SZ)}},
      [&](ComputerLink& link) { return link.SetRegistryValue(registryWide(key), registryWide(valueName), REG_MULTI_SZ, bytes); });
}

HRESULT CKesComputer::exec_registrySetBinaryValue(const char16_t* key, const char16_t* valueName,
                                                  const char16_t* hexBytes) {
  std::vector<BYTE> bytes;
  if (!ParseHexBytes(registryWide(hexBytes), bytes)) return LeaveAction(E_INVALIDARG);
  return Act(M_exec_registrySetBinaryValue,
             {{u"key", registryWide(key)}, {u"value", registryWide(valueName)}, {u"type", ArgNumber(REG_BINARY)}},
             [&](ComputerLink& link) { return link.SetRegistryValue(registryWide(key), registryWide(valueName), REG_BINARY, bytes); });
}

HRESULT CKesComputer::exec_registryDelValue(const char16_t* key, const char16_t* valueName) {
  return Act(M_exec_registryDelValue, {{u"key", registryWide(key)}, {u"value", registryWide(valueName)}},
             [&](ComputerLink& link) { return link.DeleteRegistryValue(registryWide(key), registryWide(valueName)); });
}

HRESULT CKesComputer::exec_registryAddKey(const char16_t* key) {
  return Act(M_exec_registryAddKey, {{u"key", registryWide(key)}},
             [&](ComputerLink& link) { return link.CreateRegistryKey(registryWide(key)); });
}

HRESULT CKesComputer::exec_registryDelKey(const char16_t* key, int failIfNotEmpty) {
  return Act(M_exec_registryDelKey, {{u"key", registryWide(key)}, {u"failIfNotEmpty", ArgNumber(failIfNotEmpty != 0)}},
             [&](ComputerLink& link) { return link.DeleteRegistryKey(registryWide(key), failIfNotEmpty != 0); });
}

HRESULT CKesComputer::exec_registryApplyRegFile(const char16_t* regFile) {
  return Act(M_exec_registryApplyRegFile, {{u"file", registryWide(regFile)}}, [&](ComputerLink& link) {
    const std::shared_ptr<ComputerLink> self = ThisComputerLink();
    if (!self) return HRESULT_FROM_WIN32(ERROR_BAD_NETPATH);
    std::u16string expanded;
    std::filesystem::path file;
    if (const HRESULT hr = self->HostPath(registryWide(regFile), expanded, file); FAILED(hr)) return hr;
    // Opened once, no link followed, and read no further than the limit: what is read is the file that was
    // checked, however the path or the file changes meanwhile.
    int fd = -1;
    if (const DWORD rc = kes::fs::openMappedPath(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, fd))
      return HRESULT_FROM_WIN32(rc == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : rc);
    struct stat st {};
    std::string bytes;
    DWORD rc = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? kes::fs::readDescriptor(fd, bytes, kMaxRegFile)
                                                            : static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
    ::close(fd);
    if (rc == ERROR_FILE_TOO_LARGE) rc = ERROR_BAD_FORMAT;
    if (rc) return HRESULT_FROM_WIN32(rc);
    return link.ImportRegFile(bytes);
  });
}
