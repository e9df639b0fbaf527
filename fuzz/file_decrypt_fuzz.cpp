// Decrypts arbitrary bytes as a whole file of the previous generation's layout: the first byte chooses AES
// (even) or RC4 (odd). Whatever decrypts must encrypt back: RC4 to the same bytes, AES to a file that
// decrypts to the same plain text.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/cryptor.h"

namespace {

// A network root of its own, so the files stay out of every other.
const char16_t* const kSealed = u"C:\\fuzz.sealed";
const char16_t* const kPlain = u"C:\\fuzz.plain";
const char16_t* const kAgain = u"C:\\fuzz.again";

std::string& Root() {
  static std::string root;
  return root;
}

void RemoveRoot() {
  std::error_code error;
  std::filesystem::remove_all(Root(), error);
}

std::filesystem::path Drive() {
  static const std::filesystem::path drive = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kes-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    Root() = pattern;
    std::atexit(RemoveRoot);
    ::setenv("KESTRAVA_ROOT", pattern.c_str(), 1);
    ::setenv("KESTRAVA_COMPUTERNAME", "FUZZHOST", 1);
    const std::filesystem::path c = std::filesystem::path(pattern) / "hosts" / "FUZZHOST" / "drive_c";
    std::filesystem::create_directories(c);
    return c;
  }();
  return drive;
}

std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::filesystem::path drive = Drive();
  std::ofstream(drive / "fuzz.sealed", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  const bool rc4 = data[0] & 1;
  CCryptorHandle cipher(rc4 ? CRYPT_ALG_RC4 : CRYPT_ALG_AES, u"fuzz");
  std::string plain;
  if (!cipher.DecryptFileTo(kSealed, plain).IsSuccess()) return 0;
  if (!cipher.DecryptFileTo(kSealed, kPlain).IsSuccess() || Read(drive / "fuzz.plain") != plain) __builtin_trap();
  if (!cipher.EncryptFileTo(kPlain, kAgain, FileFormat::kLegacyBlocks).IsSuccess()) __builtin_trap();
  if (rc4) {
    if (Read(drive / "fuzz.again") != Read(drive / "fuzz.sealed")) __builtin_trap();
    return 0;
  }
  std::string back;
  if (!cipher.DecryptFileTo(kAgain, back).IsSuccess() || back != plain) __builtin_trap();
  return 0;
}
