#include "platform/volumes/volumes.h"

#include <mutex>
#include <system_error>

#include "platform/live/host.h"
#include "platform/machine/facilities.h"
#include "platform/machine/opening.h"
#include "platform/text/utf.h"

namespace kes::embedded {
extern const std::string_view volumesSeed;
}

namespace kes::volumes {
namespace {

using machine::Column;
using machine::ColumnType;
using machine::Statement;
using machine::Table;
using machine::Transaction;

constexpr Column kVolumeColumns[] = {
    {"letter", ColumnType::Text, true, true},
    {"type", ColumnType::Integer, false, false, "3"},
    {"deviceType", ColumnType::Integer, false, false, "7"},
    {"fileSystem", ColumnType::Text, false, false, "\"NTFS\""},
    {"serial", ColumnType::Integer, false, false, "0"},
    {"label", ColumnType::Text, false, false, "\"\""},
    {"totalBytes", ColumnType::Integer, false, false, "0"},
    {"freeBytes", ColumnType::Integer, false, false, "0"},
    {"userFreeBytes", ColumnType::Integer},
    {"quota", ColumnType::Boolean, false, false, "false"},
    {"media", ColumnType::Boolean, false, false, "true"},
    {"model", ColumnType::Text, false, false, "\"\""},
    {"bus", ColumnType::Text, false, false, "\"\""},
    {"subst", ColumnType::Text, false, false, "\"\""},
};

constexpr Table kTables[] = {{"volume", kVolumeColumns, true}};

struct FileSystemFlags {
  std::u16string_view name;
  DWORD flags;
};

constexpr FileSystemFlags kFileSystems[] = {
    {u"NTFS", FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS |
                  FILE_FILE_COMPRESSION | FILE_VOLUME_QUOTAS | FILE_SUPPORTS_SPARSE_FILES |
                  FILE_SUPPORTS_REPARSE_POINTS | FILE_SUPPORTS_OBJECT_IDS | FILE_SUPPORTS_ENCRYPTION |
                  FILE_NAMED_STREAMS},
    {u"FAT32", FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK},
    {u"FAT", FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK},
    {u"exFAT", FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK},
    {u"CDFS", FILE_CASE_SENSITIVE_SEARCH | FILE_UNICODE_ON_DISK | FILE_READ_ONLY_VOLUME},
    {u"UDF", FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_READ_ONLY_VOLUME},
};

std::filesystem::path driveFolder(const machine::Machine& m, char16_t letter) {
  return m.folder() / (std::string("drive_") + static_cast<char>(letter - u'A' + 'a'));
}

// Every volume has its folder in the machine root.
DWORD makeDriveFolders(Transaction& tx) {
  Statement q = tx.prepare("SELECT letter FROM volume");
  while (q.next()) {
    const std::u16string letter = q.text(0);
    if (letter.size() != 1) return ERROR_FILE_CORRUPT;
    const char16_t c = text::toUpper(letter)[0];
    if (c < u'A' || c > u'Z') return ERROR_FILE_CORRUPT;
    std::error_code ec;
    std::filesystem::create_directories(driveFolder(tx.machine(), c), ec);
    if (ec) return ERROR_CANTWRITE;
  }
  return q.error();
}

constexpr machine::Facility kFacility{"volumes", 1, kTables, {}, nullptr, nullptr, makeDriveFolders};

Volume readVolume(const Statement& q) {
  Volume v;
  v.letter = text::toUpper(q.text(0)).at(0);
  v.type = static_cast<UINT>(q.integer(1));
  v.deviceType = static_cast<DWORD>(q.integer(2));
  v.fileSystem = q.text(3);
  v.serial = static_cast<DWORD>(q.integer(4));
  v.label = q.text(5);
  v.totalBytes = static_cast<ULONGLONG>(q.integer(6));
  v.freeBytes = static_cast<ULONGLONG>(q.integer(7));
  v.userFreeBytes = q.isNull(8) ? v.freeBytes : static_cast<ULONGLONG>(q.integer(8));
  v.quota = q.integer(9) != 0;
  v.media = q.integer(10) != 0;
  v.model = q.text(11);
  v.bus = q.text(12);
  v.subst = q.text(13);
  return v;
}

constexpr const char* kSelect =
    "SELECT letter, type, deviceType, fileSystem, serial, label, totalBytes, freeBytes, userFreeBytes, quota, media, "
    "model, bus, subst FROM volume";

// The Linux host's system drive shows the file system its folder lies on.
void liveSizes(const machine::Machine& m, Volume& v) {
  if (!m.live() || v.letter != u'C') return;
  if (const auto space = live::readVolumeSpace(driveFolder(m, u'C'))) {
    v.totalBytes = space->total;
    v.freeBytes = space->free;
    v.userFreeBytes = space->available;
  }
}

// The letter of "X:", "X:\" or "X:/"; 0 for anything else.
char16_t rootLetter(std::u16string_view root) {
  if (root.size() < 2 || root.size() > 3 || root[1] != u':') return 0;
  if (root.size() == 3 && root[2] != u'\\' && root[2] != u'/') return 0;
  const char16_t c = text::toUpper(root.substr(0, 1))[0];
  return c >= u'A' && c <= u'Z' ? c : 0;
}

struct ResolverHolder {
  std::mutex mu;
  ShareResolver resolver;
};

ResolverHolder& resolverHolder() {
  static ResolverHolder* h = new ResolverHolder;  // outlives every user, even those in other statics
  return *h;
}

// "\\\\HOST\\SHARE[\\...]" into its computer and share; rootOnly tells whether nothing follows the share
// but one separator.
bool splitUnc(std::u16string_view path, std::u16string& host, std::u16string& share, bool* rootOnly) {
  std::u16string rest(path.substr(2));
  for (auto& c : rest)
    if (c == u'/') c = u'\\';
  const std::size_t slash = rest.find(u'\\');
  if (slash == std::u16string::npos || slash == 0) return false;
  const std::size_t end = rest.find(u'\\', slash + 1);
  host = rest.substr(0, slash);
  share = rest.substr(slash + 1, end == std::u16string::npos ? end : end - slash - 1);
  if (rootOnly) *rootOnly = end != std::u16string::npos && end + 1 == rest.size();
  return !share.empty();
}

// The drive a share of a computer lies on.
DWORD shareDrive(const machine::Machine& m, std::u16string_view share, char16_t& letter) {
  letter = 0;
  if (text::equalsNoCase(share, u"ADMIN$")) {
    letter = u'C';
    return ERROR_SUCCESS;
  }
  if (share.size() == 2 && share[1] == u'$') {
    letter = rootLetter(std::u16string(share.substr(0, 1)) + u":");
    return letter ? ERROR_SUCCESS : ERROR_BAD_NET_NAME;
  }
  ShareResolver resolver;
  {
    auto& h = resolverHolder();
    std::lock_guard lock(h.mu);
    resolver = h.resolver;
  }
  if (!resolver) return ERROR_BAD_NET_NAME;
  std::u16string local;
  if (const DWORD err = resolver(m.name(), share, local)) return err;
  letter = local.size() >= 2 ? rootLetter(local.substr(0, 2)) : 0;
  return letter ? ERROR_SUCCESS : ERROR_BAD_NET_NAME;
}

}  // namespace

const machine::Facility& volumeFacility() { return machine::seededFacility<kFacility, embedded::volumesSeed>(); }
[[maybe_unused]] const bool volumeFacilityRegistered = machine::registerFacility(volumeFacility);

void setShareResolver(ShareResolver resolver) {
  auto& h = resolverHolder();
  std::lock_guard lock(h.mu);
  h.resolver = std::move(resolver);
}

DWORD Volumes::open(std::u16string_view computer, Volumes& out) { return machine::openHandle(computer, out); }

DWORD Volumes::list(std::vector<Volume>& out) const {
  const DWORD err =
      machine::readRows(machine_, volumeFacility(), "List", std::string(kSelect) + " ORDER BY letter", out, readVolume);
  for (auto& v : out) liveSizes(machine_, v);
  return err;
}

DWORD Volumes::volume(char16_t letter, Volume& out) const {
  if (!machine_) return ERROR_INVALID_HANDLE;
  const std::u16string key(1, letter);
  const DWORD err = machine_.read(volumeFacility(), "Volume", key, [&](Transaction& tx) -> DWORD {
    Statement q = tx.prepare(std::string(kSelect) + " WHERE letter = ?");
    q.bind(1, key);
    if (!q.next()) return q.error() ? q.error() : ERROR_PATH_NOT_FOUND;
    out = readVolume(q);
    return q.run();
  });
  if (!err) liveSizes(machine_, out);
  return err;
}

DWORD Volumes::logicalDriveStrings(std::vector<std::u16string>& out) const {
  std::vector<Volume> all;
  if (const DWORD err = list(all)) return err;
  out.clear();
  for (const auto& v : all) out.push_back(std::u16string(1, v.letter) + u":\\");
  return ERROR_SUCCESS;
}

UINT Volumes::driveType(std::u16string_view root) const {
  std::u16string host, share;
  bool rootOnly = false;
  if ((root.starts_with(u"\\\\") || root.starts_with(u"//")) && splitUnc(root, host, share, &rootOnly) && rootOnly) {
    Volumes owner;
    char16_t drive = 0;
    return open(host, owner) || shareDrive(owner.machine_, share, drive) ? DRIVE_NO_ROOT_DIR : DRIVE_REMOTE;
  }
  const char16_t letter = rootLetter(root);
  if (!letter) return DRIVE_NO_ROOT_DIR;
  Volume v;
  const DWORD err = volume(letter, v);
  if (err == ERROR_PATH_NOT_FOUND) return DRIVE_NO_ROOT_DIR;
  return err ? DRIVE_UNKNOWN : v.type;
}

DWORD Volumes::volumeInformation(std::u16string_view root, VolumeInformation& out) const {
  out = VolumeInformation{};
  const char16_t letter = rootLetter(root);
  if (!letter) return ERROR_INVALID_NAME;
  Volume v;
  if (const DWORD err = volume(letter, v)) return err;
  if (!v.media) return ERROR_NOT_READY;
  out.label = v.label;
  out.serial = v.serial;
  out.fileSystem = v.fileSystem;
  for (const auto& fs : kFileSystems)
    if (text::equalsNoCase(fs.name, v.fileSystem)) out.flags = fs.flags;
  return ERROR_SUCCESS;
}

DWORD Volumes::diskFreeSpace(std::u16string_view path, DiskSpace& out) const {
  out = DiskSpace{};
  if (!machine_) return ERROR_INVALID_HANDLE;
  Volumes owner = *this;
  char16_t letter = 0;
  if (path.size() >= 2 && path[1] == u':') {
    letter = rootLetter(path.substr(0, 2));
  } else if (path.starts_with(u"\\\\") || path.starts_with(u"//")) {
    std::u16string host, share;
    if (!splitUnc(path, host, share, nullptr)) return ERROR_BAD_PATHNAME;
    if (const DWORD err = open(host, owner)) return err;
    if (const DWORD err = shareDrive(owner.machine_, share, letter)) return err;
  }
  if (!letter) return ERROR_BAD_PATHNAME;
  Volume v;
  if (const DWORD err = owner.volume(letter, v)) return err;
  if (!v.media) return ERROR_NOT_READY;
  out.totalBytes = v.totalBytes;
  out.totalFreeBytes = v.freeBytes;
  out.freeBytesAvailable = v.userFreeBytes;
  return ERROR_SUCCESS;
}

}  // namespace kes::volumes
