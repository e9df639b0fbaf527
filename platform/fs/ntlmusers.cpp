#include "platform/fs/ntlmusers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <unordered_set>
#include <utility>

#include "platform/fs/beneath.h"
#include "platform/fs/descriptor.h"
#include "platform/fs/lockfile.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace kes::fs {
namespace {

// A user file is a few lines per account; anything far larger is not one to rewrite.
constexpr off_t kMaxFileSize = 16 << 20;

DWORD fromErrno() { return win32::errnoToWin32(errno ? errno : EIO); }

DWORD readAll(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fromErrno();
    if (n == 0) return ERROR_SUCCESS;
    if (out.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(kMaxFileSize)) return ERROR_INVALID_DATA;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// MD4 of the bytes, as NTLM hashes a password. Ours, because OpenSSL has it only in its legacy provider,
// which gss-ntlmssp would otherwise load into a fresh library context at every logon.
std::array<std::uint8_t, 16> md4(std::string_view bytes) {
  static constexpr std::uint8_t kOrder[3][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                                 {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15},
                                                 {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15}};
  static constexpr std::uint8_t kShift[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
  static constexpr std::uint32_t kAdd[3] = {0, 0x5A827999, 0x6ED9EBA1};
  std::string padded(bytes);
  padded += '\x80';
  padded.append((119 - bytes.size() % 64) % 64, '\0');
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  for (int i = 0; i < 8; ++i) padded += static_cast<char>(bits >> (8 * i));
  std::uint32_t state[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  for (std::size_t block = 0; block < padded.size(); block += 64) {
    std::uint32_t x[16];
    for (int j = 0; j < 16; ++j) {
      const auto* p = reinterpret_cast<const unsigned char*>(padded.data() + block + 4 * j);
      x[j] = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    std::uint32_t v[4] = {state[0], state[1], state[2], state[3]};
    for (int round = 0; round < 3; ++round)
      for (int step = 0; step < 16; ++step) {
        const int a = (4 - step % 4) % 4;
        const std::uint32_t b = v[(a + 1) % 4], c = v[(a + 2) % 4], d = v[(a + 3) % 4];
        const std::uint32_t f = round == 0 ? (b & c) | (~b & d) : round == 1 ? (b & c) | (b & d) | (c & d) : b ^ c ^ d;
        const std::uint32_t sum = v[a] + f + x[kOrder[round][step]] + kAdd[round];
        const int shift = kShift[round][step % 4];
        v[a] = sum << shift | sum >> (32 - shift);
      }
    for (int j = 0; j < 4; ++j) state[j] += v[j];
  }
  std::array<std::uint8_t, 16> digest;
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<std::uint8_t>(state[i / 4] >> (8 * (i % 4)));
  return digest;
}

// Held by every writer of a user file from its read to its new file's rename: a file of its own beside it,
// since a rename puts another file at the path.
std::filesystem::path writerLockPath(const std::filesystem::path& file) { return file.string() + ".lock"; }
LockFile writerLock(const std::filesystem::path& file) { return LockFile(writerLockPath(file)); }

// The whole content of a regular file, and what it is, from one descriptor; ERROR_FILE_NOT_FOUND without one.
DWORD readOpened(const std::filesystem::path& file, int flags, std::string& content, struct stat& held) {
  content.clear();
  const Descriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags));
  if (fd.get() < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : fromErrno();
  if (::fstat(fd.get(), &held) != 0) return fromErrno();
  if (!S_ISREG(held.st_mode)) return ERROR_INVALID_DATA;
  return readAll(fd.get(), content);
}

// The current file's content, never through a link; `missing` when there is none.
DWORD readCurrent(const std::filesystem::path& file, std::string& content, bool& missing) {
  struct stat held {};
  const DWORD error = readOpened(file, O_NOFOLLOW, content, held);
  missing = error == ERROR_FILE_NOT_FOUND;
  return missing ? ERROR_SUCCESS : error;
}

// The lines the package reads: fgets into 1,024 bytes.
constexpr std::size_t kPiece = 1023;

bool isHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// A piece as the package reads it: a C string, "#" a comment, fields between ':'.
void readPiece(std::string_view piece, NtlmFileReading& out) {
  piece = piece.substr(0, piece.find('\0'));
  if (piece.empty() || piece.front() == '#') return;
  std::vector<std::string_view> fields;
  for (std::size_t at = 0;;) {
    const std::size_t colon = piece.find(':', at);
    fields.push_back(piece.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  if (fields.size() < 3) return;
  if (fields.size() == 3) {
    const std::string_view password = fields[2].substr(0, fields[2].find_first_of("\r\n"));
    out.entries.push_back({std::string(fields[0]), std::string(fields[1]), {}, std::string(password)});
    return;
  }
  if (fields.size() < 5 || fields[3].size() != 32 || !isHex(fields[3])) {
    ++out.unclear;
    return;
  }
  const std::size_t slash = fields[0].find('\\');
  NtlmFileEntry entry;
  entry.id = std::string(fields[1]);
  entry.domain = slash == std::string_view::npos ? std::string() : std::string(fields[0].substr(0, slash));
  entry.name = std::string(slash == std::string_view::npos ? fields[0] : fields[0].substr(slash + 1));
  entry.ntHash = std::string(fields[3]);
  out.entries.push_back(std::move(entry));
}

// Whether a hash entry's line reads back whole as this entry: names the logon message carries, a line of
// one piece, whose domain opens it without making it a comment.
bool carried(const NtlmFileEntry& entry) {
  const std::u16string domain = text::toUtf16(entry.domain);
  return ntlmFileName(text::toUtf16(entry.name)) && (domain.empty() || (ntlmFileName(domain) && domain.front() != u'#')) &&
         ntlmUserText({entry}).size() <= kPiece;
}

// A relative id as a line carries it: decimal digits of a 32-bit value, without a leading zero.
bool relativeId(std::string_view id) {
  if (id.empty() || id.size() > 10 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return (id == "0" || id.front() != '0') && std::stoull(std::string(id)) <= 0xFFFFFFFFull;
}

bool sameAccount(const NtlmFileEntry& entry, std::u16string_view domain, std::u16string_view name) {
  return !entry.domain.empty() && text::equalsNoCase(text::toUtf16(entry.domain), domain) &&
         text::equalsNoCase(text::toUtf16(entry.name), name);
}

// The file's accounts with the change made.
std::vector<NtlmFileEntry> applyChange(std::string_view content, const NtlmUserChange& change) {
  std::vector<NtlmFileEntry> accounts = ntlmAccounts(content);
  const auto first = std::find_if(accounts.begin(), accounts.end(),
                                  [&](const NtlmFileEntry& e) { return sameAccount(e, change.domain, change.name); });
  // The names as the file spells them, unless renamed.
  const std::u16string newName =
      change.newName ? *change.newName : first == accounts.end() ? change.name : text::toUtf16(first->name);
  const std::string id = std::to_string(change.id);
  std::optional<NtlmFileEntry> replacement;
  if (change.password) {
    replacement = ntlmAccount(first == accounts.end() ? change.domain : text::toUtf16(first->domain), newName,
                              *change.password);
    if (replacement) replacement->id = id;
  } else if (first != accounts.end() && first->id == id) {
    replacement = *first;
    replacement->name = text::toUtf8(newName);
    if (!carried(*replacement)) replacement.reset();
  }
  const std::size_t at = static_cast<std::size_t>(first - accounts.begin());
  // A change written after another account took the old name (a delete or rename, then an add of that
  // name, whose lines went first) takes only its own account's lines of it; a password set is the name's.
  const bool ownLinesOnly = change.id != 0 && (change.newName || !change.password || !replacement);
  std::erase_if(accounts, [&](const NtlmFileEntry& e) {
    return (sameAccount(e, change.domain, change.name) && (!ownLinesOnly || e.id == id)) ||
           (change.newName && sameAccount(e, change.domain, *change.newName));
  });
  if (replacement) {
    // A renamed account takes the place of a line the new name already had.
    std::erase_if(accounts, [&](const NtlmFileEntry& e) {
      return sameAccount(e, text::toUtf16(replacement->domain), text::toUtf16(replacement->name));
    });
    accounts.insert(accounts.begin() + static_cast<std::ptrdiff_t>(std::min(at, accounts.size())),
                    std::move(*replacement));
  }
  return accounts;
}

}  // namespace

std::string ntHashHex(std::string_view password) { return ntHashHex(text::toUtf16(password)); }

std::string ntHashHex(std::u16string_view password) {
  std::string bytes;
  for (const char16_t c : password) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (const std::uint8_t b : md4(bytes)) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  std::fill(bytes.begin(), bytes.end(), '\0');
  return hex;
}

bool ntlmFileName(std::u16string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    if (c < 0x20 || c == 0x7f || c == u'\\' || c == u'/' || c == u'@' || c == u':') return false;
    if (c >= 0xdc00 && c <= 0xdfff) return false;
    if (c >= 0xd800 && c <= 0xdbff) {
      if (i + 1 == name.size() || name[i + 1] < 0xdc00 || name[i + 1] > 0xdfff) return false;
      ++i;
    }
  }
  return true;
}

NtlmFileReading readNtlmUserText(std::string_view text) {
  NtlmFileReading out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t newline = text.find('\n', at);
    const std::size_t line = newline == std::string_view::npos ? text.size() - at : newline + 1 - at;
    const std::size_t piece = std::min(line, kPiece);
    readPiece(text.substr(at, piece), out);
    at += piece;
  }
  return out;
}

bool sameNtlmAccount(const NtlmFileEntry& a, const NtlmFileEntry& b) {
  return text::equalsNoCase(text::toUtf16(a.domain), text::toUtf16(b.domain)) &&
         text::equalsNoCase(text::toUtf16(a.name), text::toUtf16(b.name));
}

void keepFirstOfEachAccount(std::vector<NtlmFileEntry>& accounts) {
  // A network's file holds an account a computer and a user: the accounts seen, by name without case.
  struct NoCase {
    std::size_t operator()(const std::u16string& s) const { return text::hashNoCase(s); }
    bool operator()(const std::u16string& a, const std::u16string& b) const { return text::equalsNoCase(a, b); }
  };
  std::unordered_set<std::u16string, NoCase, NoCase> seen;
  std::erase_if(accounts, [&](const NtlmFileEntry& e) { return !seen.insert(text::toUtf16(e.domain + "\\" + e.name)).second; });
}

std::vector<NtlmFileEntry> ntlmAccounts(std::string_view content) {
  std::vector<NtlmFileEntry> out;
  for (NtlmFileEntry& entry : readNtlmUserText(content).entries) {
    if (entry.ntHash.empty()) {
      const std::optional<NtlmFileEntry> hashed =
          ntlmAccount(text::toUtf16(entry.domain), text::toUtf16(entry.name), text::toUtf16(entry.password));
      std::fill(entry.password.begin(), entry.password.end(), '\0');
      if (!hashed) continue;
      entry = *hashed;
    } else if (!carried(entry)) {
      continue;
    }
    if (!relativeId(entry.id)) entry.id = "0";
    out.push_back(std::move(entry));
  }
  keepFirstOfEachAccount(out);
  return out;
}

std::optional<NtlmFileEntry> ntlmAccount(std::u16string_view domain, std::u16string_view name,
                                         std::u16string_view password) {
  // The names as given: a lone surrogate would pass once spelled in UTF-8.
  if (!ntlmFileName(domain) || !ntlmFileName(name) || password.empty() || !passwordLengthAllowed(password))
    return std::nullopt;
  NtlmFileEntry entry{text::toUtf8(domain), text::toUtf8(name), ntHashHex(password), {}};
  if (!carried(entry)) return std::nullopt;
  return entry;
}

std::string ntHashLine(std::string_view domain, std::string_view name, std::string_view password) {
  const std::optional<NtlmFileEntry> entry = ntlmAccount(text::toUtf16(domain), text::toUtf16(name), text::toUtf16(password));
  return entry ? ntlmUserText({*entry}) : std::string();
}

std::string ntlmUserText(const std::vector<NtlmFileEntry>& accounts) {
  std::string text;
  for (const NtlmFileEntry& a : accounts) {
    // A bare name opening with '#' would make the line a comment: an empty domain before it keeps it a line.
    if (!a.domain.empty() || a.name.starts_with('#')) text.append(a.domain).append("\\");
    text.append(a.name).append(":").append(a.id.empty() ? "0" : a.id).append("::").append(a.ntHash).append(":::\n");
  }
  return text;
}

namespace {

// A name of this write's own beside the file: threads of one process write it side by side.
DWORD replaceText(const std::filesystem::path& file, std::string_view text) {
  return replaceHostFile(file, text, 0600, false);
}

DWORD writeChecked(const std::filesystem::path& file, const std::vector<NtlmFileEntry>& accounts, std::string* why) {
  const std::string text = ntlmUserText(accounts);
  const NtlmFileReading reading = readNtlmUserText(text);
  std::string mismatch;
  if (reading.unclear) mismatch = std::to_string(reading.unclear) + " line(s) the package reads without a hash";
  for (std::size_t i = 0; mismatch.empty() && i < std::max(accounts.size(), reading.entries.size()); ++i) {
    if (i >= reading.entries.size())
      mismatch = "the account " + accounts[i].domain + "\\" + accounts[i].name + " is not read back";
    else if (i >= accounts.size() || !(reading.entries[i] == accounts[i]))
      mismatch = "the package reads the account " + reading.entries[i].domain + "\\" + reading.entries[i].name +
                 (i < accounts.size() ? " where " + accounts[i].domain + "\\" + accounts[i].name + " was written"
                                      : " that was not written");
  }
  if (!mismatch.empty()) {
    if (why) *why = "The NTLM user file " + file.string() + " was not written: " + mismatch + ".";
    return ERROR_INVALID_DATA;
  }
  return replaceText(file, text);
}

}  // namespace

DWORD writeNtlmUsers(const std::filesystem::path& file, const std::vector<NtlmFileEntry>& accounts, std::string* why) {
  const LockFile held = writerLock(file);
  if (held.error()) return held.error();
  return writeChecked(file, accounts, why);
}

DWORD writeNtlmUserText(const std::filesystem::path& file, std::string_view text) {
  const LockFile held = writerLock(file);
  if (held.error()) return held.error();
  return replaceText(file, text);
}

namespace {

// The change applied while the caller holds the file's writer lock.
DWORD updateHeld(const std::filesystem::path& file, const NtlmUserChange& change) {
  std::string content;
  bool missing = false;
  if (const DWORD error = readCurrent(file, content, missing); error || missing) return error;
  const std::vector<NtlmFileEntry> accounts = applyChange(content, change);
  if (ntlmUserText(accounts) == content) return ERROR_SUCCESS;
  return writeChecked(file, accounts, nullptr);
}

// Without a file there is nothing to keep in step, and no lock is made beside it.
bool absent(const std::filesystem::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

DWORD updateNtlmUser(const std::filesystem::path& file, const NtlmUserChange& change) {
  if (absent(file)) return ERROR_SUCCESS;
  const LockFile held = writerLock(file);
  if (held.error()) return held.error();
  return updateHeld(file, change);
}

NtlmUserHold::NtlmUserHold() : file_(networkNtlmUserFile()) {
  if (file_.empty() || absent(file_)) return;
  lock_ = std::make_unique<LockFile>(writerLockPath(file_));
}

NtlmUserHold::~NtlmUserHold() = default;

DWORD NtlmUserHold::update(const NtlmUserChange& change) const {
  if (!lock_) return ERROR_SUCCESS;
  if (lock_->error()) return lock_->error();
  return updateHeld(file_, change);
}

DWORD readNtlmUserFile(const std::filesystem::path& file, std::string& content, struct stat& held) {
  return readOpened(file, 0, content, held);
}

std::filesystem::path networkNtlmUserFile() {
  for (const char* name : {"KESTRAVA_NETWORK_NTLM_USERS", "NTLM_USER_FILE"})
    if (const char* file = std::getenv(name); file && *file) return file;
  return {};
}

DWORD updateNtlmUser(const NtlmUserChange& change) {
  const std::filesystem::path file = networkNtlmUserFile();
  return file.empty() ? ERROR_SUCCESS : updateNtlmUser(file, change);
}

}  // namespace kes::fs
