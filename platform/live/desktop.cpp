#include "platform/live/desktop.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/fs/beneath.h"

namespace kes::live {
namespace {

namespace stdfs = std::filesystem;

// No desktop entry or theme index is larger; a bigger file is not one.
constexpr std::size_t kMaxKeyFileBytes = 1 << 20;
// Nor is an icon picture.
constexpr std::size_t kMaxIconFileBytes = 4 << 20;
// Deeper folders under applications/ are not the layout of any distribution.
constexpr int kMaxEntryDepth = 8;
constexpr std::string_view kIconExtensions[] = {".png", ".xpm"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> splitList(std::string_view value) {
  std::vector<std::string> out;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view part = trim(value.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

bool toInt(std::string_view text, int& out) {
  text = trim(text);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string value(const KeyGroup& group, std::string_view key) {
  const auto found = group.find(key);
  return found == group.end() ? std::string() : found->second;
}

// A regular file's content up to a limit; a FIFO, a device, a link loop or a larger file gives nothing.
std::optional<std::string> readSmallFile(const stdfs::path& file, std::size_t limit) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string bytes;
  const bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fs::readDescriptor(fd, bytes, limit) == 0;
  ::close(fd);
  if (!read) return std::nullopt;
  return bytes;
}

bool isRegularFile(const stdfs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A name that stays one component: no separator, not "." or "..".
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::map<std::string, KeyGroup, std::less<>> parseKeyFile(std::string_view text) {
  std::map<std::string, KeyGroup, std::less<>> groups;
  KeyGroup* current = nullptr;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      current = nullptr;
      if (line.back() != ']' || line.size() < 3) continue;
      const std::string name(line.substr(1, line.size() - 2));
      // A repeated group keeps what its first occurrence said.
      if (!groups.contains(name)) current = &groups[name];
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!current || equals == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, equals));
    if (key.empty()) continue;
    current->emplace(std::string(key), std::string(trim(line.substr(equals + 1))));
  }
  return groups;
}

std::string unescapeValue(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    switch (raw[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:
        out += '\\';
        out += raw[i];
    }
  }
  return out;
}

std::vector<std::string> splitExec(std::string_view exec) {
  std::vector<std::string> out;
  std::string current;
  bool inWord = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        current += exec[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) out.push_back(std::move(current));
      current.clear();
      inWord = false;
    } else if (c == '"') {
      quoted = inWord = true;
    } else if (c == '%' && i + 1 < exec.size()) {
      // A field code stands for what the launcher fills in: nothing of the program's own.
      if (exec[++i] == '%') current += '%';
      inWord = inWord || exec[i] == '%';
    } else {
      current += c;
      inWord = true;
    }
  }
  if (quoted) return {};
  if (inWord) out.push_back(std::move(current));
  return out;
}

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text) {
  const auto groups = parseKeyFile(text);
  const auto found = groups.find("Desktop Entry");
  if (found == groups.end()) return std::nullopt;
  const KeyGroup& group = found->second;
  if (value(group, "Type") != "Application") return std::nullopt;
  DesktopEntry entry;
  entry.hidden = value(group, "Hidden") == "true";
  entry.icon = std::string(trim(unescapeValue(value(group, "Icon"))));
  const std::vector<std::string> args = splitExec(unescapeValue(value(group, "Exec")));
  std::size_t first = 0;
  // "env NAME=VALUE ... program" starts the program with a changed environment.
  if (first < args.size() && baseName(args[first]) == "env") {
    ++first;
    while (first < args.size() && (args[first].find('=') != std::string::npos || args[first].starts_with('-'))) ++first;
  }
  if (first < args.size()) entry.program = args[first];
  return entry;
}

