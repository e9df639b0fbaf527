// Reads arbitrary bytes as a sealed whole file ("KESF" header, content, tag) under a fixed key: the first
// byte chooses whether the input gets a well-formed header of that key in front (so the content and tag
// are reached) or is taken as it is. A file that opens is checked, gives as many bytes as its header
// says, and seals again to a file that opens to the same bytes; a refusal leaves no destination.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/cryptor.h"
#include "fuzz/cipher_drive.h"

using namespace kes::fuzz;

namespace {

// A header sealed under the fuzz key, taken from a real seal of an empty file.
const std::string& GoodHeader(CCryptorHandle& cipher) {
  static const std::string header = [&] {
    const std::filesystem::path drive = CipherDrive();
    std::ofstream(drive / "fuzz.plain", std::ios::binary | std::ios::trunc);
    if (!cipher.EncryptFileTo(kPlain, kAgain).IsSuccess()) __builtin_trap();
    return ReadWhole(drive / "fuzz.again").substr(0, 64);
  }();
  return header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::filesystem::path drive = CipherDrive();
  CCryptorHandle cipher(CRYPT_ALG_AES, u"fuzz");
  std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    std::string header = GoodHeader(cipher);
    // The header's length field takes the content that follows, less a tag.
    const std::uint64_t length = file.size() >= 16 ? file.size() - 16 : 0;
    for (int i = 0; i < 8; ++i) header[40 + i] = static_cast<char>(length >> (8 * i));
    file = header + file;
  } else if (file.size() < 4 || file.compare(0, 4, "KESF") != 0) {
    file = "KESF" + file;
  }
  std::ofstream(drive / "fuzz.sealed", std::ios::binary | std::ios::trunc)
      .write(file.data(), static_cast<std::streamsize>(file.size()));
  std::filesystem::remove(drive / "fuzz.plain");
  std::string plain;
  FileIntegrity integrity = FileIntegrity::kUnchecked;
  const retcode rc = cipher.DecryptFileTo(kSealed, plain, &integrity);
  const retcode toFile = cipher.DecryptFileTo(kSealed, kPlain);
  if (rc.IsSuccess() != toFile.IsSuccess()) __builtin_trap();
  if (!rc.IsSuccess()) {
    if (!plain.empty() || std::filesystem::exists(drive / "fuzz.plain")) __builtin_trap();
    return 0;
  }
  if (integrity != FileIntegrity::kChecked || file.size() != plain.size() + 80) __builtin_trap();
  if (ReadWhole(drive / "fuzz.plain") != plain) __builtin_trap();
  if (!cipher.EncryptFileTo(kPlain, kAgain).IsSuccess()) __builtin_trap();
  std::string back;
  if (!cipher.DecryptFileTo(kAgain, back).IsSuccess() || back != plain) __builtin_trap();
  return 0;
}
