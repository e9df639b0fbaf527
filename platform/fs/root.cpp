#include "platform/fs/root.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fs/beneath.h"
#include "platform/fs/descriptor.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace kes::fs {
namespace {

namespace stdfs = std::filesystem;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Creates an empty file unless one exists; O_EXCL keeps two processes from racing each other.
void touchNew(const stdfs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

std::u16string hostComputerName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return u"LOCALHOST";
  std::string host(buf);
  host = host.substr(0, host.find('.'));
  return text::toUpper(text::toUtf16(host));
}

bool isIpv4Literal(std::u16string_view s) {
  if (s.empty() || s[0] < u'0' || s[0] > u'9') return false;
  bool dot = false;
  for (char16_t c : s) {
    if (c == u'.')
      dot = true;
    else if (c < u'0' || c > u'9')
      return false;
  }
  return dot;
}

bool isLoopback(std::u16string_view s) {
  return text::equalsNoCase(s, u"localhost") || s == u"::1" || (isIpv4Literal(s) && s.starts_with(u"127."));
}

bool validComputerLabel(std::u16string_view s) {
  // Half a surrogate pair would name the folder of another computer, one called U+FFFD.
  if (s.empty() || s.size() > 63 || s.back() == u' ' || text::hasLoneSurrogate(s)) return false;
  for (char16_t c : s)
    if (c < 0x20 || std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos) return false;
  return true;
}

stdfs::path toPath(std::u16string_view s) { return stdfs::path(text::toUtf8(s)); }

// The aliases file: one "NAME FOLDER" line per renamed computer.
stdfs::path aliasesFile() { return networkRoot() / "hosts" / "aliases"; }

std::vector<std::pair<std::string, std::string>> parseAliases(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, folder;
    if (fields >> name >> folder && folder.find('/') == std::string::npos && folder != ".." && folder != ".")
      out.emplace_back(std::move(name), std::move(folder));
  }
  return out;
}

// What the file holds; ERROR_SUCCESS with nothing when there is none.
DWORD readAliases(std::vector<std::pair<std::string, std::string>>& out) {
  std::string text;
  const DWORD err = readMappedFile(aliasesFile(), text);
  out = parseAliases(text);
  return err == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : err;
}

// The folder below hosts/ that names this computer, whatever its case, or that a rename gave this name.
// Without `create`, this computer's folder is made unless `selfMade` is false too.
PathResult locate(std::u16string_view name, bool create, bool selfMade = true) {
  std::u16string canonical;
  if (const DWORD err = canonicalComputerName(name, canonical)) return {err, {}};
  const stdfs::path hosts = networkRoot() / "hosts";
  const stdfs::path exact = hosts / toPath(canonical);
  std::error_code ec;
  if (stdfs::is_directory(exact, ec)) return {ERROR_SUCCESS, exact};
  for (const auto& entry : stdfs::directory_iterator(hosts, ec)) {
    if (entry.is_directory(ec) && text::equalsNoCase(text::toUtf16(entry.path().filename().string()), canonical))
      return {ERROR_SUCCESS, entry.path()};
  }
  const std::string wanted = text::toUtf8(canonical);
  std::vector<std::pair<std::string, std::string>> aliases;
  readAliases(aliases);
  for (const auto& [alias, folder] : aliases)
    if (alias == wanted && stdfs::is_directory(hosts / folder, ec)) return {ERROR_SUCCESS, hosts / folder};
  std::u16string self;
  if (!create && (!selfMade || canonicalComputerName(u"", self) != ERROR_SUCCESS || canonical != self))
    return {ERROR_BAD_NETPATH, {}};
  stdfs::create_directories(exact, ec);
  if (ec && !stdfs::is_directory(exact)) return {win32::errnoToWin32(ec.value()), {}};
  return {ERROR_SUCCESS, exact};
}

}  // namespace

std::filesystem::path networkRoot() {
  std::string root = env("KESTRAVA_ROOT");
  if (root.empty()) {
    const std::string xdg = env("XDG_DATA_HOME");
    root = (xdg.empty() ? env("HOME") + "/.local/share" : xdg) + "/kestrava";
  }
  // Made once per root a thread names: the many calls a request makes cost no file system call.
  thread_local std::string made;
  stdfs::path path(root);
  if (root == made) return path;
  std::error_code ec;
  stdfs::create_directories(path / "hosts", ec);
  touchNew(path / "directory.ldif");
  touchNew(path / "addresses");
  made = std::move(root);
  return path;
}