std::optional<IconThemeIndex> parseIconTheme(std::string_view text) {
  const auto groups = parseKeyFile(text);
  const auto theme = groups.find("Icon Theme");
  if (theme == groups.end()) return std::nullopt;
  IconThemeIndex out;
  out.inherits = splitList(value(theme->second, "Inherits"));
  std::vector<std::string> listed = splitList(value(theme->second, "Directories"));
  for (std::string& scaled : splitList(value(theme->second, "ScaledDirectories"))) listed.push_back(std::move(scaled));
  std::set<std::string> seen;
  for (const std::string& path : listed) {
    const auto group = groups.find(path);
    if (group == groups.end() || !seen.insert(path).second) continue;
    IconDirectory dir;
    dir.path = path;
    if (!toInt(value(group->second, "Size"), dir.size) || dir.size <= 0) continue;
    int number = 0;
    if (toInt(value(group->second, "Scale"), number) && number > 0) dir.scale = number;
    dir.minSize = dir.maxSize = dir.size;
    if (toInt(value(group->second, "MinSize"), number)) dir.minSize = number;
    if (toInt(value(group->second, "MaxSize"), number)) dir.maxSize = number;
    if (toInt(value(group->second, "Threshold"), number)) dir.threshold = number;
    const std::string kind = value(group->second, "Type");
    dir.kind = kind == "Fixed" ? IconDirectory::Kind::Fixed
               : kind == "Scalable" ? IconDirectory::Kind::Scalable
                                    : IconDirectory::Kind::Threshold;
    out.directories.push_back(std::move(dir));
  }
  return out;
}

