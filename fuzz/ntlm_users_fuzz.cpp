// Feeds arbitrary bytes to the password writers' update of gss-ntlmssp's user file as the file's content.
// The account's lines take the new password and its old hash lines go; every other line must come out with
// its bytes, in its order, and the account's line must be there once per line it had (or once, appended),
// each after the hash line of the new password.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/ntlmusers.h"

namespace {

struct Folder {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("kes-fuzz-ntlm-" + std::to_string(::getpid()));
  Folder() { std::filesystem::create_directories(path); }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The file's lines, each with its line break; the account's (plain ASCII names, no case folding needed
// beyond ASCII) marked.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = std::min(text.find('\n', begin), text.size() - 1) + 1;
    lines.emplace_back(text.substr(begin, end - begin));
    begin = end;
  }
  return lines;
}

bool Same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool IsAccount(std::string_view line) {
  const std::size_t first = line.find(':');
  const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  return Same(line.substr(0, first), "PC01") && Same(line.substr(first + 1, second - first - 1), "pat");
}

// The account's NT hash line ("PC01\pat:...").
bool IsHashLine(std::string_view line) {
  const std::size_t first = line.find(':');
  return first != std::string_view::npos && Same(line.substr(0, first), "PC01\\pat");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Folder folder;
  const std::filesystem::path file = folder.path / "ntlm-users";
  const std::string before(reinterpret_cast<const char*>(data), size);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << before;
  if (kes::fs::updateNtlmUser(file, {u"PC01", u"pat", std::nullopt, u"New#1"}) != 0) std::abort();
  std::ifstream in(file, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  std::vector<std::string> old = Lines(before);
  const std::vector<std::string> now = Lines(after);
  // The account's hash lines go with its old password.
  std::erase_if(old, [](const std::string& line) { return IsHashLine(line); });
  const std::string hash = ":0::" + kes::fs::ntHashHex("New#1") + ":::\n";
  std::size_t at = 0, accounts = 0;
  for (const std::string& line : old) {
    if (at >= now.size()) std::abort();
    if (IsAccount(line)) {
      if (!IsHashLine(now[at]) || now[at].substr(now[at].find(':')) != hash) std::abort();
      if (++at >= now.size()) std::abort();
      if (!IsAccount(now[at]) || now[at].substr(now[at].find(':', 5)) != ":New#1\n") std::abort();
      ++accounts;
    } else if (now[at] != line) {
      // The last line may have gained its line break before an appended account line.
      if (at + 1 != old.size() || now[at] != line + "\n") std::abort();
    }
    ++at;
  }
  if (accounts == 0 && (at + 2 != now.size() || now[at] != "PC01\\pat" + hash || now[at + 1] != "PC01:pat:New#1\n"))
    std::abort();
  if (accounts != 0 && at != now.size()) std::abort();
  return 0;
}
