// The drive C: of a network root of the fuzz process's own, for targets that
// encrypt and decrypt whole files by their Windows paths; the root goes when
// the process exits.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kes::fuzz {

inline const char16_t *const kSealed = u"C:\\fuzz.sealed";
inline const char16_t *const kPlain = u"C:\\fuzz.plain";
inline const char16_t *const kAgain = u"C:\\fuzz.again";

inline std::string &CipherRoot() {
  static std::string root;
  return root;
}

inline void RemoveCipherRoot() {
  std::error_code error;
  std::filesystem::remove_all(CipherRoot(), error);
}

inline std::filesystem::path CipherDrive() {
  static const std::filesystem::path drive = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kes-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      std::abort();
    CipherRoot() = pattern;
    std::atexit(RemoveCipherRoot);
    ::setenv("KESTRAVA_ROOT", pattern.c_str(), 1);
    ::setenv("KESTRAVA_COMPUTERNAME", "FUZZHOST", 1);
    const std::filesystem::path c =
        std::filesystem::path(pattern) / "hosts" / "FUZZHOST" / "drive_c";
    std::filesystem::create_directories(c);
    return c;
  }();
  return drive;
}

inline std::string ReadWhole(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace kes::fuzz
