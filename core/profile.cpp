#include "core/profile.h"

#include <cstring>

#include "core/console.h"
#include "core/product.h"
#include "platform/text/format.h"
#include "platform/win32/errors.h"

using kes::registry::Hive;
using kes::registry::Key;

namespace {

constexpr REGSAM kProfileWriteAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;  // 0x2001F
constexpr DWORD kMaxValueBytes = 1024;

std::u16string ProfileKeyPath(const std::u16string& sub) {
  using namespace kes::product;
  return sub.empty() ? kes::text::formatW(u"Software\\%s\\%s", kCompanyName, kProductKeyName)
                     : kes::text::formatW(u"Software\\%s\\%s\\%s", kCompanyName, kProductKeyName, sub.c_str());
}

bool DebugSwitchIn(Hive hive) {
  Key key;
  if (kes::registry::openKey(hive, kes::text::formatW(u"SOFTWARE\\%s", kes::product::kCompanyName), KEY_READ,
                             key) != ERROR_SUCCESS)
    return false;
  BYTE data[4] = {};
  DWORD size = sizeof data;
  if (key.queryValue(u"EnableDebugTrace", nullptr, data, &size) != ERROR_SUCCESS) return false;
  DWORD value;
  std::memcpy(&value, data, sizeof value);
  return value != 0;
}

}  // namespace

Key OpenProfileKey(const std::u16string& sub, bool machine, bool read) {
  const std::u16string path = ProfileKeyPath(sub);
  const Hive hive = machine ? Hive::LocalMachine : Hive::CurrentUser;
  Key key;
  DWORD result;
  if (read) {
    result = kes::registry::openKey(hive, path, KEY_READ, key);
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND && result != ERROR_PATH_NOT_FOUND)
      SendConsoleMessage(MB_ICONERROR, u"Failed to query settings from key %s. Error %u", path.c_str(), result);
  } else {
    result = kes::registry::createKey(hive, path, kProfileWriteAccess, key);
    if (result != ERROR_SUCCESS)
      SendConsoleMessage(MB_ICONERROR, u"Failed to access profile key settings to key %s. Error %u", path.c_str(),
                         result);
  }
  kes::win32::setLastError(result);
  return result == ERROR_SUCCESS ? key : Key();
}

std::u16string ReadProfileString(const std::u16string& sub, const std::u16string& name,
                                 const std::u16string& defaultText, bool machine) {
  const Key key = OpenProfileKey(sub, machine, true);
  if (!key) return defaultText;
  char16_t buffer[kMaxValueBytes / 2] = {};
  DWORD size = kMaxValueBytes;
  if (key.queryValue(name, nullptr, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS) return defaultText;
  // A value that fills the buffer without its terminator is longer than the buffer holds: not read whole.
  if (buffer[std::size(buffer) - 1] != 0) return defaultText;
  return buffer;
}

int ReadProfileInt(const std::u16string& sub, const std::u16string& name, int defaultValue, bool machine) {
  const Key key = OpenProfileKey(sub, machine, true);
  if (!key) return defaultValue;
  std::uint32_t value = 0;
  DWORD size = sizeof value;
  if (key.queryValue(name, nullptr, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS || size != sizeof value)
    return defaultValue;
  return static_cast<int>(value);
}

bool WriteProfileString(const std::u16string& sub, const std::u16string& name, const std::u16string& text,
                        bool machine) {
  const Key key = OpenProfileKey(sub, machine, false);
  if (!key) return false;
  const auto* bytes = reinterpret_cast<const BYTE*>(text.c_str());
  const DWORD result = key.setValue(name, REG_SZ, {bytes, (text.size() + 1) * sizeof(char16_t)});
  kes::win32::setLastError(result);
  return result == ERROR_SUCCESS;
}

bool ReadDebugTraceSwitch() { return DebugSwitchIn(Hive::CurrentUser) || DebugSwitchIn(Hive::LocalMachine); }
