#include "outside/kesbase/uxfiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "core/folders.h"
#include "outside/kesbase/pendingfile.h"
#include "outside/kesbase/widetext.h"
#include "platform/fs/beneath.h"
#include "platform/fs/descriptor.h"
#include "platform/fs/fileid.h"
#include "platform/fs/winpath.h"
#include "platform/registry/helpers.h"
#include "platform/registry/registry.h"
#include "platform/text/format.h"
#include "platform/text/qstring.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace Uxfiles {

namespace {

namespace stdfs = std::filesystem;

bool IsSeparator(QChar c) { return c == u'\\' || c == u'/'; }

qsizetype LastSeparator(const QString& path) {
  for (qsizetype i = path.size(); i-- > 0;)
    if (IsSeparator(path[i])) return i;
  return -1;
}

stdfs::path ToPath(const QString& text) { return stdfs::path(text.toStdString()); }
QString FromPath(const stdfs::path& path) { return QString::fromStdString(path.string()); }

// A file's status as the folder holding it sees it; on a drive, beneath it.
bool StatOf(const stdfs::path& path, struct stat& st, kes::fs::LastLink last = kes::fs::LastLink::Follow) {
  return kes::fs::statHostPath(path, st, last) == ERROR_SUCCESS;
}

bool IsMissing(DWORD rc) { return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

kes::fs::FileIdentity IdentityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The program folder as a Linux path without a trailing "/"; empty when there is none to go by.
QString ProgramFolder() {
  QString folder;
  if (const char* env = std::getenv("KESTRAVA_PROGRAM_DIR"); env && *env) {
    folder = QString::fromUtf8(env);
  } else {
    std::error_code ec;
    const stdfs::path program = stdfs::read_symlink("/proc/self/exe", ec);
    if (!ec) folder = FromPath(program.parent_path());
  }
  while (folder.size() > 1 && folder.endsWith(u'/')) folder.chop(1);
  return folder == u"/" ? QString() : folder;
}

bool IsUnder(const stdfs::path& path, const stdfs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

// ENOENT names a missing file; Windows tells a missing folder apart.
DWORD MissingCode(const stdfs::path& path) {
  struct stat st {};
  return StatOf(path.parent_path(), st) && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

DWORD ReadBytes(const QString& path, std::string& bytes) {
  bytes.clear();
  stdfs::path file;
  if (const DWORD rc = ResolvePath(path, file); rc != ERROR_SUCCESS) return rc;
  const DWORD rc = kes::fs::readMappedFile(file, bytes);
  return rc == ERROR_FILE_NOT_FOUND ? MissingCode(file) : rc;
}

// How long an append waits for other appenders of its file.
constexpr auto kAppendLockWait = std::chrono::seconds(2);

// --- encodings ---

enum class Format { Utf8, Utf8Bom, Utf16Le, Utf16LeBom, Utf16Be, Utf16BeBom };

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

Format Detect(std::string_view bytes, int encoding, std::size_t& skip) {
  skip = 0;
  if (bytes.starts_with(kUtf8Bom)) {
    skip = kUtf8Bom.size();
    return Format::Utf8Bom;
  }
  if (bytes.starts_with(kUtf16LeBom)) {
    skip = kUtf16LeBom.size();
    return Format::Utf16LeBom;
  }
  if (bytes.starts_with(kUtf16BeBom)) {
    skip = kUtf16BeBom.size();
    return Format::Utf16BeBom;
  }
  return encoding == TEXT_ENCODING_UNICODE ? Format::Utf16Le : Format::Utf8;
}

// Well-formed UTF-8: no stray continuation byte, overlong form, surrogate or value above U+10FFFF.
bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b < 0x80) n = 0;
    else if (b >= 0xC2 && b <= 0xDF) n = 1;
    else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (n > 0 && i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

QString Utf16Units(std::string_view s, bool bigEndian, bool& valid) {
  QString text;
  text.reserve(static_cast<qsizetype>(s.size() / 2 + 1));
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    const auto a = static_cast<unsigned char>(s[i]);
    const auto b = static_cast<unsigned char>(s[i + 1]);
    text.append(QChar(static_cast<char16_t>(bigEndian ? (a << 8 | b) : (b << 8 | a))));
  }
  if (s.size() % 2 != 0) {
    text.append(QChar(u'\uFFFD'));
    valid = false;
  }
  return text;
}

QString Decode(std::string_view bytes, Format format, bool& valid) {
  valid = true;
  switch (format) {
    case Format::Utf16Le:
    case Format::Utf16LeBom:
      return Utf16Units(bytes, false, valid);
    case Format::Utf16Be:
    case Format::Utf16BeBom:
      return Utf16Units(bytes, true, valid);
    case Format::Utf8:
    case Format::Utf8Bom:
      break;
  }
  valid = ValidUtf8(bytes);
  const std::u16string text = kes::text::toUtf16(bytes);
  return kesbase::ToQString(text);
}

std::string Encode(const QString& text, Format format) {
  std::string bytes;
  const auto units = [&](bool bigEndian) {
    for (QChar c : text) {
      const char16_t u = c.unicode();
      const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      bytes.push_back(bigEndian ? hi : lo);
      bytes.push_back(bigEndian ? lo : hi);
    }
  };
  switch (format) {
    case Format::Utf16LeBom:
      bytes = kUtf16LeBom;
      [[fallthrough]];
    case Format::Utf16Le:
      units(false);
      break;
    case Format::Utf16BeBom:
      bytes = kUtf16BeBom;
      [[fallthrough]];
    case Format::Utf16Be:
      units(true);
      break;
    case Format::Utf8Bom:
      bytes = kUtf8Bom;
      [[fallthrough]];
    case Format::Utf8:
      bytes += kes::text::toUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                                     static_cast<std::size_t>(text.size())));
      break;
  }
  return bytes;
}

bool WriteFormat(int encoding, Format& format) {
  switch (encoding) {
    case TEXT_ENCODING_ANSI:
    case TEXT_ENCODING_UTF8:
      format = Format::Utf8;
      return true;
    case TEXT_ENCODING_UNICODE:
      format = Format::Utf16LeBom;
      return true;
    default:
      return false;
  }
}

// --- folders ---

void Note(DWORD& first, DWORD code) {
  if (first == ERROR_SUCCESS) first = code;
}

DWORD RemoveOne(const stdfs::path& path) {
  struct stat st {};
  if (const DWORD rc = kes::fs::statHostPath(path, st, kes::fs::LastLink::Name)) return rc;
  return kes::fs::removeHostPath(path, S_ISDIR(st.st_mode));
}

bool Matches(std::u16string_view name, std::u16string_view pattern) {
  std::size_t n = 0, p = 0, star = std::u16string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      mark = n;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

std::u16string Wide(const QString& text) { return kesbase::ToWide(text); }

QString LowerExtension(const stdfs::path& file) {
  return QString::fromStdString(file.extension().string()).toLower();
}

// Copies one file's content and time into a pending file, left for the caller to commit.
DWORD WriteCopy(const stdfs::path& from, const stdfs::path& to, bool overwrite, bool keepTimes,
                kesbase::PendingFile& out) {
  struct stat st {};
  if (!overwrite && StatOf(to, st, kes::fs::LastLink::Name)) return ERROR_FILE_EXISTS;
  int in = -1;
  if (const DWORD rc = kes::fs::openHostPath(from, O_RDONLY, 0, in))
    return rc == ERROR_FILE_NOT_FOUND ? MissingCode(from) : rc;
  const kes::fs::Descriptor source(in);
  if (const DWORD rc = out.Open(to); rc != ERROR_SUCCESS) return rc;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ERROR_READ_FAULT;
    if (n == 0 || out.Write(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) break;
  }
  // The copy's time is set before it takes its name: the name is never looked up again.
  if (keepTimes && ::fstat(in, &st) == 0) {
    const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ::futimens(out.Descriptor(), times);
  }
  return ERROR_SUCCESS;
}

// Copies one file through a pending file, in pieces, so large files cost no more memory than small ones.
DWORD CopyOne(const stdfs::path& from, const stdfs::path& to, bool overwrite, bool keepTimes) {
  kesbase::PendingFile out;
  if (const DWORD rc = WriteCopy(from, to, overwrite, keepTimes, out)) return rc;
  return out.Commit(overwrite);
}

// The copies of a folder, written under their temporary names and put in place a batch at a time. The disk
// is asked to write every file of the batch before the first is synced: the first sync's journal commit then
// carries them all, and each later sync finds its file written. Their folders are synced once, when every
// name is given; a copy on its own syncs its file and its folder each time. Every result is kept in the order
// of the walk, so the first failure is the one a copy at a time would answer.
class CopyBatch {
 public:
  // Each waiting copy holds two descriptors (its file and its folder).
  static constexpr std::size_t kMostWaiting = 32;

  CopyBatch() = default;
  CopyBatch(const CopyBatch&) = delete;
  CopyBatch& operator=(const CopyBatch&) = delete;

  void Note(DWORD code) {
    if (code != ERROR_SUCCESS) results_.push_back(code);
  }

  void Add(const stdfs::path& from, const stdfs::path& to, bool overwrite) {
    auto file = std::make_unique<kesbase::PendingFile>();
    const DWORD rc = WriteCopy(from, to, overwrite, true, *file);
    results_.push_back(rc);
    if (rc != ERROR_SUCCESS) return;
    waiting_.push_back({std::move(file), results_.size() - 1, overwrite, to.parent_path()});
    if (waiting_.size() >= kMostWaiting) PutInPlace();
  }

  // A folder the walk made: its name in its parent is synced at the end too.
  void Made(const stdfs::path& folder) { folders_.insert(folder.parent_path()); }

  // Every copy in place and its name synced; the first failure of the walk, then that of a folder's sync
  // (the names given in it stay).
  DWORD Finish() {
    PutInPlace();
    DWORD names = ERROR_SUCCESS;
    for (const stdfs::path& folder : folders_) {
      int fd = -1;
      DWORD rc = kes::fs::openHostPath(folder, O_RDONLY | O_DIRECTORY, 0, fd);
      if (rc == ERROR_SUCCESS && ::fsync(fd) != 0) rc = kes::win32::errnoToWin32(errno);
      if (fd >= 0) ::close(fd);
      if (names == ERROR_SUCCESS) names = rc;
    }
    for (const DWORD rc : results_)
      if (rc != ERROR_SUCCESS) return rc;
    return names;
  }

 private:
  struct Waiting {
    std::unique_ptr<kesbase::PendingFile> file;
    std::size_t result;
    bool overwrite;
    stdfs::path folder;
  };

  void PutInPlace() {
    for (const Waiting& copy : waiting_) ::sync_file_range(copy.file->Descriptor(), 0, 0, SYNC_FILE_RANGE_WRITE);
    for (Waiting& copy : waiting_) {
      // A copy whose content may not have reached the disk keeps no name: its temporary file goes.
      DWORD rc = ::fsync(copy.file->Descriptor()) == 0 ? ERROR_SUCCESS : kes::win32::errnoToWin32(errno);
      if (rc == ERROR_SUCCESS) rc = copy.file->Commit(copy.overwrite, kes::fs::FileReplacement::Sync::ByCaller);
      results_[copy.result] = rc;
      if (rc == ERROR_SUCCESS) folders_.insert(copy.folder);
    }
    waiting_.clear();
  }

  std::vector<DWORD> results_;
  std::vector<Waiting> waiting_;
  std::set<stdfs::path> folders_;  // of the copies put in place and the folders made
};

struct CopyJob {
  std::vector<QString> excluded;  // lower-case, with the dot
  bool recursive = false;
  bool overwrite = false;
  kes::fs::FileIdentity target;  // never copied into itself
  std::vector<kes::fs::FileIdentity> trail;     // the folders being copied: a link back up is a loop
};

void CopyTree(const stdfs::path& from, const stdfs::path& to, CopyJob& job, CopyBatch& batch) {
  std::vector<kes::fs::MappedEntry> entries;
  if (const DWORD rc = kes::fs::listHostFolder(from, entries)) {
    batch.Note(rc);
    return;
  }
  for (const kes::fs::MappedEntry& entry : entries) {
    const stdfs::path source = from / entry.name;
    const stdfs::path target = to / entry.name;
    struct stat status {};
    if (const DWORD rc = kes::fs::statHostPath(source, status)) {
      // Only what went since the listing is passed over; a link leading nowhere or off the drive is a copy
      // that failed.
      struct stat self {};
      if (!IsMissing(rc) || StatOf(source, self, kes::fs::LastLink::Name)) batch.Note(rc);
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      if (!job.recursive) continue;
      const kes::fs::FileIdentity id = IdentityOf(status);
      if (id == job.target || std::find(job.trail.begin(), job.trail.end(), id) != job.trail.end()) continue;
      if (const DWORD rc = kes::fs::makeHostFolders(target)) {
        batch.Note(rc);
        continue;
      }
      batch.Made(target);
      job.trail.push_back(id);
      CopyTree(source, target, job, batch);
      job.trail.pop_back();
    } else if (S_ISREG(status.st_mode)) {
      const QString extension = LowerExtension(source);
      if (!extension.isEmpty() && std::find(job.excluded.begin(), job.excluded.end(), extension) != job.excluded.end())
        continue;
      batch.Add(source, target, job.overwrite);
    }
  }
}

std::atomic<unsigned> g_temporaryCounter{0};

}  // namespace

QString GetCurrentProcessDirectory(int withBackslash) {
  const QString folder = ProgramFolder();
  return withBackslash ? folder + u'\\' : folder;
}

DWORD ResolvePath(const QString& path, stdfs::path& out, kes::fs::LastLink last) {
  out.clear();
  if (path.isEmpty()) return ERROR_PATH_NOT_FOUND;
  QString unified = path;
  unified.replace(u'\\', u'/');
  const QString program = ProgramFolder();
  if (!program.isEmpty() && (unified == program || unified.startsWith(program + u'/'))) {
    const stdfs::path local = ToPath(unified).lexically_normal();
    if (!IsUnder(local, ToPath(program).lexically_normal())) return ERROR_BAD_PATHNAME;
    out = local;
    return ERROR_SUCCESS;
  }
  const kes::fs::PathResult mapped = MapWindowsPath(Wide(path), last);
  if (!mapped) return mapped.error;
  out = mapped.path;
  return ERROR_SUCCESS;
}

QString GetFilePathFromString(const QString& path) {
  const qsizetype at = LastSeparator(path);
  return at < 0 ? QString() : path.left(at);
}

QString GetFilenameFromString(const QString& path) { return path.mid(LastSeparator(path) + 1); }

QString GetFileExtension(const QString& path) {
  const QString name = GetFilenameFromString(path);
  const qsizetype dot = name.lastIndexOf(u'.');
  return dot < 0 ? QString() : name.mid(dot);
}

QString RemoveFileExtention(const QString& path) { return path.left(path.size() - GetFileExtension(path).size()); }

DWORD GetPathParts(const QString& path, QString& folder, QString& file) {
  folder.clear();
  file.clear();
  if (path.isEmpty()) return ERROR_INVALID_PARAMETER;
  if (IsSeparator(path.back())) return ERROR_BAD_PATHNAME;
  folder = GetFilePathFromString(path);
  file = GetFilenameFromString(path);
  return ERROR_SUCCESS;
}

bool FileExists(const QString& path) {
  stdfs::path file;
  struct stat st {};
  return ResolvePath(path, file, kes::fs::LastLink::Name) == ERROR_SUCCESS && StatOf(file, st, kes::fs::LastLink::Name);
}

DWORD GetFileTime(const QString& path, FILETIME* created, FILETIME* accessed, FILETIME* written) {
  for (FILETIME* time : {created, accessed, written})
    if (time) *time = {};
  stdfs::path file;
  if (const DWORD rc = ResolvePath(path, file); rc != ERROR_SUCCESS) return rc;
  int fd = -1;
  if (const DWORD rc = kes::fs::openHostPath(file, O_PATH, 0, fd)) return rc == ERROR_FILE_NOT_FOUND ? MissingCode(file) : rc;
  const kes::fs::Descriptor opened(fd);
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return kes::win32::errnoToWin32(errno);
  const auto toFileTime = [](const struct statx_timestamp& t) {
    const std::uint64_t ticks = static_cast<std::uint64_t>(kes::win32::kFileTimeUnixEpoch) +
                                static_cast<std::uint64_t>(t.tv_sec) * 10000000u + t.tv_nsec / 100u;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  };
  if (created) *created = toFileTime((st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime);
  if (accessed) *accessed = toFileTime(st.stx_atime);
  if (written) *written = toFileTime(st.stx_mtime);
  return ERROR_SUCCESS;
}

DWORD GetSystemRoot(const QString& computer, QString& root) {
  root.clear();
  kes::registry::Registry registry;
  if (const DWORD rc = kes::registry::Registry::open(registry, Wide(computer)); rc != ERROR_SUCCESS) return rc;
  kes::registry::Key key;
  if (const DWORD rc = registry.openKey(kes::registry::Hive::LocalMachine,
                                        u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", KEY_READ, key);
      rc != ERROR_SUCCESS)
    return rc;
  std::u16string text;
  if (const DWORD rc = key.getString(u"SystemRoot", text); rc != ERROR_SUCCESS) return rc;
  root = kesbase::ToQString(text);
  return ERROR_SUCCESS;
}

QString GetOfficeAppPath(int kind) {
  struct Application {
    int kind;
    const char16_t* program;
  };
  static constexpr Application kApplications[] = {{1, u"excel.exe"}};
  const auto found = std::find_if(std::begin(kApplications), std::end(kApplications),
                                  [kind](const Application& application) { return application.kind == kind; });
  if (found == std::end(kApplications)) return QString();
  kes::registry::Registry registry;
  if (kes::registry::Registry::open(registry, {}, kes::registry::Registry::Mode::ReadOnly) != ERROR_SUCCESS)
    return QString();
  kes::registry::Key key;
  const std::u16string subKey = std::u16string(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + found->program;
  if (registry.openKey(kes::registry::Hive::LocalMachine, subKey, KEY_READ, key) != ERROR_SUCCESS) return QString();
  std::u16string text;
  if (kes::registry::KesRegQueryValue(key, u"", text, true) != ERROR_SUCCESS) return QString();
  QString path = kesbase::ToQString(text).trimmed();
  if (path.size() >= 2 && path.startsWith(u'"') && path.endsWith(u'"')) path = path.mid(1, path.size() - 2);
  return !path.isEmpty() && FileExists(path) ? path : QString();
}

BOOL MakeDirectory(const QString& path) {
  stdfs::path folder;
  DWORD rc = ResolvePath(path, folder);
  if (rc == ERROR_SUCCESS) {
    const DWORD made = kes::fs::makeHostFolders(folder);
    struct stat st {};
    if (StatOf(folder, st) && S_ISDIR(st.st_mode)) return 1;
    rc = StatOf(folder, st) ? ERROR_ALREADY_EXISTS : made ? made : ERROR_PATH_NOT_FOUND;
  }
  kes::win32::setLastError(rc);
  return 0;
}

DWORD GetDirectoryFiles(const QString& folder, QStringList& files, const QString& pattern) {
  files.clear();
  stdfs::path dir;
  if (const DWORD rc = ResolvePath(folder, dir); rc != ERROR_SUCCESS) return rc;
  std::vector<kes::fs::MappedEntry> entries;
  if (const DWORD rc = kes::fs::listHostFolder(dir, entries); rc != ERROR_SUCCESS) return rc;
  const std::u16string wanted = kes::text::toLower(pattern.isEmpty() ? u"*" : Wide(pattern));
  for (const kes::fs::MappedEntry& entry : entries) {
    struct stat st {};
    if (entry.directory || !StatOf(dir / entry.name, st) || !S_ISREG(st.st_mode)) continue;
    const QString name = kes::text::utf8ToQString(entry.name);
    if (Matches(kes::text::toLower(Wide(name)), wanted)) files.append(name);
  }
  std::sort(files.begin(), files.end(), [](const QString& a, const QString& b) {
    const int order = kes::text::compareNoCase(Wide(a), Wide(b));
    return order != 0 ? order < 0 : a < b;
  });
  return files.isEmpty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

DWORD EmptyDirectory(const QString& folder, int removeFolder, int recursive) {
  stdfs::path dir;
  if (const DWORD rc = ResolvePath(folder, dir, kes::fs::LastLink::Name); rc != ERROR_SUCCESS) return rc;
  struct stat status {};
  if (const DWORD rc = kes::fs::statHostPath(dir, status, kes::fs::LastLink::Name))
    return IsMissing(rc) ? ERROR_PATH_NOT_FOUND : rc;
  // A link is never emptied through: that would reach into whatever it points to.
  if (S_ISLNK(status.st_mode)) return removeFolder ? RemoveOne(dir) : ERROR_DIRECTORY;
  if (!S_ISDIR(status.st_mode)) return ERROR_DIRECTORY;
  DWORD first = kes::fs::emptyHostFolder(dir, recursive != 0);
  if (removeFolder) Note(first, RemoveOne(dir));
  return first;
}

DWORD DeleteDirectory(const QString& folder, int) {
  stdfs::path dir;
  if (const DWORD rc = ResolvePath(folder, dir, kes::fs::LastLink::Name); rc != ERROR_SUCCESS) return rc;
  struct stat status {};
  if (const DWORD rc = kes::fs::statHostPath(dir, status, kes::fs::LastLink::Name))
    return IsMissing(rc) ? MissingCode(dir) : rc;
  if (S_ISLNK(status.st_mode)) return RemoveOne(dir);
  if (!S_ISDIR(status.st_mode)) return ERROR_DIRECTORY;
  DWORD first = kes::fs::emptyHostFolder(dir, true);
  Note(first, RemoveOne(dir));
  return first;
}

DWORD CopyDirectoryContent(const QString& from, const QString& to, int recursive, int overwrite,
                           const QString& excluded) {
  stdfs::path source, target;
  if (const DWORD rc = ResolvePath(from, source); rc != ERROR_SUCCESS) return rc;
  if (const DWORD rc = ResolvePath(to, target); rc != ERROR_SUCCESS) return rc;
  struct stat origin {}, into {};
  if (const DWORD rc = kes::fs::statHostPath(source, origin); rc == ERROR_BAD_PATHNAME) return rc;
  else if (rc || !S_ISDIR(origin.st_mode)) return ERROR_PATH_NOT_FOUND;
  const DWORD made = kes::fs::makeHostFolders(target);
  if (!StatOf(target, into) || !S_ISDIR(into.st_mode)) return made ? made : ERROR_PATH_NOT_FOUND;
  CopyJob job;
  for (QString extension : excluded.split(u';', Qt::SkipEmptyParts)) {
    extension = extension.trimmed().toLower();
    if (extension.isEmpty()) continue;
    job.excluded.push_back(extension.startsWith(u'.') ? extension : u'.' + extension);
  }
  job.recursive = recursive != 0;
  job.overwrite = overwrite != 0;
  job.target = IdentityOf(into);
  job.trail.push_back(IdentityOf(origin));
  CopyBatch batch;
  CopyTree(source, target, job, batch);
  return batch.Finish();
}

DWORD CopyFileW(const QString& from, const QString& to, int overwrite, int createFolder, int keepTimes) {
  stdfs::path source, target;
  if (const DWORD rc = ResolvePath(from, source); rc != ERROR_SUCCESS) return rc;
  if (const DWORD rc = ResolvePath(to, target); rc != ERROR_SUCCESS) return rc;
  struct stat status {};
  if (const DWORD rc = kes::fs::statHostPath(source, status)) return IsMissing(rc) ? MissingCode(source) : rc;
  if (!S_ISREG(status.st_mode)) return ERROR_ACCESS_DENIED;
  if (createFolder && target.has_parent_path()) kes::fs::makeHostFolders(target.parent_path());
  return CopyOne(source, target, overwrite != 0, keepTimes != 0);
}

DWORD DeleteFileW(const QString& path) {
  stdfs::path file;
  if (const DWORD rc = ResolvePath(path, file, kes::fs::LastLink::Name); rc != ERROR_SUCCESS) return rc;
  struct stat status {};
  if (const DWORD rc = kes::fs::statHostPath(file, status, kes::fs::LastLink::Name))
    return IsMissing(rc) ? MissingCode(file) : rc;
  if (S_ISDIR(status.st_mode)) return ERROR_ACCESS_DENIED;
  return RemoveOne(file);
}

QString GetTemporaryFilePath(const QString& prefix) {
  const std::u16string folder = GetTempFolder();
  DWORD rc = CreateDirectoryPath(folder) ? ERROR_SUCCESS : kes::win32::getLastError();
  const QString stem = kesbase::ToQString(folder) + u'\\' + prefix.left(3);
  for (int attempt = 0; rc == ERROR_SUCCESS && attempt < 100; ++attempt) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const unsigned unique =
        (static_cast<unsigned>(now) ^ static_cast<unsigned>(::getpid()) * 2654435761u) + g_temporaryCounter++;
    const QString path = stem + QString::number(unique & 0xFFFF, 16).toUpper() + QStringLiteral(".tmp");
    stdfs::path file;
    if ((rc = ResolvePath(path, file)) != ERROR_SUCCESS) break;
    int fd = -1;
    rc = kes::fs::openHostPath(file, O_WRONLY | O_CREAT | O_EXCL, 0644, fd);
    if (rc == ERROR_SUCCESS) {
      ::close(fd);
      return path;
    }
    if (rc == ERROR_ALREADY_EXISTS || rc == ERROR_FILE_EXISTS) rc = ERROR_SUCCESS;
  }
  kes::win32::setLastError(rc == ERROR_SUCCESS ? ERROR_FILE_EXISTS : rc);
  return QString();
}

DWORD fileReadFile(const QString& path, QString* text, int encoding) {
  if (!text) return ERROR_INVALID_PARAMETER;
  text->clear();
  std::string bytes;
  if (const DWORD rc = ReadBytes(path, bytes); rc != ERROR_SUCCESS) return rc;
  *text = DecodeText(bytes, encoding);
  return ERROR_SUCCESS;
}

DWORD fileReadFile(const QString& path, QStringList& lines, int encoding) {
  lines.clear();
  QString text;
  if (const DWORD rc = fileReadFile(path, &text, encoding); rc != ERROR_SUCCESS) return rc;
  lines = SplitTextLines(text);
  return ERROR_SUCCESS;
}

DWORD fileWriteFile(const QString& path, const QString& text, int encoding, int flag) {
  std::string bytes;
  if (!EncodeText(text, encoding, bytes)) return ERROR_INVALID_PARAMETER;
  stdfs::path file;
  if (const DWORD rc = ResolvePath(path, file); rc != ERROR_SUCCESS) return rc;
  return kesbase::WriteWholeFile(file, bytes, flag == 1);
}

DWORD fileAppendToFile(const QString& path, const QString& text, int encoding) {
  Format format;
  if (!WriteFormat(encoding, format)) return ERROR_INVALID_PARAMETER;
  stdfs::path file;
  if (const DWORD rc = ResolvePath(path, file); rc != ERROR_SUCCESS) return rc;
  struct stat st {};
  if (StatOf(file, st) && S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  int fd = -1;
  // A link in the file's place, even one leading nowhere yet, would choose which file takes the text.
  if (const DWORD rc = kes::fs::openHostPath(file, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, 0644, fd))
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : rc;
  // Appends of other processes wait: the size read below stays the one this text is added to, so that
  // taking a failed text back cuts none of theirs. The wait is bounded, since anyone who can open the file
  // can hold a lock on it; where the lock cannot be had the check on taking back still keeps their bytes.
  const auto giveUp = std::chrono::steady_clock::now() + kAppendLockWait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == EINTR || errno == EWOULDBLOCK) &&
         std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  char head[2] = {};
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  if (got > 0) {
    const std::string_view mark(head, static_cast<std::size_t>(got));
    format = mark == kUtf16LeBom ? Format::Utf16Le : mark == kUtf16BeBom ? Format::Utf16Be : Format::Utf8;
  }
  if (::fstat(fd, &st) != 0) {
    const DWORD rc = kes::win32::errnoToWin32(errno);
    ::close(fd);
    return rc;
  }
  // Units after half a unit would all be read a byte off.
  if ((format == Format::Utf16Le || format == Format::Utf16Be) && st.st_size % 2 != 0) {
    ::close(fd);
    return ERROR_INVALID_DATA;
  }
  const std::string bytes = Encode(text, format);
  DWORD result = ERROR_SUCCESS;
  off_t written = 0;
  for (std::string_view rest = bytes; !rest.empty() && result == ERROR_SUCCESS;) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno != EINTR) result = kes::win32::errnoToWin32(errno);
    // Asked again, a write that took nothing would take nothing for ever.
    if (n == 0) result = ERROR_DISK_FULL;
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      written += n;
    }
  }
  // A text cut short (a full disk) is taken back whole: half a unit left behind would bar every later append.
  // Only when the file ends in this text alone; a writer that took no lock may have added to it meanwhile.
  struct stat now {};
  if (result != ERROR_SUCCESS && written > 0 && ::fstat(fd, &now) == 0 && now.st_size == st.st_size + written)
    (void)::ftruncate(fd, st.st_size);
  if (::close(fd) != 0 && result == ERROR_SUCCESS) result = kes::win32::errnoToWin32(errno);
  return result;
}

DWORD fileContentsEdit(const QString& path, const std::function<DWORD(QString&)>& edit) {
  std::string bytes;
  if (const DWORD rc = ReadBytes(path, bytes); rc != ERROR_SUCCESS) return rc;
  std::size_t skip = 0;
  const Format format = Detect(bytes, TEXT_ENCODING_ANSI, skip);
  bool valid = true;
  QString text = Decode(std::string_view(bytes).substr(skip), format, valid);
  // Writing back what could not be read would lose the bytes that were replaced on reading.
  if (!valid) return ERROR_INVALID_DATA;
  if (const DWORD rc = edit(text); rc != ERROR_SUCCESS) return rc;
  stdfs::path file;
  if (const DWORD rc = ResolvePath(path, file); rc != ERROR_SUCCESS) return rc;
  return kesbase::WriteWholeFile(file, Encode(text, format), true);
}

DWORD fileContentsReplace(const QString& path, const std::vector<std::pair<QString, QString>>& pairs) {
  return fileContentsEdit(path, [&pairs](QString& text) {
    for (const auto& [from, to] : pairs)
      if (!from.isEmpty()) text.replace(from, to);
    return DWORD(ERROR_SUCCESS);
  });
}

QString DecodeText(std::string_view bytes, int encoding, bool* valid) {
  std::size_t skip = 0;
  const Format format = Detect(bytes, encoding, skip);
  bool ok = true;
  QString text = Decode(bytes.substr(skip), format, ok);
  if (valid) *valid = ok;
  return text;
}

QStringList SplitTextLines(const QString& text) {
  QStringList lines;
  QStringView rest = text;
  while (!rest.isEmpty()) {
    const qsizetype end = rest.indexOf(u'\n');
    QStringView line = end < 0 ? rest : rest.left(end);
    if (line.endsWith(u'\r')) line.chop(1);
    lines.append(line.toString());
    if (end < 0) break;
    rest = rest.mid(end + 1);
  }
  return lines;
}

bool EncodeText(const QString& text, int encoding, std::string& bytes) {
  bytes.clear();
  Format format;
  if (!WriteFormat(encoding, format)) return false;
  bytes = Encode(text, format);
  return true;
}

namespace {

bool IsForbidden(QChar c) {
  static constexpr char16_t kForbidden[] = u"\\/:*?\"<>|";
  return c.unicode() < 0x20 || std::u16string_view(kForbidden).find(c.unicode()) != std::u16string_view::npos;
}

}  // namespace

QString NormalizeNameForFile(const QString& name) {
  QString result = name;
  for (QChar& c : result)
    if (IsForbidden(c)) c = u'_';
  // "." and ".." lose all their dots here and come out as "_".
  while (!result.isEmpty() && (result.back() == u'.' || result.back() == u' ')) result.chop(1);
  if (result.isEmpty()) return QStringLiteral("_");
  if (kes::fs::isDeviceName(std::u16string_view(reinterpret_cast<const char16_t*>(result.utf16()),
                                                 static_cast<std::size_t>(result.size()))))
    result.prepend(u'_');
  return result;
}

}  // namespace Uxfiles