XdgDirs XdgDirs::fromEnvironment() {
  XdgDirs dirs;
  const auto absolute = [](const char* name) -> stdfs::path {
    const char* v = std::getenv(name);
    return v && v[0] == '/' ? stdfs::path(v) : stdfs::path();
  };
  dirs.home = absolute("HOME");
  if (dirs.home.empty())
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') dirs.home = pw->pw_dir;
  dirs.dataHome = absolute("XDG_DATA_HOME");
  if (dirs.dataHome.empty() && !dirs.home.empty()) dirs.dataHome = dirs.home / ".local/share";
  dirs.configHome = absolute("XDG_CONFIG_HOME");
  if (dirs.configHome.empty() && !dirs.home.empty()) dirs.configHome = dirs.home / ".config";
  const char* list = std::getenv("XDG_DATA_DIRS");
  std::string_view rest = list && *list ? list : "/usr/local/share/:/usr/share/";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view part = rest.substr(0, colon);
    if (part.starts_with('/')) dirs.dataDirs.emplace_back(part);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

std::vector<stdfs::path> XdgDirs::dataSearch() const {
  std::vector<stdfs::path> out;
  if (!dataHome.empty()) out.push_back(dataHome);
  out.insert(out.end(), dataDirs.begin(), dataDirs.end());
  return out;
}

std::vector<stdfs::path> XdgDirs::iconBases() const {
  std::vector<stdfs::path> out;
  if (!home.empty()) out.push_back(home / ".icons");
  for (const stdfs::path& data : dataSearch()) out.push_back(data / "icons");
  out.emplace_back("/usr/share/pixmaps");
  return out;
}

std::string userIconTheme(const XdgDirs& dirs) {
  if (!dirs.configHome.empty()) {
    for (const char* settings : {"gtk-4.0/settings.ini", "gtk-3.0/settings.ini"}) {
      const auto text = readSmallFile(dirs.configHome / settings, kMaxKeyFileBytes);
      if (!text) continue;
      const auto groups = parseKeyFile(*text);
      const auto group = groups.find("Settings");
      if (group == groups.end()) continue;
      std::string name = value(group->second, "gtk-icon-theme-name");
      if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
      if (plainName(name)) return name;
    }
  }
  return "hicolor";
}

namespace {

bool matchesSize(const IconDirectory& d, int size) {
  if (d.scale != 1) return false;
  switch (d.kind) {
    case IconDirectory::Kind::Fixed: return d.size == size;
    case IconDirectory::Kind::Scalable: return d.minSize <= size && size <= d.maxSize;
    default: return d.size - d.threshold <= size && size <= d.size + d.threshold;
  }
}

// How far a folder's icons are from the wanted size, in device pixels.
long sizeDistance(const IconDirectory& d, int size) {
  const long scaled = static_cast<long>(d.size) * d.scale;
  const long low = d.kind == IconDirectory::Kind::Threshold ? static_cast<long>(d.size - d.threshold) * d.scale
                                                            : static_cast<long>(d.minSize) * d.scale;
  const long high = d.kind == IconDirectory::Kind::Threshold ? static_cast<long>(d.size + d.threshold) * d.scale
                                                             : static_cast<long>(d.maxSize) * d.scale;
  if (d.kind == IconDirectory::Kind::Fixed) return std::labs(scaled - size);
  if (size < low) return static_cast<long>(d.minSize) * d.scale - size;
  if (size > high) return size - static_cast<long>(d.maxSize) * d.scale;
  return 0;
}

std::optional<IconThemeIndex> loadTheme(std::string_view theme, const std::vector<stdfs::path>& bases) {
  for (const stdfs::path& base : bases)
    if (const auto text = readSmallFile(base / std::string(theme) / "index.theme", kMaxKeyFileBytes))
      return parseIconTheme(*text);
  return std::nullopt;
}

std::optional<stdfs::path> lookupInTheme(const std::string& name, std::string_view theme, const IconThemeIndex& index,
                                         const std::vector<stdfs::path>& bases, int size) {
  for (const IconDirectory& dir : index.directories) {
    if (!matchesSize(dir, size)) continue;
    for (const stdfs::path& base : bases)
      for (std::string_view extension : kIconExtensions)
        if (stdfs::path file = base / std::string(theme) / dir.path / (name + std::string(extension)); isRegularFile(file))
          return file;
  }
  std::optional<stdfs::path> closest;
  long best = LONG_MAX;
  for (const IconDirectory& dir : index.directories) {
    const long distance = sizeDistance(dir, size);
    if (distance >= best) continue;
    for (const stdfs::path& base : bases)
      for (std::string_view extension : kIconExtensions)
        if (stdfs::path file = base / std::string(theme) / dir.path / (name + std::string(extension));
            distance < best && isRegularFile(file)) {
          closest = std::move(file);
          best = distance;
        }
  }
  return closest;
}

std::optional<stdfs::path> findInThemes(const std::string& name, const std::string& theme,
                                        const std::vector<stdfs::path>& bases, int size, std::set<std::string>& visited) {
  if (!plainName(theme) || !visited.insert(theme).second) return std::nullopt;
  const auto index = loadTheme(theme, bases);
  if (!index) return std::nullopt;
  if (auto file = lookupInTheme(name, theme, *index, bases, size)) return file;
  for (const std::string& parent : index->inherits)
    if (auto file = findInThemes(name, parent, bases, size, visited)) return file;
  return std::nullopt;
}

}  // namespace

std::optional<stdfs::path> findIconFile(std::string_view icon, const XdgDirs& dirs, std::string_view theme, int size) {
  if (icon.starts_with('/')) {
    if (isRegularFile(stdfs::path(icon))) return stdfs::path(icon);
    return std::nullopt;
  }
  std::string name(icon);
  // Some entries name the file rather than the icon; the theme keeps it under the bare name.
  for (std::string_view extension : {".png", ".xpm", ".svg"})
    if (name.size() > extension.size() && name.ends_with(extension)) name.resize(name.size() - extension.size());
  if (!plainName(name)) return std::nullopt;
  const std::vector<stdfs::path> bases = dirs.iconBases();
  std::set<std::string> visited;
  for (const std::string& start : {std::string(theme), std::string("hicolor")})
    if (auto file = findInThemes(name, start, bases, size, visited)) return file;
  for (const stdfs::path& base : bases)
    for (std::string_view extension : kIconExtensions)
      if (stdfs::path file = base / (name + std::string(extension)); isRegularFile(file)) return file;
  return std::nullopt;
}

namespace {

struct IndexedEntry {
  std::string id;
  DesktopEntry entry;
};

struct Folder {
  stdfs::path path;
  std::int64_t stamp = -1;  // modification time in nanoseconds; -1: missing
  bool operator==(const Folder&) const = default;
};

std::int64_t folderStamp(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Every application entry in order of precedence, each id once; the folders read, to tell when to read
// again. Folder links are not followed, so a loop of them ends.
std::vector<IndexedEntry> indexEntries(const XdgDirs& dirs, std::vector<Folder>& folders) {
  std::vector<IndexedEntry> out;
  std::set<std::string> ids;
  for (const stdfs::path& data : dirs.dataSearch()) {
    const stdfs::path applications = data / "applications";
    folders.push_back({applications, folderStamp(applications)});
    if (folders.back().stamp < 0) continue;
    std::vector<std::pair<std::string, stdfs::path>> files;
    std::error_code ec;
    stdfs::recursive_directory_iterator it(applications, stdfs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (it.depth() >= kMaxEntryDepth) it.disable_recursion_pending();
      std::error_code statError;
      if (it->is_directory(statError) && !it->is_symlink(statError)) {
        folders.push_back({it->path(), folderStamp(it->path())});
        continue;
      }
      const std::string relative = it->path().lexically_relative(applications).string();
      if (!relative.ends_with(".desktop")) continue;
      std::string id = relative;
      std::replace(id.begin(), id.end(), '/', '-');
      files.emplace_back(std::move(id), it->path());
    }
    std::sort(files.begin(), files.end());
    for (auto& [id, file] : files) {
      if (!ids.insert(id).second) continue;
      const auto text = readSmallFile(file, kMaxKeyFileBytes);
      if (!text) continue;
      if (auto entry = parseDesktopEntry(*text)) out.push_back({std::move(id), std::move(*entry)});
    }
  }
  return out;
}

std::optional<std::string> matchProgram(const std::vector<IndexedEntry>& entries, std::string_view program) {
  while (program.starts_with('-')) program.remove_prefix(1);  // a login shell's name
  const std::string base = baseName(program);
  if (base.empty()) return std::nullopt;
  const IndexedEntry* best = nullptr;
  int bestRank = 3;
  for (const IndexedEntry& e : entries) {
    if (e.entry.hidden || e.entry.icon.empty()) continue;
    int rank = 3;
    if (program.starts_with('/') && e.entry.program == program)
      rank = 0;
    else if (!e.entry.program.empty() && baseName(e.entry.program) == base)
      rank = 1;
    else if (e.id == base + ".desktop")
      rank = 2;
    if (rank < bestRank) {
      best = &e;
      bestRank = rank;
    }
  }
  if (!best) return std::nullopt;
  return best->entry.icon;
}

struct DecodedIcon {
  std::int64_t stamp = 0;
  off_t size = 0;
  ino_t inode = 0;
  std::shared_ptr<const shell::IconImage> icon;
};

// Once more icon files than this were read, the cache starts afresh.
constexpr std::size_t kMaxCachedIcons = 512;

struct ProgramIconCache {
  std::mutex mutex;
  std::optional<XdgDirs> dirs;
  std::vector<Folder> folders;
  std::vector<IndexedEntry> entries;
  std::map<std::string, DecodedIcon> icons;

  bool current(const XdgDirs& now) const {
    if (dirs != now) return false;
    return std::all_of(folders.begin(), folders.end(),
                       [](const Folder& f) { return folderStamp(f.path) == f.stamp; });
  }

  std::shared_ptr<const shell::IconImage> decode(const stdfs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return nullptr;
    const std::int64_t stamp = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    const auto known = icons.find(file.string());
    if (known != icons.end() && known->second.stamp == stamp && known->second.size == st.st_size &&
        known->second.inode == st.st_ino)
      return known->second.icon;
    std::shared_ptr<const shell::IconImage> icon;
    if (const auto bytes = readSmallFile(file, kMaxIconFileBytes))
      if (auto image = shell::readIconImage(*bytes)) icon = std::make_shared<const shell::IconImage>(std::move(*image));
    if (icons.size() >= kMaxCachedIcons) icons.clear();
    icons[file.string()] = {stamp, st.st_size, st.st_ino, icon};
    return icon;
  }
};

ProgramIconCache& programIconCache() {
  static ProgramIconCache cache;
  return cache;
}

}  // namespace

std::optional<std::string> findProgramIconName(std::string_view program, const XdgDirs& dirs) {
  std::vector<Folder> folders;
  return matchProgram(indexEntries(dirs, folders), program);
}

std::shared_ptr<const shell::IconImage> programIcon(std::string_view program) {
  const XdgDirs dirs = XdgDirs::fromEnvironment();
  ProgramIconCache& cache = programIconCache();
  std::lock_guard lock(cache.mutex);
  if (!cache.current(dirs)) {
    cache.folders.clear();
    cache.entries = indexEntries(dirs, cache.folders);
    cache.dirs = dirs;
  }
  const auto name = matchProgram(cache.entries, program);
  if (!name) return nullptr;
  const auto file = findIconFile(*name, dirs, userIconTheme(dirs), static_cast<int>(shell::kSmallIconSide));
  if (!file) return nullptr;
  return cache.decode(*file);
}

}  // namespace kes::live