std::u16string defaultUserName() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name[0] != '\0')
    return text::toUtf16(found->pw_name);
  const std::string name = env("USER");
  return text::toUtf16(name.empty() ? "user" : name);
}

std::u16string computerName() {
  const std::string name = env("KESTRAVA_COMPUTERNAME");
  return name.empty() ? hostComputerName() : text::toUpper(text::toUtf16(name.substr(0, name.find('.'))));
}

std::u16string userName() {
  const std::string name = env("KESTRAVA_USER");
  return name.empty() ? defaultUserName() : text::toUtf16(name);
}

DWORD canonicalComputerName(std::u16string_view name, std::u16string& out) {
  if (name.starts_with(u"\\\\") || name.starts_with(u"//")) name.remove_prefix(2);
  std::u16string s(name);
  if (s.empty() || s == u"." || isLoopback(s)) {
    s = computerName();
  } else if (isIpv4Literal(s) || s.find(u':') != std::u16string::npos) {
    return ERROR_BAD_NETPATH;
  }
  s = s.substr(0, s.find(u'.'));
  if (!validComputerLabel(s)) return ERROR_INVALID_NAME;
  out = text::toUpper(s);
  return ERROR_SUCCESS;
}

bool isLocalHost(std::u16string_view name) {
  std::u16string canonical;
  return canonicalComputerName(name, canonical) == ERROR_SUCCESS && canonical == hostComputerName();
}

PathResult machineRoot(std::u16string_view name) { return locate(name, true); }

PathResult findMachineRoot(std::u16string_view name) { return locate(name, false); }

PathResult existingMachineRoot(std::u16string_view name) { return locate(name, false, false); }

DWORD machineNames(std::vector<std::u16string>& out) {
  out.clear();
  const stdfs::path hosts = networkRoot() / "hosts";
  std::vector<std::pair<std::string, std::string>> aliases;
  if (const DWORD err = readAliases(aliases)) return err;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(hosts, ec)) {
    if (!entry.is_directory(ec)) continue;
    std::u16string name = text::toUtf16(entry.path().filename().string());
    // Only an alias that leads back to this folder names it: another folder may answer to it first.
    for (const auto& [alias, folder] : aliases)
      if (folder == entry.path().filename().string()) {
        const std::u16string renamed = text::toUtf16(alias);
        if (const PathResult root = locate(renamed, false, false); root && root.path == entry.path()) name = renamed;
        break;
      }
    out.push_back(std::move(name));
  }
  return ec ? win32::errnoToWin32(ec.value()) : ERROR_SUCCESS;
}

DWORD addMachineAlias(std::u16string_view name, const std::filesystem::path& folder) {
  std::u16string canonical;
  if (const DWORD err = canonicalComputerName(name, canonical)) return err;
  const std::string alias = text::toUtf8(canonical);
  const std::string target = folder.filename().string();
  // The file's reader splits a line at blanks: a blank in either name would give another alias another
  // computer's folder.
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  if (alias.find_first_of(kBlanks) != std::string::npos || target.empty() ||
      target.find_first_of(kBlanks) != std::string::npos)
    return ERROR_INVALID_NAME;
  // The computers of one network are renamed by processes of their own: each change is made under the
  // hosts folder's lock on what the last one wrote.
  const Descriptor lock(::open((networkRoot() / "hosts").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (lock.get() < 0) return win32::errnoToWin32(errno);
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) return win32::errnoToWin32(errno);
  // A file that cannot be read whole is not written over with the part that was read.
  std::vector<std::pair<std::string, std::string>> aliases;
  if (const DWORD err = readAliases(aliases)) return err;
  // A computer has one name: the aliases of its folder before this one go.
  std::string text;
  for (const auto& [oldAlias, oldFolder] : aliases)
    if (oldAlias != alias && oldFolder != target) text += oldAlias + " " + oldFolder + "\n";
  if (!text::equalsNoCase(canonical, text::toUtf16(target))) text += alias + " " + target + "\n";
  return replaceHostFile(aliasesFile(), text);
}

}  // namespace kes::fs
