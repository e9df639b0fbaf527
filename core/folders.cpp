#include "core/folders.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "platform/accounts/profile.h"
#include "platform/fs/beneath.h"
#include "platform/fs/winpath.h"
#include "platform/registry/environment.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace {

std::u16string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? kes::text::toUtf16(value) : std::u16string();
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// "\\server\share": two leading separators, then exactly one more.
bool IsUncRoot(std::u16string_view path) {
  if (path.size() < 5 || !IsSeparator(path[0]) || !IsSeparator(path[1])) return false;
  int separators = 0;
  for (std::size_t i = 2; i < path.size() && separators < 2; ++i) separators += IsSeparator(path[i]);
  return separators == 1 && !IsSeparator(path.back());
}

// CreateDirectoryW: ERROR_ALREADY_EXISTS for anything already there.
DWORD MakeFolder(const std::u16string& windowsPath) {
  const kes::fs::PathResult mapped = MapWindowsPath(windowsPath);
  if (!mapped) return mapped.error;
  // A folder of a drive is made beneath it; a relative path is no machine root's.
  if (mapped.path.is_absolute()) return kes::fs::makeMappedFolder(mapped.path);
  if (::mkdir(mapped.path.c_str(), 0755) == 0) return ERROR_SUCCESS;
  if (errno == EEXIST) return ERROR_ALREADY_EXISTS;
  return errno == ENOENT ? ERROR_PATH_NOT_FOUND : kes::win32::errnoToWin32(errno);
}

}  // namespace

kes::fs::PathResult MapWindowsPath(const std::u16string& windowsPath, kes::fs::LastLink last) {
  if (windowsPath.size() >= 2 && windowsPath[1] == u':') {
    const kes::fs::PathResult drive = kes::fs::fromWindowsPath(windowsPath.substr(0, 2) + u"\\");
    std::error_code ec;
    if (drive) std::filesystem::create_directories(drive.path, ec);
  }
  return kes::fs::fromWindowsPath(windowsPath, {}, last);
}

bool CreateDirectoryPath(const std::u16string& path) {
  const auto fail = [](DWORD code) {
    kes::win32::setLastError(code);
    return false;
  };
  // The folders to make, each a prefix of the path, from the path itself up to the first whose parent is
  // there, made from the top down without a call per step: a path of many separators neither exhausts
  // the stack nor is mapped once per separator, as a step ending in a separator below the path names the
  // folder made just before it.
  std::vector<std::size_t> lengths;
  for (std::size_t length = path.size();;) {
    const std::u16string_view folder(path.data(), length);
    if (folder.size() < 4) return fail(ERROR_INVALID_PARAMETER);
    const std::size_t last = folder.find_last_of(u"\\/");
    if (last == std::u16string_view::npos || last == 0) return fail(ERROR_INVALID_PARAMETER);
    if (lengths.empty() || !IsSeparator(folder.back())) lengths.push_back(length);
    const std::u16string_view parent = folder.substr(0, last);
    if (parent.ends_with(u'$') || parent.ends_with(u':') || IsUncRoot(parent)) break;
    length = last;
  }
  for (auto length = lengths.rbegin(); length != lengths.rend(); ++length) {
    const DWORD result = MakeFolder(path.substr(0, *length));
    if (result == ERROR_SUCCESS) continue;
    kes::win32::setLastError(result);
    if (result != ERROR_ALREADY_EXISTS) return false;
  }
  return true;
}

std::u16string GetTempFolder(const std::u16string& sub, bool create) {
  std::u16string folder = Env("TEMP");
  if (folder.empty()) folder = Env("TMP");
  if (folder.empty()) folder = u"C:\\tmp";
  if (sub.empty()) return folder;
  folder = kes::text::formatW(u"%s\\%s", folder.c_str(), sub.c_str());
  if (create) MakeFolder(folder);
  return folder;
}

std::u16string GetSpecialFolder(const std::u16string& sub, bool allUsers) {
  const std::optional<std::u16string> profile =
      kes::registry::environmentVariable(allUsers ? u"ALLUSERSPROFILE" : u"USERPROFILE");
  const std::u16string folder = profile ? kes::accounts::appDataFolder(*profile) : std::u16string();
  if (folder.empty() || !CreateDirectoryPath(folder)) return GetTempFolder(sub, true);
  if (sub.empty()) return folder;
  const std::u16string full = kes::text::formatW(u"%s\\%s", folder.c_str(), sub.c_str());
  CreateDirectoryPath(full);
  return full;
}
