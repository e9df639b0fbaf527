#include "platform/fs/winpath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/text/utf.h"
#include "platform/text/variables.h"
#include "platform/win32/errors.h"

namespace kes::fs {
namespace {

namespace stdfs = std::filesystem;

struct Variable {
  std::u16string_view name;
  std::u16string_view value;
};

constexpr Variable kSystemVariables[] = {
    {u"SystemDrive", u"C:"},
    {u"SystemRoot", u"C:\\Windows"},
    {u"windir", u"C:\\Windows"},
    {u"ProgramFiles", u"C:\\Program Files"},
    {u"ProgramData", u"C:\\ProgramData"},
};

constexpr std::u16string_view kForbidden = u"<>:\"|?*";

bool isLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

stdfs::path toPath(std::u16string_view s) { return stdfs::path(text::toUtf8(s)); }
std::u16string fromPath(const stdfs::path& p) { return text::toUtf16(p.string()); }

std::vector<std::u16string_view> split(std::u16string_view s) {
  std::vector<std::u16string_view> parts;
  for (std::size_t start = 0; start <= s.size();) {
    std::size_t end = s.find(u'\\', start);
    if (end == std::u16string_view::npos) end = s.size();
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Half a surrogate pair has no UTF-8 form: mapped, it would name the file called U+FFFD instead.
bool validComponent(std::u16string_view c) {
  for (char16_t ch : c)
    if (ch < 0x20 || kForbidden.find(ch) != std::u16string_view::npos) return false;
  return !text::hasLoneSurrogate(c) && !isDeviceName(c);
}

// Canonical paths both: p is bound itself or below it.
bool within(const stdfs::path& p, const stdfs::path& bound) {
  return std::mismatch(bound.begin(), bound.end(), p.begin(), p.end()).first == bound.end();
}

// Follows the components below a drive's folder, taking an existing entry that differs only in case where
// the exact one is missing; once nothing matches, the rest is appended as written. Each link met is
// checked where it leads (the path keeps the link's name, so it maps back to the Windows path given).
PathResult resolveNoCase(const stdfs::path& drive, const std::vector<std::u16string>& parts, LastLink last) {
  std::error_code ec;
  stdfs::path bound;  // the drive's folder as links resolve, found at the first link
  bool lookup = true;
  stdfs::path cur = drive;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    stdfs::path exact = cur / toPath(parts[i]);
    if (lookup) {
      stdfs::file_status status = stdfs::symlink_status(exact, ec);
      if (!stdfs::exists(status)) {
        lookup = false;
        for (const auto& entry : stdfs::directory_iterator(cur, ec)) {
          if (text::equalsNoCase(fromPath(entry.path().filename()), parts[i])) {
            exact = entry.path();
            status = entry.symlink_status(ec);
            lookup = true;
            break;
          }
        }
      }
      if (lookup && stdfs::is_symlink(status) && (last == LastLink::Follow || i + 1 < parts.size())) {
        std::error_code unresolved;
        if (bound.empty()) bound = stdfs::canonical(drive, unresolved);
        const stdfs::path target = unresolved ? stdfs::path() : stdfs::canonical(exact, unresolved);
        if (unresolved || !within(target, bound)) return {ERROR_BAD_PATHNAME, {}};
      }
    }
    cur = std::move(exact);
  }
  return {ERROR_SUCCESS, cur};
}

}  // namespace

std::u16string_view systemDrive() { return u"C:"; }

std::u16string expandSystemVariables(std::u16string_view text) {
  // The system's few values are short and fixed: a text grows by a quarter at most, and is always expanded
  // whole. An empty answer for a long one would map as another path (the drive's root and what follows).
  std::optional<std::u16string> out = text::expandVariablesWithin(
      text,
      [](std::u16string_view name) {
        const std::u16string_view* found = nullptr;
        for (const auto& v : kSystemVariables)
          if (text::equalsNoCase(v.name, name)) found = &v.value;
        return found;
      },
      std::numeric_limits<std::size_t>::max());
  return std::move(*out);
}

bool isDeviceName(std::u16string_view c) {
  std::u16string_view stem = c.substr(0, c.find(u'.'));
  while (!stem.empty() && stem.back() == u' ') stem.remove_suffix(1);
  for (const std::u16string_view device : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"})
    if (text::equalsNoCase(stem, device)) return true;
  if (stem.size() != 4) return false;
  const bool port = text::equalsNoCase(stem.substr(0, 3), u"COM") || text::equalsNoCase(stem.substr(0, 3), u"LPT");
  const char16_t n = stem[3];
  return port && ((n >= u'1' && n <= u'9') || n == u'\u00B9' || n == u'\u00B2' || n == u'\u00B3');
}

bool isFileName(std::u16string_view name) {
  return !name.empty() && name != u"." && name != u".." && name.find_first_of(u"\\/") == std::u16string_view::npos &&
         validComponent(name);
}

namespace {

// The drive folder ("<root>/hosts/NAME/drive_c") a mapped path lies in, and the path below it.
bool splitAtDrive(const stdfs::path& mapped, stdfs::path& drive, stdfs::path& below) {
  drive.clear();
  below.clear();
  stdfs::path walked;
  // The names one and two components back: the drive's folder lies two below "hosts".
  std::string previous, beforePrevious;
  bool found = false;
  for (const stdfs::path& part : mapped) {
    if (found) {
      below /= part;
      continue;
    }
    walked /= part;
    std::string name = part.string();
    if (name.size() == 7 && name.starts_with("drive_") && beforePrevious == "hosts") {
      drive = walked;
      found = true;
    }
    beforePrevious = std::move(previous);
    previous = std::move(name);
  }
  return found;
}

DWORD openErrno(int error) { return error == EXDEV || error == ELOOP ? ERROR_BAD_PATHNAME : win32::errnoToWin32(error); }

// Component by component from the drive's folder, no link followed.
int openWithoutLinks(int driveFd, const stdfs::path& below, int flags, unsigned mode) {
  std::vector<std::string> parts;
  for (const stdfs::path& part : below)
    if (!part.empty() && part != ".") parts.push_back(part.string());
  if (parts.empty()) return ::openat(driveFd, ".", flags | O_CLOEXEC, mode);
  int dir = ::dup(driveFd);
  for (std::size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") {
      ::close(dir);
      errno = EXDEV;
      return -1;
    }
    const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    ::close(dir);
    errno = saved;
    dir = next;
  }
  if (dir < 0) return -1;
  if (parts.back() == "..") {
    ::close(dir);
    errno = EXDEV;
    return -1;
  }
  const int fd = ::openat(dir, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  const int saved = errno;
  ::close(dir);
  errno = saved;
  return fd;
}

}  // namespace

DWORD openWindowsPath(std::u16string_view windowsPath, std::u16string_view computer, int flags, unsigned mode,
                      int& fd) {
  fd = -1;
  const PathResult mapped = fromWindowsPath(windowsPath, computer);
  if (!mapped) return mapped.error;
  return openMappedPath(mapped.path, flags, mode, fd);
}

DWORD openMappedPath(const std::filesystem::path& mapped, int flags, unsigned mode, int& fd) {
  fd = -1;
  stdfs::path drive, below;
  if (!splitAtDrive(mapped, drive, below)) return ERROR_BAD_PATHNAME;
  const int driveFd = ::open(drive.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (driveFd < 0) return win32::errnoToWin32(errno);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const std::string relative = below.empty() ? std::string(".") : below.string();
  long opened = ::syscall(SYS_openat2, driveFd, relative.c_str(), &how, sizeof how);
  if (opened < 0 && (errno == ENOSYS || errno == EPERM)) opened = openWithoutLinks(driveFd, below, flags, mode);
  const int error = errno;
  ::close(driveFd);
  if (opened < 0) return openErrno(error);
  fd = static_cast<int>(opened);
  return ERROR_SUCCESS;
}

bool onDrive(const std::filesystem::path& path) {
  stdfs::path drive, below;
  return splitAtDrive(path, drive, below);
}

DWORD openHostPath(const std::filesystem::path& path, int flags, unsigned mode, int& fd) {
  if (onDrive(path)) return openMappedPath(path, flags, mode, fd);
  fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  return fd < 0 ? win32::errnoToWin32(errno) : ERROR_SUCCESS;
}

namespace {

std::atomic<MappingObserver> mappingObserver{nullptr};
std::atomic<ShareResolver> shareResolver{nullptr};
std::atomic<ComputerAuthorizer> computerAuthorizer{nullptr};

PathResult mapWindowsPath(std::u16string_view windowsPath, std::u16string_view computer, LastLink last) {
  std::u16string p = expandSystemVariables(windowsPath);
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  if (p.empty()) return {ERROR_PATH_NOT_FOUND, {}};
  // After "\\?\" only a full path may follow.
  if (p.starts_with(u"\\\\?\\UNC\\")) {
    p.erase(2, 6);
  } else if (p.starts_with(u"\\\\?\\")) {
    p.erase(0, 4);
    if (p.size() < 2 || !isLetter(p[0]) || p[1] != u':') return {ERROR_BAD_PATHNAME, {}};
  } else if (p.starts_with(u"\\\\.\\")) {
    return {ERROR_BAD_PATHNAME, {}};
  }
  // A drive letter with no separator after it ("C:x") is relative to that drive's current folder, which no
  // process here has.
  if (p.size() > 2 && isLetter(p[0]) && p[1] == u':' && p[2] != u'\\') return {ERROR_BAD_PATHNAME, {}};

  std::u16string host(computer);
  std::size_t floor = 0;
  std::u16string_view rest;
  char16_t drive = u'c';
  std::vector<std::u16string> parts;
  const std::u16string_view view(p);
  if (view.starts_with(u"\\\\")) {
    const auto unc = split(view.substr(2));
    if (unc[0].empty()) return {ERROR_BAD_NETPATH, {}};
    if (unc.size() < 2 || unc[1].empty()) return {ERROR_BAD_NET_NAME, {}};
    host = unc[0];
    const std::u16string_view share = unc[1];
    if (share.size() == 2 && isLetter(share[0]) && share[1] == u'$') {
      drive = lower(share[0]);
    } else if (text::equalsNoCase(share, u"ADMIN$")) {
      parts.emplace_back(u"Windows");
    } else {
      // Any other share is one of the host's disk shares, on one of its drives.
      for (const auto part : unc)
        if (!validComponent(part)) return {ERROR_INVALID_NAME, {}};
      std::u16string local;
      const ShareResolver resolve = shareResolver.load();
      if (!resolve) return {ERROR_BAD_NET_NAME, {}};
      if (const DWORD err = resolve(host, share, local)) return {err, {}};
      if (local.size() < 2 || !isLetter(local[0]) || local[1] != u':') return {ERROR_BAD_NET_NAME, {}};
      drive = lower(local[0]);
      for (const auto part : split(std::u16string_view(local).substr(2)))
        if (!part.empty() && part != u".") parts.emplace_back(part);
    }
    // A share's path may not be climbed out of.
    floor = parts.size();
    const std::size_t skip = 2 + unc[0].size() + 1 + unc[1].size();
    rest = view.substr(std::min(skip, view.size()));
  } else if (view.size() >= 2 && isLetter(view[0]) && view[1] == u':') {
    drive = lower(view[0]);
    rest = view.substr(2);
  } else if (view[0] == u'\\') {
    rest = view;
  } else {
    for (const auto part : split(view))
      if (!validComponent(part)) return {ERROR_INVALID_NAME, {}};
    std::u16string relative(view);
    for (auto& c : relative)
      if (c == u'\\') c = u'/';
    return {ERROR_SUCCESS, toPath(relative)};
  }

  for (const auto part : split(rest)) {
    if (part.empty() || part == u".") continue;
    if (!validComponent(part)) return {ERROR_INVALID_NAME, {}};
    if (part == u"..") {
      if (parts.size() <= floor) return {ERROR_BAD_PATHNAME, {}};
      parts.pop_back();
    } else {
      parts.emplace_back(part);
    }
  }
  if (const DWORD err = authorizeComputer(host)) return {err, {}};
  PathResult root = findMachineRoot(host);
  if (!root) return root;
  return resolveNoCase(root.path / toPath(std::u16string(u"drive_") + drive), parts, last);
}

}  // namespace

void observeMapping(MappingObserver observer) { mappingObserver.store(observer); }

bool resolveSharesWith(ShareResolver resolver) {
  shareResolver.store(resolver);
  return true;
}

bool authorizeComputersWith(ComputerAuthorizer authorizer) {
  computerAuthorizer.store(authorizer);
  return true;
}

DWORD authorizeComputer(std::u16string_view computer) {
  // Without the tokens' rule no computer is reached: a program that forgot it reaches none.
  const ComputerAuthorizer authorize = computerAuthorizer.load();
  return authorize ? authorize(computer) : ERROR_ACCESS_DENIED;
}

PathResult fromWindowsPath(std::u16string_view windowsPath, std::u16string_view computer, LastLink last) {
  const MappingObserver observer = mappingObserver.load(std::memory_order_relaxed);
  if (observer) observer(MappingStep::Checking, {});
  PathResult mapped = mapWindowsPath(windowsPath, computer, last);
  if (observer && mapped) observer(MappingStep::Checked, mapped.path);
  return mapped;
}

WindowsPathResult toWindowsPath(const std::filesystem::path& path, std::u16string_view computer) {
  if (path.empty()) return {ERROR_BAD_PATHNAME, {}};
  if (path.is_relative()) {
    std::u16string s = text::toUtf16(path.generic_string());
    for (auto& c : s)
      if (c == u'/') c = u'\\';
    return {ERROR_SUCCESS, s};
  }
  const stdfs::path hosts = stdfs::absolute(networkRoot() / "hosts").lexically_normal();
  const stdfs::path rel = path.lexically_normal().lexically_relative(hosts);
  auto it = rel.begin();
  if (rel.empty() || *it == ".." || *it == ".") return {ERROR_BAD_PATHNAME, {}};
  const std::u16string host = text::toUpper(fromPath(*it++));
  const std::u16string driveDir = it == rel.end() ? std::u16string() : fromPath(*it++);
  if (driveDir.size() != 7 || !driveDir.starts_with(u"drive_") || !isLetter(driveDir[6]))
    return {ERROR_BAD_PATHNAME, {}};
  const char16_t drive = upper(driveDir[6]);

  std::u16string self;
  if (const DWORD err = canonicalComputerName(computer, self)) return {err, {}};
  std::u16string out = host == self ? std::u16string{drive, u':'}
                                    : u"\\\\" + host + u"\\" + std::u16string{drive, u'$'};
  out += u'\\';
  bool first = true;
  for (; it != rel.end(); ++it) {
    if (it->empty()) continue;  // a trailing separator
    if (!first) out += u'\\';
    out += fromPath(*it);
    first = false;
  }
  return {ERROR_SUCCESS, out};
}

}  // namespace kes::fs
