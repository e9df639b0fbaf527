#include "platform/fs/ntlmusers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "platform/fs/descriptor.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace kes::fs {
namespace {

// A user file is a few lines per account; anything far larger is not one to rewrite.
constexpr off_t kMaxFileSize = 16 << 20;

DWORD fromErrno() { return win32::errnoToWin32(errno ? errno : EIO); }

DWORD writeAll(int fd, std::string_view text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fromErrno();
    done += static_cast<std::size_t>(n);
  }
  return ERROR_SUCCESS;
}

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

bool storableName(std::string_view name) { return !name.empty() && name.find_first_of(":\r\n") == std::string_view::npos; }

// The file opened and locked against the other updaters. A writer renames a new file over the path, so
// the lock taken may be on a file no longer there: then the path is opened again.
DWORD lockCurrent(const std::filesystem::path& file, Descriptor& out, bool& missing) {
  missing = false;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      missing = errno == ENOENT;
      return missing ? ERROR_SUCCESS : fromErrno();
    }
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0) return fromErrno();
    if (!S_ISREG(held.st_mode)) return ERROR_INVALID_DATA;
    while (::flock(fd.get(), LOCK_EX) != 0)
      if (errno != EINTR) return fromErrno();
    struct stat current {};
    if (::stat(file.c_str(), &current) != 0) {
      missing = errno == ENOENT;
      return missing ? ERROR_SUCCESS : fromErrno();
    }
    if (current.st_dev == held.st_dev && current.st_ino == held.st_ino) {
      out.reset(fd.release());
      return ERROR_SUCCESS;
    }
  }
  return ERROR_SHARING_VIOLATION;
}

// Whether the line is the account's NT hash line ("DOMAIN\name:uid:LM:NT:..."), which gss-ntlmssp takes
// before the account's plain line.
bool isHashLineOf(std::string_view line, const NtlmUserChange& change) {
  const std::string_view account = line.substr(0, line.find(':'));
  const std::size_t slash = account.find('\\');
  return account.size() < line.size() && slash != std::string_view::npos &&
         text::equalsNoCase(text::toUtf16(account.substr(0, slash)), change.domain) &&
         text::equalsNoCase(text::toUtf16(account.substr(slash + 1)), change.name);
}

// The file's text with the change made; false when nothing changed.
bool applyChange(std::string_view content, const NtlmUserChange& change, std::string& out) {
  const std::string domain = text::toUtf8(change.domain);
  const std::string name = text::toUtf8(change.name);
  const std::string newName = change.newName ? text::toUtf8(*change.newName) : name;
  const std::optional<std::string> password = change.password ? std::optional(text::toUtf8(*change.password)) : std::nullopt;
  // An empty password is not mirrored: NTLM would then accept the account without one.
  const bool carried = storableName(newName) &&
                       (!password || (!password->empty() && password->find_first_of("\r\n") == std::string::npos));
  bool found = false, changed = false;
  for (std::size_t begin = 0; begin < content.size();) {
    const std::size_t newline = content.find('\n', begin);
    const std::size_t end = newline == std::string_view::npos ? content.size() : newline + 1;
    const std::string_view line = content.substr(begin, end - begin);
    begin = end;
    if (isHashLineOf(line, change)) {
      // Renamed with the account; with a new password gone, the plain line then carrying it alone.
      changed = true;
      if (carried && !password) {
        const std::size_t slash = line.find('\\');
        out.append(line.substr(0, slash + 1)).append(newName).append(line.substr(line.find(':')));
      }
      continue;
    }
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos || !text::equalsNoCase(text::toUtf16(line.substr(0, first)), change.domain) ||
        !text::equalsNoCase(text::toUtf16(line.substr(first + 1, second - first - 1)), change.name)) {
      out.append(line);
      continue;
    }
    found = changed = true;
    if (!carried) continue;
    const std::string_view lineName = change.newName ? std::string_view(newName) : line.substr(first + 1, second - first - 1);
    if (password) out.append(ntHashLine(line.substr(0, first), lineName, *password));
    out.append(line.substr(0, first + 1)).append(lineName).append(":");
    if (password) out.append(*password).append("\n");
    else out.append(line.substr(second + 1));
  }
  if (!found && password && carried) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out.append(ntHashLine(domain, newName, *password));
    out.append(domain).append(":").append(newName).append(":").append(*password).append("\n");
    changed = true;
  }
  return changed;
}

}  // namespace

std::string ntHashHex(std::string_view password) {
  std::string bytes;
  for (const char16_t c : text::toUtf16(password)) {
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

std::string ntHashLine(std::string_view domain, std::string_view name, std::string_view password) {
  return std::string(domain).append("\\").append(name).append(":0::").append(ntHashHex(password)).append(":::\n");
}

DWORD writeNtlmUserText(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::path temporary = file;
  temporary += "." + std::to_string(::getpid()) + ".tmp";
  DWORD error = ERROR_SUCCESS;
  {
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fromErrno();
    if (::fchmod(fd.get(), 0600) != 0 || (error = writeAll(fd.get(), text)) || ::fsync(fd.get()) != 0)
      error = error ? error : fromErrno();
    if (::close(fd.release()) != 0 && !error) error = fromErrno();
  }
  if (!error && ::rename(temporary.c_str(), file.c_str()) != 0) error = fromErrno();
  if (error) {
    ::unlink(temporary.c_str());
    return error;
  }
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return ERROR_SUCCESS;
}

DWORD updateNtlmUser(const std::filesystem::path& file, const NtlmUserChange& change) {
  if (!storableName(text::toUtf8(change.domain)) || !storableName(text::toUtf8(change.name))) return ERROR_SUCCESS;
  Descriptor fd;
  bool missing = false;
  if (const DWORD error = lockCurrent(file, fd, missing); error || missing) return error;
  std::string content, next;
  if (const DWORD error = readAll(fd.get(), content)) return error;
  if (!applyChange(content, change, next)) return ERROR_SUCCESS;
  // The lock is held until the new file is in place.
  return writeNtlmUserText(file, next);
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
