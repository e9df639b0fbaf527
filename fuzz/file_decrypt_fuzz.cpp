// Decrypts arbitrary bytes as a whole file of the previous generation's layout: the first byte chooses AES
// (even) or RC4 (odd). Whatever decrypts must encrypt back: RC4 to the same bytes, AES to a file that
// decrypts to the same plain text.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/cryptor.h"
#include "fuzz/cipher_drive.h"

using namespace kes::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::filesystem::path drive = CipherDrive();
  std::ofstream(drive / "fuzz.sealed", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  const bool rc4 = data[0] & 1;
  CCryptorHandle cipher(rc4 ? CRYPT_ALG_RC4 : CRYPT_ALG_AES, u"fuzz");
  std::string plain;
  if (!cipher.DecryptFileTo(kSealed, plain).IsSuccess()) return 0;
  if (!cipher.DecryptFileTo(kSealed, kPlain).IsSuccess() || ReadWhole(drive / "fuzz.plain") != plain) __builtin_trap();
  if (!cipher.EncryptFileTo(kPlain, kAgain, FileFormat::kLegacyBlocks).IsSuccess()) __builtin_trap();
  if (rc4) {
    if (ReadWhole(drive / "fuzz.again") != ReadWhole(drive / "fuzz.sealed")) __builtin_trap();
    return 0;
  }
  std::string back;
  if (!cipher.DecryptFileTo(kAgain, back).IsSuccess() || back != plain) __builtin_trap();
  return 0;
}
