// Text and file forms of the property bag.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "core/cryptor.h"
#include "core/dataobject.h"
#include "core/textutil.h"
#include "platform/fs/beneath.h"
#include "platform/fs/winpath.h"
#include "platform/text/format.h"
#include "platform/text/utf.h"
#include "platform/win32/errors.h"

namespace CoreObjects {
namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// A path beginning with "/" is this host's; anything else is a Windows path on the simulated network.
DWORD HostPath(std::u16string_view path, std::filesystem::path& out) {
  if (!path.empty() && path.front() == u'/') {
    out = kes::text::toUtf8(path);
    return ERROR_SUCCESS;
  }
  kes::fs::PathResult mapped = kes::fs::fromWindowsPath(path);
  if (!mapped) return mapped.error;
  out = std::move(mapped.path);
  return ERROR_SUCCESS;
}

// Win32 tells a missing file (2) from a missing folder (3); errno does not.
DWORD OpenError(int err, const std::filesystem::path& file) {
  if (err != ENOENT && err != ENOTDIR) return kes::win32::errnoToWin32(err);
  std::error_code ec;
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  return std::filesystem::is_directory(folder, ec) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// A file of a machine root's drive is opened beneath the drive.
int OpenForWriting(const std::filesystem::path& file, DWORD& error) {
  int fd = -1;
  error = kes::fs::openHostPath(file, O_WRONLY | O_CREAT | O_TRUNC, 0666, fd);
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) error = OpenError(ENOENT, file);
  return fd;
}

bool WriteAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A file is replaced whole, so a save the disk refuses leaves the old one as it was; a device or a pipe
// is written where it is.
DWORD SaveBytes(const std::filesystem::path& file, const std::string& bytes) {
  struct stat st {};
  const bool there = kes::fs::statHostPath(file, st) == ERROR_SUCCESS;
  if (there && S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  if (!there || S_ISREG(st.st_mode)) {
    const DWORD error = kes::fs::replaceHostFile(file, bytes);
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? OpenError(ENOENT, file) : error;
  }
  DWORD error = ERROR_SUCCESS;
  const int fd = OpenForWriting(file, error);
  if (fd < 0) return error;
  bool written = WriteAll(fd, bytes);
  int err = written ? 0 : errno;
  if (::close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (!written) return err ? kes::win32::errnoToWin32(err) : ERROR_WRITE_FAULT;
  return ERROR_SUCCESS;
}

// The whole content of a regular file; a Win32 error otherwise.
DWORD ReadAll(const std::filesystem::path& file, std::string& out) {
  int fd = -1;
  if (const DWORD rc = kes::fs::openHostPath(file, O_RDONLY, 0, fd))
    return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND ? OpenError(ENOENT, file) : rc;
  DWORD error = ERROR_SUCCESS;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = kes::win32::errnoToWin32(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = ERROR_ACCESS_DENIED;  // folders and devices are not files to read
  } else {
    try {
      char chunk[1 << 16];
      for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = kes::win32::errnoToWin32(errno);
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
      }
    } catch (const std::bad_alloc&) {
      error = ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  ::close(fd);
  return error;
}

template <typename Char>
bool LoadHex(ODataObject& bag, std::basic_string_view<Char> text, bool (*decode)(std::basic_string_view<Char>,
                                                                                   std::uint8_t*&, std::uint64_t&)) {
  std::uint8_t* block = nullptr;
  std::uint64_t count = 0;
  if (!decode(text, block, count) || count == 0) {
    std::free(block);
    return false;
  }
  OMemObject buffer;
  if (!buffer.Attach(block, count)) {
    std::free(block);
    return false;
  }
  return bag.Deserialize(buffer);
}

}  // namespace

retcode ODataObject::ToStringW(bool encrypt, std::u16string& text) const {
  text = Serialize().ToHexStringW();
  if (!encrypt || text.empty()) return retcode(ERROR_SUCCESS);
  const std::u16string hex = std::move(text);
  text.clear();
  CCryptorHandle aes(CRYPT_ALG_AES, nullptr);
  if (aes.GetAlgorithm() != CRYPT_ALG_AES) return retcode(static_cast<DWORD>(NTE_BAD_ALGID));
  OString cipher(hex);
  const retcode rc = aes.EncryptString(cipher);
  if (rc.IsSuccess()) text = cipher.GetWString();
  return rc;
}

std::u16string ODataObject::ToStringW(bool encrypt) const {
  std::u16string text;
  if (!ToStringW(encrypt, text).IsSuccess()) return Serialize().ToHexStringW();
  return text;
}

std::string ODataObject::ToStringA() const { return Serialize().ToHexStringA(); }

bool ODataObject::FromStringW(std::u16string_view text, bool decrypt) {
  if (decrypt) {
    OString cipher{std::u16string(text)};
    CCryptorHandle aes(CRYPT_ALG_AES, nullptr);
    if (aes.DecryptString(cipher).IsSuccess()) {
      const std::u16string plain = cipher.GetWString();
      return LoadHex<char16_t>(*this, plain, HexToBytesW);
    }
  }
  return LoadHex<char16_t>(*this, text, HexToBytesW);
}

bool ODataObject::FromStringA(std::string_view text) { return LoadHex<char>(*this, text, HexToBytesA); }

retcode ODataObject::SaveToFile(std::u16string_view path, bool encrypt) const {
  std::filesystem::path file;
  if (const DWORD error = HostPath(path, file)) return retcode(error);
  // A bag meant to be stored encrypted is not stored in clear when the cipher fails.
  std::u16string text;
  if (const retcode rc = ToStringW(encrypt, text); !rc.IsSuccess()) return rc;
  const std::string content = kByteOrderMark + kes::text::toUtf8(text);
  DWORD error = SaveBytes(file, content);
  if (error == ERROR_PATH_NOT_FOUND && file.has_parent_path()) {
    // Only the last folder is made; its parent must exist.
    bool made = false;
    if (kes::fs::onDrive(file)) {
      const DWORD rc = kes::fs::makeMappedFolder(file.parent_path());
      made = rc == ERROR_SUCCESS || rc == ERROR_ALREADY_EXISTS;
    } else {
      std::error_code ec;
      std::filesystem::create_directory(file.parent_path(), ec);
      made = !ec;
    }
    if (made) error = SaveBytes(file, content);
  }
  if (error) return retcode(error);
  return retcode::FromHRESULT(S_OK);
}

retcode ODataObject::LoadFromFile(std::u16string_view path, bool decrypt) {
  Clear();
  std::filesystem::path file;
  if (const DWORD error = HostPath(path, file)) return retcode(error);
  std::string bytes;
  if (const DWORD error = ReadAll(file, bytes)) return retcode(error);
  const std::string_view content =
      std::string_view(bytes).starts_with(kByteOrderMark) ? std::string_view(bytes).substr(3) : bytes;
  const std::u16string text = kes::text::toUtf16(content);
  if (!text.empty() && !FromStringW(text, decrypt)) return retcode::FromHRESULT(static_cast<HRESULT>(ERROR_INVALID_DATA));
  return retcode(ERROR_SUCCESS);
}

std::string ODataObject::UniqueTag() {
  // The process clock in milliseconds, raised past the last tag so that tags only grow.
  static const auto start = std::chrono::steady_clock::now();
  static std::atomic<std::uint64_t> last{0};
  const auto clock = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  std::uint64_t previous = last.load();
  std::uint64_t next;
  do {
    next = std::max(clock, previous + 1);
  } while (!last.compare_exchange_weak(previous, next));
  return kes::text::formatA("__%I64x", static_cast<unsigned long long>(next));
}

}  // namespace CoreObjects
